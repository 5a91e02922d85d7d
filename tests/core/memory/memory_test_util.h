// Shared pieces of the memory tests: a clock that ticks on every reading and
// raw file access.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/util/clock.h"
#include "support/files.h"

namespace vesk::testing {

// Every reading returns the current value and then moves it on by `step`,
// so each clock reading a store makes is visible in what it writes.
class TickingClock : public Clock {
 public:
  TickingClock(u128 start, u128 step) : next_(start), step_(step) {}
  u128 NowNanos() override {
    std::lock_guard<std::mutex> lock(mu_);
    const u128 now = next_;
    next_ += step_;
    return now;
  }
  void Set(u128 next) {
    std::lock_guard<std::mutex> lock(mu_);
    next_ = next;
  }

 private:
  std::mutex mu_;
  u128 next_;
  const u128 step_;
};

// Installs a clock for the lifetime of the object.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* clock) { SetClockForTesting(clock); }
  ~ScopedClock() { SetClockForTesting(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace vesk::testing
