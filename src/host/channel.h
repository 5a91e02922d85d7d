// Channels between host threads and worker threads.
//
// `Channel`: an unbounded first-in-first-out queue with any number of
// senders and one receiver. The receiver sees "closed" once every sender is
// gone and the queue is empty. A send to a channel whose receiver is gone
// fails and hands the value back. When the receiver goes, what is still
// queued is destroyed at once, on the receiver's thread.
//
// `Oneshot`: carries at most one value from one sender to one receiver. The
// sender either sends or, destroyed without sending, reports "dropped". The
// receiver can block for the answer or poll for it with a wake function,
// which is called once the answer (value or drop) is there. The wake
// function is always called after the channel's lock has been released, so
// it may take other locks (a future's scheduler lock) freely. It may call
// into the host, so a sender destroyed unsent does not call it itself: it
// leaves it to the thread's deferred calls (host/deferred_calls.h), while a
// receiver blocked in Wait learns of the drop at once.
//
// Values are always destroyed outside the channels' locks, since destroying
// them may list calls into the host.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/deferred_calls.h"

namespace vesk::host {

// Called when a polled answer has arrived; may run on any thread.
using WakeFn = std::function<void()>;

namespace internal {

template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
};

template <typename T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<T> value;
  bool answered = false;  // sent, or the sender was dropped
  bool receiver_alive = true;
  WakeFn wake;
};

}  // namespace internal

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mu);
    if (--state_->senders == 0) state_->ready.notify_all();
  }

  // Queues `value`. When the receiver is gone the value comes back.
  std::optional<T> Send(T value) {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->receiver_alive) {
        state_->queue.push_back(std::move(value));
        state_->ready.notify_one();
        return std::nullopt;
      }
    }
    return std::optional<T>(std::move(value));
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> MakeChannel();
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver() { Close(); }

  // Refuses every later send and destroys what is queued (without the
  // lock). The destructor does the same.
  void Close() {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->receiver_alive = false;
      left.swap(state_->queue);
    }
  }

  // The next value, blocking without a time limit; nullopt once the channel
  // is closed (no sender left and nothing queued, or Close was called).
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->ready.wait(lock, [&] {
      return !state_->queue.empty() || state_->senders == 0 || !state_->receiver_alive;
    });
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> MakeChannel();
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> MakeChannel() {
  auto state = std::make_shared<internal::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A worker's serving loop: `serve` takes each request in turn until the
// channel is closed. After each request the calls into the host that its
// release left (DeferredCalls) are made. An exception out of `serve` is a
// fatal error that ends the worker: the channel is closed before the
// request in hand is released, so once that request's caller learns its
// reply was dropped, every later request finds the worker stopped.
template <typename T, typename Serve>
void ServeUntilClosed(Receiver<T>& requests, Serve serve) {
  while (std::optional<T> request = requests.Receive()) {
    try {
      serve(*request);
      request.reset();
      DeferredCalls::RunInstalled();
    } catch (...) {
      requests.Close();
      throw;
    }
  }
}

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) = delete;
  OneshotSender(const OneshotSender&) = delete;
  // Answers "dropped"; the wake function is left to the thread's deferred
  // calls, or called at once on a thread without such a list.
  ~OneshotSender() {
    WakeFn wake = Answer(std::nullopt).second;
    if (wake && !DeferredCalls::Defer(wake)) wake();
  }

  // Hands the value to the receiver and calls its wake function; false (the
  // value discarded) when the receiver is gone. At most one send per sender.
  bool Send(T value) {
    auto [delivered, wake] = Answer(std::optional<T>(std::move(value)));
    if (wake) wake();
    return delivered;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> MakeOneshot();
  explicit OneshotSender(std::shared_ptr<internal::OneshotState<T>> state) : state_(std::move(state)) {}

  // Stores the answer and wakes blocked waiters. Returns whether a receiver
  // took it, and the wake function to call.
  std::pair<bool, WakeFn> Answer(std::optional<T> value) {
    if (!state_) return {false, nullptr};
    std::shared_ptr<internal::OneshotState<T>> state = std::move(state_);
    WakeFn wake;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->answered = true;
      if (!state->receiver_alive) return {false, nullptr};  // `value` dies after the lock is released
      state->value.swap(value);
      wake = std::move(state->wake);
      state->ready.notify_all();
    }
    return {true, std::move(wake)};
  }

  std::shared_ptr<internal::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::optional<T> value;
    WakeFn wake;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->receiver_alive = false;
      value.swap(state_->value);
      wake = std::move(state_->wake);
    }
  }

  // nullopt while there is no answer yet (then `wake` is kept, replacing an
  // earlier one, and called once the answer arrives). Otherwise the answer:
  // the value, or an empty optional when the sender was dropped unsent.
  std::optional<std::optional<T>> Poll(WakeFn wake) {
    WakeFn replaced;
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->answered) {
      replaced = std::exchange(state_->wake, std::move(wake));
      return std::nullopt;
    }
    return std::optional<std::optional<T>>(std::exchange(state_->value, std::nullopt));
  }

  // Blocks without a time limit until the answer: the value, or nullopt when
  // the sender was dropped unsent.
  std::optional<T> Wait() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->ready.wait(lock, [&] { return state_->answered; });
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> MakeOneshot();
  explicit OneshotReceiver(std::shared_ptr<internal::OneshotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<internal::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> MakeOneshot() {
  auto state = std::make_shared<internal::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vesk::host
