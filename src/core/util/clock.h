// The system's one clock: nanoseconds since the Unix epoch as u128, and ids
// made from it.
//
// `now_nanos` reads the current Clock, which is the system clock unless a
// test installed another with SetClockForTesting. All functions here are
// thread-safe.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "core/util/u128.h"

namespace vesk {

// A source of wall-clock time. Implementations must be thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch; 0 when the clock stands before it.
  virtual u128 NowNanos() = 0;

  // The process-wide system clock (CLOCK_REALTIME). Never deleted.
  static Clock* System();
};

// The clock `now_nanos` reads. SetClockForTesting installs `clock` (not
// owned; it must outlive its installation); nullptr restores the system
// clock.
Clock* CurrentClock();
void SetClockForTesting(Clock* clock);

// A clock that stands still until told to move, for tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(u128 start = 0) : now_(start) {}
  u128 NowNanos() override;
  void Set(u128 nanos);
  void Advance(u128 nanos);

 private:
  std::mutex mu_;
  u128 now_;
};

// Whole seconds times 10^9 plus the nanoseconds of the second; 0 for a time
// before the epoch.
u128 timespec_to_nanos(const std::timespec& ts);

// CurrentClock()->NowNanos().
u128 now_nanos();

// A clock reading that is strictly greater than every earlier result of
// unique_nanos in this process, from any thread: the current reading, or the
// previous result plus one when the clock has not moved past it (including
// a clock that went back or stands before the epoch).
u128 unique_nanos();

// `prefix` followed by the decimal digits of unique_nanos(), e.g. "msg-…",
// "req-…", "wf-…", "int-…". Ids made this way never repeat in one process.
std::string make_id(std::string_view prefix);

}  // namespace vesk
