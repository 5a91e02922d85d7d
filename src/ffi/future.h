// Futures of asynchronous calls.
//
// An asynchronous export builds a CallBody and returns the handle of a new
// CallFuture. The host drives it with poll, cancel, complete and free; the
// body runs only inside poll, on the polling thread, and keeps a FutureWaker
// wherever it waits. Whoever finishes what it waits for (a worker thread
// sending a reply) wakes it, which calls the host's stored callback with
// `Wake`; the host polls again, gets `Ready`, completes and frees.
//
// Two locks per future: the future lock guards body and result, the
// scheduler lock guards the callback state. Callbacks stored by poll are
// called under the scheduler lock; the `Ready` answers of poll itself are
// made with no lock held. Bodies and results are always destroyed with no
// lock held. What destroying them lets go of calls into the host (a step
// handler given back), so each operation has its own deferred calls
// (host/deferred_calls.h) and makes those calls, too, with no lock held
// before it returns. The host may end the calling thread inside any call
// into it (a callback, a give-back); nothing here is noexcept on such a
// path, so that ending passes through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "core/util/thread_exit.h"
#include "ffi/api.h"
#include "ffi/buffer.h"
#include "ffi/fatal.h"
#include "ffi/host_gate.h"
#include "ffi/live_counts.h"
#include "host/deferred_calls.h"

