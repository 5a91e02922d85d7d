#include "core/util/clock.h"

#include <atomic>
#include <optional>

namespace vesk {
namespace {

class SystemClock final : public Clock {
 public:
  u128 NowNanos() override {
    std::timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return timespec_to_nanos(ts);
  }
};

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock* Clock::System() {
  static SystemClock* const clock = new SystemClock;
  return clock;
}

Clock* CurrentClock() {
  Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock : Clock::System();
}

void SetClockForTesting(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

u128 ManualClock::NowNanos() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualClock::Set(u128 nanos) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = nanos;
}

void ManualClock::Advance(u128 nanos) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += nanos;
}

u128 timespec_to_nanos(const std::timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  return static_cast<u128>(ts.tv_sec) * 1'000'000'000u + static_cast<u128>(ts.tv_nsec);
}

u128 now_nanos() { return CurrentClock()->NowNanos(); }

u128 unique_nanos() {
  // A 128-bit atomic is not lock-free on common targets, so a mutex it is.
  // Never destroyed (where a mutex has a destructor to run): a worker may
  // still make an id while the process exits.
  static std::mutex& mu = *new std::mutex;
  static std::optional<u128> last;
  const u128 now = now_nanos();
  std::lock_guard<std::mutex> lock(mu);
  last = (!last || now > *last) ? now : *last + 1;
  return *last;
}

std::string make_id(std::string_view prefix) {
  std::string id(prefix);
  id += u128_to_string(unique_nanos());
  return id;
}

}  // namespace vesk
