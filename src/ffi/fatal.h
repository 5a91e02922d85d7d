// Fatal errors and the guarded call.
//
// A fatal error abandons the whole operation in progress. Inside the library
// it is the exception FatalError, optionally carrying a message. It is caught
// only at the edges: the guarded call around every synchronous export (where
// it becomes status code 2), a future's body poll, and a worker thread's top.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/util/thread_exit.h"
#include "ffi/api.h"
#include "host/deferred_calls.h"

namespace vesk::ffi {

// The message of a fatal error that carries no text of its own.
inline constexpr std::string_view kUnknownFailureText = "internal failure of an unknown kind";

class FatalError : public std::exception {
 public:
  FatalError() = default;
  explicit FatalError(std::string message) : message_(std::move(message)) {}

  const std::optional<std::string>& message() const noexcept { return message_; }
  const char* what() const noexcept override {
    return message_ ? message_->c_str() : kUnknownFailureText.data();
  }

 private:
  std::optional<std::string> message_;
};

// The fatal error for an argument the reader could not convert:
// "Failed to convert arg '{name}':\n{reader error}".
FatalError ConversionFailure(std::string_view arg_name, std::string_view reader_error);

// The text a caught exception turns into at a boundary: the fatal error's
// message, or the fixed unknown-failure text. Never throws.
std::string FailureText(std::exception_ptr error) noexcept;

// Writes code and a new buffer holding `message` into `status`. If the
// message buffer cannot be built, the error buffer is left as it was.
void SetFailure(CallStatus* status, int8_t code, std::string_view message) noexcept;

// Makes the calls into the host listed in `released` (handler handles given
// back). Returns the message of the first fatal error among them.
std::optional<std::string> RunReleased(host::DeferredCalls& released);

// After a fatal error: makes the calls into the host that the failed work
// left, and returns the text to report: the message of a give-back that
// failed, else that of `failure`.
std::string FailureAfterRelease(host::DeferredCalls& released, std::exception_ptr failure);

// Writes the message of a failed give-back that no status can carry to
// standard error.
void ReportGiveBackFailure(std::string_view message) noexcept;

// Runs `body`; a fatal error (or any other exception) inside it becomes code 2
// with its message, and the zero value of the result is returned. On success
// the status is not touched. Arguments the body owns are released by their
// destructors, and the handler handles among them are given back before the
// call returns; a give-back that fails is the call's failure. The host's
// ending of the thread inside such a call passes through.
template <typename Body>
auto GuardedCall(CallStatus* status, Body&& body) -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  host::DeferredCalls released;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<Result>) {
      body();
      released.Run();
      return;
    } else {
      Result result = body();
      released.Run();
      return result;
    }
  } catch (...) {
    if (thread_exit_unwinding()) throw;
    failure = std::current_exception();
  }
  SetFailure(status, 2, FailureAfterRelease(released, failure));
  if constexpr (!std::is_void_v<Result>) return Result{};
}

}  // namespace vesk::ffi
