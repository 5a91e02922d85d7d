/*
 * Checks that an event emitted inside a capture's scope is recorded with its level, target,
 * message and fields.
 */
#include "core/util/log.h"

#include <gtest/gtest.h>

namespace vesk::log {
namespace {

TEST(LogSeam, DiscardsWithoutSinkAndCapturesWithOne) {
  Emit(Level::kInfo, "t", "dropped");  // no sink installed: nothing happens
  {
    ScopedCapture capture;
    Emit(Level::kWarn, "vesk::x", "hello", {{"k", "v"}});
    auto events = capture.sink().Events();
    // Exactly one: the earlier "dropped" event must not turn up here; ASSERT also stops before
    // events[0] is indexed on an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::kWarn);
    EXPECT_EQ(events[0].target, "vesk::x");
    EXPECT_EQ(events[0].message, "hello");
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].name, "k");
    EXPECT_EQ(events[0].fields[0].value, "v");
  }
  // The capture's scope has ended, so no sink may remain installed.
  EXPECT_EQ(CurrentSink(), nullptr);
}

}  // namespace
}  // namespace vesk::log
