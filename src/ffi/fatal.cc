/*
 * Turns exceptions caught at the boundary into text and writes that text, with a code, into the
 * host's status. Deferred calls into the host also run here, and a failure among them comes back
 * as text. FailureAfterRelease joins the two, so a failed give-back displaces the message of the
 * original failure.
 */
#include "ffi/fatal.h"

#include <fmt/format.h>

#include <cstdio>

#include "ffi/buffer.h"

namespace vesk::ffi {

FatalError ConversionFailure(std::string_view arg_name, std::string_view reader_error) {
  return FatalError(fmt::format("Failed to convert arg '{}':\n{}", arg_name, reader_error));
}

std::string FailureText(std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const FatalError& fatal) {
      // Copied as a string, a message keeps the bytes after an embedded nul, which what() would
      // cut off.
      return fatal.message() ? *fatal.message() : std::string(kUnknownFailureText);
    } catch (const std::exception& other) {
      return other.what();
    } catch (...) {
      return std::string(kUnknownFailureText);
    }
  } catch (...) {
    // Copying the message itself failed.
    return {};
  }
}

std::optional<std::string> RunReleased(host::DeferredCalls& released) {
  try {
    // An exception not derived from std::exception leaves this function uncaught.
    released.Run();
  } catch (const std::exception&) {
    return FailureText(std::current_exception());
  }
  return std::nullopt;
}

std::string FailureAfterRelease(host::DeferredCalls& released, std::exception_ptr failure) {
  if (std::optional<std::string> give_back = RunReleased(released)) return std::move(*give_back);
  return FailureText(failure);
}

void ReportGiveBackFailure(std::string_view message) noexcept {
  std::fprintf(stderr, "vesk: a handler could not be given back: %.*s\n", static_cast<int>(message.size()),
               message.data());
}

void SetFailure(CallStatus* status, int8_t code, std::string_view message) noexcept {
  if (status == nullptr) return;
  status->code = code;
  try {
    status->error_buf = CopyToBuffer(message);
  } catch (...) {
    // The host then sees the code with the error buffer it initialised.
  }
}

}  // namespace vesk::ffi
