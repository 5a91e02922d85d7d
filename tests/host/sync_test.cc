// The host layer's building blocks: channels, the poisoned-flag mutex and
// the worker threads' stack size rule.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "host/channel.h"
#include "host/poison_mutex.h"
#include "host/worker_thread.h"

namespace vesk::host {
namespace {

TEST(Channel, DeliversInOrderAndClosesOnlyWhenSendersAreGoneAndQueueIsEmpty) {
  auto [sender, receiver] = MakeChannel<int>();
  {
    Sender<int> second = sender;
    // Send returns the value it could not deliver, so an empty result means the value was queued.
    EXPECT_FALSE(sender.Send(1));
    EXPECT_FALSE(second.Send(2));
  }
  { Sender<int> gone = std::move(sender); }
  // Both senders are gone by now, the copy with its block and the original through the move, yet
  // the two queued values still come out before the closing nullopt.
  EXPECT_EQ(receiver.Receive(), 1);
  EXPECT_EQ(receiver.Receive(), 2);
  EXPECT_EQ(receiver.Receive(), std::nullopt);
}

TEST(Channel, ReceiverBlocksUntilASendArrives) {
  auto [sender, receiver] = MakeChannel<int>();
  // The sender lives in the thread's closure and goes with it. Kept in this function, it would
  // hold the channel open and the last Receive would block for ever.
  std::thread producer([s = std::move(sender)]() mutable { s.Send(7); });
  EXPECT_EQ(receiver.Receive(), 7);
  producer.join();
  EXPECT_EQ(receiver.Receive(), std::nullopt);
}

TEST(Channel, GoneReceiverReleasesTheQueueAndRefusesLaterSends) {
  auto [sender, receiver] = MakeChannel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  // Queues a copy, which raises the use count to two until the receiver takes the queue with it.
  sender.Send(queued);
  { Receiver<std::shared_ptr<int>> gone = std::move(receiver); }
  EXPECT_EQ(queued.use_count(), 1);  // the queued copy went with the receiver
  std::optional<std::shared_ptr<int>> back = sender.Send(queued);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, queued);
}

TEST(Oneshot, PolledReceiverIsWokenOnceBySendOrByDrop) {
  for (bool send : {true, false}) {
    auto [sender, receiver] = MakeOneshot<std::string>();
    int wakes = 0;
    EXPECT_EQ(receiver.Poll([&] { ++wakes; }), std::nullopt);
    // Only the latest waker is kept, so wakes ends at 10 and not 11. The third waker is passed
    // when the answer is already there and is not called, so 10 stays 10.
    EXPECT_EQ(receiver.Poll([&] { wakes += 10; }), std::nullopt);  // replaces the first
    if (send) {
      EXPECT_TRUE(sender.Send("value"));
    } else {
      OneshotSender<std::string> dropped = std::move(sender);
    }
    EXPECT_EQ(wakes, 10);
    auto answer = receiver.Poll([&] { wakes += 100; });
    ASSERT_TRUE(answer);
    // Two layers: the outer optional says whether the channel is settled, the inner one holds the
    // value, or nothing if the sender was dropped.
    EXPECT_EQ(*answer, send ? std::optional<std::string>("value") : std::nullopt);
    EXPECT_EQ(wakes, 10);
  }
}

TEST(Oneshot, SendToAGoneReceiverFailsAndWaitBlocksAcrossThreads) {
  {
    auto [sender, receiver] = MakeOneshot<int>();
    { OneshotReceiver<int> gone = std::move(receiver); }
    // The result reads the other way round from the channel's Send: here true means delivered.
    EXPECT_FALSE(sender.Send(1));
  }
  auto [sender, receiver] = MakeOneshot<int>();
  std::thread worker([s = std::move(sender)]() mutable { s.Send(5); });
  EXPECT_EQ(receiver.Wait(), 5);
  worker.join();
}

TEST(PoisonMutex, OnlyAnExceptionPassingThroughTheHolderPoisonsIt) {
  PoisonMutex<int> mutex(1);
  { *mutex.Lock() = 2; }
  EXPECT_FALSE(mutex.Lock().poisoned());
  try {
    // The guard must be a local of the try block, so that unwinding destroys it; that is what sets
    // the flag and releases the lock taken again below.
    auto guard = mutex.Lock();
    throw std::runtime_error("fatal");
  } catch (const std::runtime_error&) {
  }
  auto guard = mutex.Lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 2);  // still usable
}

TEST(WorkerThread, StackSizeTextIsDecimalBytesWithAnOptionalPlus) {
  // The last text is 2 to the power of 64, one more than a 64-bit size_t holds: overflow gives
  // nullopt instead of wrapping to 0, which is itself an accepted value.
  const std::pair<std::string_view, std::optional<size_t>> cases[] = {
      {"1048576", 1048576},  {"+65536", 65536}, {"0", 0},   {"", std::nullopt},
      {"abc", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt}, {" 12", std::nullopt},
      {"12k", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseStackSize(text), expected) << text;
}

TEST(WorkerThread, FatalErrorEndsOnlyTheThreadAndReleasesWhatItOwned) {
  struct Held {
    OneshotSender<int> reply;
    // Members are destroyed in reverse order of declaration. Swapping these two would let Wait
    // return before `owned` is released and make the expired() check a race.
    std::shared_ptr<int> owned;  // destroyed before the reply
  };
  auto [sender, receiver] = MakeOneshot<int>();
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  // Both handles are moved in, and Held is then moved into the closure, so the test keeps no
  // reference that would hold `owned` alive.
  auto held = std::make_shared<Held>(Held{std::move(sender), std::move(owned)});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SpawnWorker([held = std::move(held)] { throw std::runtime_error("handler failed"); }));
  // The message is written first; then the thread's objects are released,
  // the reply by being dropped unsent.
  EXPECT_EQ(receiver.Wait(), std::nullopt);
  EXPECT_TRUE(watch.expired());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("handler failed"), std::string::npos);
}

}  // namespace
}  // namespace vesk::host
