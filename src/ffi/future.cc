/*
 * Pairs each pending poll with a wake, whichever comes first, through one state guarded by the
 * scheduler lock. A wake with no callback stored is remembered as kWoken, and a callback with no
 * wake yet waits as kCallbackSet. Cancelling is final: later callbacks are answered kReady at
 * once. Wakers keep the future alive by holding references.
 */
#include "ffi/future.h"

#include "ffi/fatal.h"
#include "ffi/host_gate.h"

namespace vesk::ffi {
namespace {

void Call(FutureCallback callback, uint64_t data, PollCode code) {
  callback(data, static_cast<int8_t>(code));
}

}  // namespace

FutureWaker::FutureWaker(FutureCore* core) noexcept : core_(core) { core_->Acquire(); }

FutureWaker::FutureWaker(const FutureWaker& other) noexcept : core_(other.core_) {
  if (core_ != nullptr) core_->Acquire();
}

FutureWaker::~FutureWaker() {
  if (core_ != nullptr) core_->ReleaseRef();
}

void FutureWaker::Wake() const {
  if (core_ == nullptr) return;
  // Only this thread stores its own id, so relaxed order is enough: a match means the call comes
  // from inside the body's poll.
  if (core_->polling_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    core_->deferred_wake_.store(true, std::memory_order_relaxed);
    return;
  }
  core_->Wake();
}

ErrorStatus FatalStatus(std::string_view message) noexcept {
  ErrorStatus status;
  try {
    status.message = OwnedBuffer::Copy(message);
  } catch (...) {
    // No memory for the message: code 2 with an empty buffer.
  }
  return status;
}

bool FutureCore::Cancelled() {
  std::lock_guard<std::mutex> lock(scheduler_mu_);
  return state_ == State::kCancelled;
}

void FutureCore::StoreCallback(FutureCallback callback, uint64_t data) {
  std::lock_guard<std::mutex> lock(scheduler_mu_);
  switch (state_) {
    case State::kEmpty:
      state_ = State::kCallbackSet;
      callback_ = callback;
      callback_data_ = data;
      break;
    case State::kWoken:
      // The wake came between the body's answer and now: poll again at once.
      state_ = State::kEmpty;
      Call(callback, data, PollCode::kWake);
      break;
    case State::kCancelled:
      Call(callback, data, PollCode::kReady);
      break;
    case State::kCallbackSet:
      // The displaced callback is answered too, so the earlier poll is not left without a reply.
      Call(callback_, callback_data_, PollCode::kReady);
      callback_ = callback;
      callback_data_ = data;
      break;
  }
}

void FutureCore::CancelScheduler() {
  std::lock_guard<std::mutex> lock(scheduler_mu_);
  // A second cancel, such as a free after a cancel, finds kCancelled here and calls nothing.
  const State previous = std::exchange(state_, State::kCancelled);
  if (previous == State::kCallbackSet) Call(callback_, callback_data_, PollCode::kReady);
  callback_ = nullptr;
}

void FutureCore::Wake() {
  // Before the lock: a worker that stops at the gate holds nothing that the
  // host's own threads may still need.
  PassHostGate("future wake");
  std::lock_guard<std::mutex> lock(scheduler_mu_);
  switch (state_) {
    case State::kEmpty:
      state_ = State::kWoken;
      break;
    // One stored callback gets one kWake: of two wakes after a pending poll, the first calls it
    // and the second leaves kWoken for the next poll.
    case State::kCallbackSet:
      state_ = State::kEmpty;
      Call(callback_, callback_data_, PollCode::kWake);
      callback_ = nullptr;
      break;
    case State::kWoken:
    case State::kCancelled:
      break;
  }
}

void FutureCore::BeginBodyPoll() noexcept {
  polling_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void FutureCore::EndBodyPoll() noexcept {
  polling_thread_.store(std::thread::id(), std::memory_order_relaxed);
}

void FutureCore::RunDeferredWake() {
  // Poll runs this before StoreCallback: from kEmpty the wake leaves kWoken, and StoreCallback
  // then answers kWake at once.
  if (deferred_wake_.exchange(false, std::memory_order_relaxed)) Wake();
}

}  // namespace vesk::ffi