namespace vesk::ffi {

enum class PollCode : int8_t { kReady = 0, kWake = 1 };

class FutureCore;

// A reference to a future that can wake it from any thread. Each copy holds
// one reference to the future, so the future outlives its wakers.
class FutureWaker {
 public:
  FutureWaker() = default;
  FutureWaker(const FutureWaker& other) noexcept;
  FutureWaker(FutureWaker&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  FutureWaker& operator=(FutureWaker other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~FutureWaker();

  // Tells the future that its body can make progress. A wake that the body
  // makes during its own poll is held back until the poll has released the
  // future lock, so a woken callback never runs under that lock.
  void Wake() const;
  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  friend class FutureCore;
  explicit FutureWaker(FutureCore* core) noexcept;  // takes one reference

  FutureCore* core_ = nullptr;
};

// The value of a `void` future.
struct Unit {
  bool operator==(const Unit&) const = default;
};

// A failed outcome: the status code (2 for fatal errors and failed
// conversions) and its UTF-8 message.
struct ErrorStatus {
  int8_t code = 2;
  OwnedBuffer message;
};

// The status of a fatal error with `message`. Never throws.
ErrorStatus FatalStatus(std::string_view message) noexcept;

template <typename T>
using Outcome = std::variant<T, ErrorStatus>;

// The work of one asynchronous call. T is float, double, a fixed-width
// integer, OwnedBuffer or Unit.
template <typename T>
class CallBody {
 public:
  virtual ~CallBody() = default;
  // Called on the polling thread under the future lock; never concurrently.
  // Returns nullopt while waiting (having kept a copy of `waker` where the
  // wait ends) or the outcome; a body that answered is never polled again.
  // A FatalError thrown here becomes an outcome with code 2, and so does
  // one of giving back what the poll let go of (a request not sent).
  virtual std::optional<Outcome<T>> Poll(const FutureWaker& waker) = 0;
};

// A body that answers at its first poll with code 2 and `message`: the
// outcome of an asynchronous export whose argument failed to convert.
template <typename T>
class FailedBody final : public CallBody<T> {
 public:
  explicit FailedBody(std::string message) : message_(std::move(message)) {}
  std::optional<Outcome<T>> Poll(const FutureWaker&) override {
    return Outcome<T>(ErrorStatus{2, OwnedBuffer::Copy(message_)});
  }

 private:
  std::string message_;
};

// Reference count and scheduler, shared by the futures of every type.
class FutureCore {
 public:
  FutureCore(const FutureCore&) = delete;
  FutureCore& operator=(const FutureCore&) = delete;

  void Acquire() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Gives one reference back; the last one destroys the future.
  void ReleaseRef() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  FutureCore() noexcept { CountLive(g_live_futures, 1); }
  virtual ~FutureCore() { CountLive(g_live_futures, -1); }

  FutureWaker MakeWaker() noexcept { return FutureWaker(this); }
  bool Cancelled();
  // After a pending poll: stores the callback, or answers it at once.
  void StoreCallback(FutureCallback callback, uint64_t data);
  // Cancel and free: state Cancelled; a stored callback gets `Ready`.
  void CancelScheduler();
  void BeginBodyPoll() noexcept;
  void EndBodyPoll() noexcept;
  // Runs a wake that the body made on its own future while being polled.
  void RunDeferredWake();

  class Hold {
   public:
    explicit Hold(FutureCore* core) noexcept : core_(core) { core_->Acquire(); }
    ~Hold() { core_->ReleaseRef(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    FutureCore* core_;
  };

 private:
  friend class FutureWaker;
  enum class State { kEmpty, kWoken, kCancelled, kCallbackSet };

  void Wake();

  std::atomic<uint64_t> refs_{1};
  std::mutex scheduler_mu_;
  State state_ = State::kEmpty;
  FutureCallback callback_ = nullptr;
  uint64_t callback_data_ = 0;
  // The thread running the body's poll, and a wake it made meanwhile.
  std::atomic<std::thread::id> polling_thread_{};
  std::atomic<bool> deferred_wake_{false};
};

// How a result crosses: the C return type of complete and its default.
template <typename T>
struct FutureResult {
  using C = T;
  static C ToC(T&& value) { return value; }
  static C Default() { return T{}; }
};
template <>
struct FutureResult<OwnedBuffer> {
  using C = ByteBuffer;
  static C ToC(OwnedBuffer&& value) { return value.Release(); }
  static C Default() { return ByteBuffer{0, 0, nullptr}; }
};
template <>
struct FutureResult<Unit> {
  using C = void;
  static void ToC(Unit&&) {}
  static void Default() {}
};

template <typename T>
class CallFuture final : public FutureCore {
 public:
  using C = typename FutureResult<T>::C;

  explicit CallFuture(std::unique_ptr<CallBody<T>> body) : body_(std::move(body)) {}

  static uint64_t Start(std::unique_ptr<CallBody<T>> body) {
    return reinterpret_cast<uint64_t>(new CallFuture(std::move(body)));
  }
  static CallFuture* FromHandle(uint64_t handle) { return reinterpret_cast<CallFuture*>(handle); }

  void Poll(FutureCallback callback, uint64_t data) {
    Hold hold(this);
    if (Cancelled()) {
      callback(data, static_cast<int8_t>(PollCode::kReady));
      return;
    }
    host::DeferredCalls released;
    bool ready = true;
    std::unique_ptr<CallBody<T>> finished;
    {
      // What the body's poll lets go of (a request it could not send, with
      // the step handler in it) is given back once the future lock is
      // released: the host's free may complete, poll or free this future.
      host::DeferredCalls polled;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!result_ && body_) {
          std::optional<Outcome<T>> outcome = PollBody();
          if (outcome) {
            result_ = std::move(outcome);
            finished = std::move(body_);
          } else {
            ready = false;
          }
        }
      }
      if (std::optional<std::string> failure = RunReleased(polled)) {
        if (!Fail(*failure, finished)) ReportGiveBackFailure(*failure);
        ready = true;
      }
      // Once the host has stopped taking calls from the workers, nothing
      // can wake this future: the host's own code that polls it (a
      // finaliser as an interpreter ends) gets the error at once instead of
      // waiting for ever.
      if (!ready && HostStopped()) {
        Fail(kHostStoppedError, finished);
        ready = true;
      }
    }
    finished.reset();
    ReportReleased(released);
    RunDeferredWake();
    if (ready) {
      callback(data, static_cast<int8_t>(PollCode::kReady));
    } else {
      StoreCallback(callback, data);
    }
  }

  void Cancel() {
    Hold hold(this);
    CancelScheduler();
  }

  // A body dropped here (completed before it answered) gives back what it
  // held; a failure of that is the call's failure, code 2.
  C Complete(CallStatus* status) {
    Hold hold(this);
    host::DeferredCalls released;
    auto [result, body] = TakeResultAndBody();
    body.reset();
    if (std::optional<std::string> failure = RunReleased(released)) {
      SetFailure(status, 2, *failure);
      return FutureResult<T>::Default();
    }
    if (!result) {
      if (status != nullptr) *status = CallStatus{3, ByteBuffer{0, 0, nullptr}};
      return FutureResult<T>::Default();
    }
    if (auto* error = std::get_if<ErrorStatus>(&*result)) {
      if (status != nullptr) *status = CallStatus{error->code, error->message.Release()};
      return FutureResult<T>::Default();
    }
    return FutureResult<T>::ToC(std::get<T>(std::move(*result)));
  }

  // Gives up the handle's reference. The body and an uncollected result are
  // destroyed here (a result's buffers are released), outside the lock.
  void Free() {
    host::DeferredCalls released;
    CancelScheduler();
    auto [result, body] = TakeResultAndBody();
    body.reset();
    result.reset();
    ReportReleased(released);
    ReleaseRef();
  }

 private:
  // Takes the result and the body out under the lock; the caller destroys
  // them after the lock is released.
  std::pair<std::optional<Outcome<T>>, std::unique_ptr<CallBody<T>>> TakeResultAndBody() {
    std::lock_guard<std::mutex> lock(mu_);
    return {std::exchange(result_, std::nullopt), std::move(body_)};
  }

  // Polls the body under the future lock. What it lets go of is listed
  // with the caller's deferred calls, made after the lock is released.
  std::optional<Outcome<T>> PollBody() {
    FutureWaker waker = MakeWaker();
    BeginBodyPoll();
    std::optional<Outcome<T>> outcome;
    std::exception_ptr failure;
    try {
      outcome = body_->Poll(waker);
    } catch (...) {
      if (thread_exit_unwinding()) throw;
      failure = std::current_exception();
    }
    if (failure) outcome = Outcome<T>(FatalStatus(FailureText(failure)));
    EndBodyPoll();
    return outcome;
  }

  // Code 2 with `message` becomes the call's outcome, in place of the
  // body's answer, and a body still waiting is dropped (into `finished`):
  // for a give-back that the body's poll left failed, or a host that has
  // stopped. False when the host took the outcome or dropped the body
  // meanwhile (a complete or free made inside the give-back): nothing was
  // changed.
  bool Fail(std::string_view message, std::unique_ptr<CallBody<T>>& finished) {
    std::optional<Outcome<T>> replaced;  // destroyed after the unlock
    std::lock_guard<std::mutex> lock(mu_);
    if (!result_ && !body_) return false;
    replaced = std::exchange(result_, Outcome<T>(FatalStatus(message)));
    if (body_) finished = std::move(body_);
    return true;
  }

  // Where a failure to give back has no outcome left to change (free, or a
  // poll after its body answered): its message goes to standard error.
  static void ReportReleased(host::DeferredCalls& released) {
    if (std::optional<std::string> failure = RunReleased(released)) ReportGiveBackFailure(*failure);
  }

  std::mutex mu_;
  std::optional<Outcome<T>> result_;
  std::unique_ptr<CallBody<T>> body_;
};

// Starts a future over `body` and returns its handle (never 0).
template <typename T>
uint64_t StartFuture(std::unique_ptr<CallBody<T>> body) {
  return CallFuture<T>::Start(std::move(body));
}

// Starts the future of an asynchronous method export. `make_body` takes over
// the object's reference and converts the arguments into the body. A fatal
// error there (handle 0, an argument buffer failing the shape checks, a
// failed conversion) gives a future that sends nothing and completes at its
// first poll with code 2 and the error's message; whatever `make_body` had
// taken over is released at once (handler handles given back, a failure of
// that being the message then). A malformed buffer is neither read nor
// released.
template <typename T, typename MakeBody>
uint64_t StartMethodFuture(MakeBody&& make_body) {
  host::DeferredCalls released;
  std::unique_ptr<CallBody<T>> body;
  std::exception_ptr failure;
  try {
    body = make_body();
  } catch (...) {
    if (thread_exit_unwinding()) throw;
    failure = std::current_exception();
  }
  if (failure) body = std::make_unique<FailedBody<T>>(FailureAfterRelease(released, failure));
  return StartFuture(std::move(body));
}

}  // namespace vesk::ffi
