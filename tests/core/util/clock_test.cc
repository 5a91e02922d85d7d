/*
 * Checks decimal conversion of 128-bit integers and the nanosecond clock that ids are made from.
 * Time flows from the installed clock through now_nanos and unique_nanos to make_id, which appends
 * the decimal digits to a prefix. The installed clock and the last id issued are shared by the
 * whole process, so the fixture starts its manual clock above earlier ids and uninstalls it
 * afterwards.
 */
#include "core/util/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/json/writer.h"
#include "core/util/u128.h"

namespace vesk {
namespace {

// The smallest value that needs more than 64 bits. The cast comes before the shift because
// shifting an int that far is undefined.
constexpr u128 kTwo64 = static_cast<u128>(1) << 64;

TEST(U128, DecimalRoundTrip) {
  struct Case {
    u128 value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {1, "1"},
      {kTwo64, "18446744073709551616"},
      {kU128Max, "340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u128_to_string(c.value), c.text);
    EXPECT_EQ(parse_u128(c.text), c.value) << c.text;
  }
  EXPECT_EQ(parse_u128("007"), 7u);

  // The chunked conversion against plain digit-by-digit division, around
  // every power of ten (the 10^19 chunk edges included) and at random.
  auto reference = [](u128 v) {
    std::string digits;
    // The body runs once even for zero, which gives "0" and not an empty string.
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return digits;
  };
  std::vector<u128> values;
  u128 power = 1;
  // 10^38 is the largest power of ten that fits in 128 bits. The multiplication after the last
  // round wraps, but its result is not used.
  for (int k = 0; k <= 38; ++k, power *= 10) {
    for (u128 v : {power - 1, power, power + 1, power * 2 - 1}) values.push_back(v);
  }
  std::mt19937_64 rng(7);
  for (int k = 0; k < 1000; ++k) {
    // Two draws fill 128 bits, and the random shift of 0 to 127 spreads the values over all
    // lengths; unshifted, nearly all would have 38 or 39 digits.
    values.push_back((static_cast<u128>(rng()) << 64 | rng()) >> (rng() % 128));
  }
  for (u128 v : values) {
    EXPECT_EQ(u128_to_string(v), reference(v));
    json::Writer w;
    w.Uint128(v);
    EXPECT_EQ(w.text(), reference(v));
  }
}

TEST(U128, ParseRejectsOverflowAndNonDigits) {
  for (std::string_view bad :
       {"340282366920938463463374607431768211456",  // 2^128
        "999999999999999999999999999999999999999999", "", "-1", "+1", " 1", "1 ", "1a", "1.0",
        "1e3"}) {
    EXPECT_EQ(parse_u128(bad), std::nullopt) << bad;
  }
}

TEST(Clock, TimespecToNanos) {
  // This is one nanosecond before the epoch (-1 s + 999999999 ns); it gives 0 instead of wrapping
  // to a huge unsigned value.
  EXPECT_EQ(timespec_to_nanos({-1, 999'999'999}), 0u);  // before the epoch
  EXPECT_EQ(timespec_to_nanos({0, 0}), 0u);
  EXPECT_EQ(timespec_to_nanos({1, 5}), 1'000'000'005u);
  // Above 2^53: exact, no floating point on the way.
  EXPECT_EQ(u128_to_string(timespec_to_nanos({1'700'000'000, 123'456'789})),
            "1700000000123456789");
}

class ClockTest : public ::testing::Test {
 protected:
  // Starts the manual clock above every id issued so far in this process,
  // so unique_nanos follows it exactly.
  void SetUp() override {
    start_ = unique_nanos() + 1000;
    clock_.Set(start_);
    SetClockForTesting(&clock_);
  }
  // The installed pointer refers to a member of this fixture, so it must be withdrawn before the
  // fixture is destroyed.
  void TearDown() override { SetClockForTesting(nullptr); }

  ManualClock clock_;
  u128 start_ = 0;
};

TEST_F(ClockTest, NowReadsTheInstalledClock) {
  EXPECT_EQ(now_nanos(), start_);
  clock_.Advance(5);
  EXPECT_EQ(now_nanos(), start_ + 5);
  SetClockForTesting(nullptr);
  EXPECT_EQ(CurrentClock(), Clock::System());
  EXPECT_GT(now_nanos(), 1'577'836'800'000'000'000u);  // after 2020-01-01
}

TEST_F(ClockTest, UniqueNanosFollowsTheClockAndNeverRepeats) {
  // Each result is the larger of the clock and the last id plus one. At start_ + 100 the clock
  // wins; set back to start_, it loses to the last id and the result is start_ + 101.
  EXPECT_EQ(unique_nanos(), start_);
  EXPECT_EQ(unique_nanos(), start_ + 1);  // clock stood still
  EXPECT_EQ(unique_nanos(), start_ + 2);
  clock_.Advance(100);
  EXPECT_EQ(unique_nanos(), start_ + 100);  // clock moved past the last id
  clock_.Set(start_);                       // clock went back
  EXPECT_EQ(unique_nanos(), start_ + 101);
  clock_.Set(0);                            // before the epoch
  EXPECT_EQ(unique_nanos(), start_ + 102);
}

TEST_F(ClockTest, MakeIdIsPrefixAndDecimalNanos) {
  EXPECT_EQ(make_id("wf-"), "wf-" + u128_to_string(start_));
  // Prefixes share one sequence, so a different prefix still gets the next number.
  EXPECT_EQ(make_id("msg-"), "msg-" + u128_to_string(start_ + 1));
  EXPECT_EQ(make_id(""), u128_to_string(start_ + 2));
}

TEST(UniqueNanos, StrictlyIncreasingAcrossThreads) {
  constexpr int kPerThread = 20000;
  std::vector<u128> a, b;
  a.reserve(kPerThread);
  b.reserve(kPerThread);
  auto collect = [](std::vector<u128>& out) {
    for (int i = 0; i < kPerThread; ++i) out.push_back(unique_nanos());
  };
  // A thread copies its arguments, so std::ref is needed for collect to fill the caller's vector.
  std::thread ta(collect, std::ref(a));
  std::thread tb(collect, std::ref(b));
  ta.join();
  tb.join();
  // Each thread sees strictly increasing values, and no value is shared.
  EXPECT_TRUE(std::adjacent_find(a.begin(), a.end(), std::greater_equal<u128>()) == a.end());
  // greater_equal matches a neighbour pair that is equal or falling, so finding none proves a
  // strict increase; greater would let duplicates through.
  EXPECT_TRUE(std::adjacent_find(b.begin(), b.end(), std::greater_equal<u128>()) == b.end());
  std::set<u128> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // The set drops duplicates, so its size reaches the sum only if the threads share no value.
  EXPECT_EQ(all.size(), a.size() + b.size());
  EXPECT_GT(unique_nanos(), std::max(a.back(), b.back()));
}

}  // namespace
}  // namespace vesk
