// Worker threads: one per host object, detached at once, never joined.
//
// A thread's stack size is the value of VESK_THREAD_STACK_SIZE, read once at
// the first thread start of the process (decimal bytes with an optional
// leading "+"), or 2 MiB when it is unset or not such a number. A smaller
// value is raised to kMinStackSize, and never below the system's minimum.
//
// Each worker thread has its DeferredCalls installed for its whole life
// (host/deferred_calls.h): the calls into the host that destructors leave
// on the thread are made by the body at points of its choosing, and what is
// left once the body is destroyed is made then, in the order listed.
//
// A fatal error (an exception) that reaches the top of a worker ends that
// thread: what the body's frames held was released while it unwound, its
// message is written to standard error, then the body itself is released
// and the listed calls are made. It never leaves the thread, so the process
// goes on. When the host ends the thread inside a call (pthread_exit), the
// thread ends quietly: nothing more is called.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::host {

inline constexpr const char* kStackSizeVariable = "VESK_THREAD_STACK_SIZE";
inline constexpr size_t kDefaultStackSize = 2 * 1024 * 1024;

// The smallest worker stack. The whole worker path (agent turns with tools
// and the file-backed memories, a custom loop, JSON as deep as the readers
// accept, every workflow request: tests/ffi/stack_probe.cc) was measured to
// need 60 KiB in an optimised build and 244 KiB unoptimised (clang, libc++);
// deep JSON dominates, since the readers and writers recurse once per level.
// Sanitizers make frames several times larger (488 KiB under
// AddressSanitizer), and ThreadSanitizer also takes about 770 KiB of every
// thread's stack for its own thread-local state (960 KiB in all), so their
// builds have a larger floor. Both keep a margin over what was measured.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_SANITIZED_BUILD 1
#endif
#endif
#if defined(VESK_SANITIZED_BUILD)
inline constexpr size_t kMinStackSize = 1536 * 1024;
#else
inline constexpr size_t kMinStackSize = 512 * 1024;
#endif
#undef VESK_SANITIZED_BUILD

// The stack size a variable's text asks for: decimal digits with an optional
// leading "+", fitting a size_t; nullopt for anything else ("", "-1", "abc").
std::optional<size_t> ParseStackSize(std::string_view text);

// The stack size of worker threads: the variable's value (read from the
// environment once), or the default, raised to kMinStackSize.
size_t WorkerStackSize();

// The work of one thread; destroyed on that thread when Run returns or
// throws, or on the caller's thread when the thread cannot be started.
class ThreadBody {
 public:
  virtual ~ThreadBody() = default;
  virtual void Run() = 0;
};

// Starts a detached thread running `body`. Failure: "failed to spawn thread:
// {os error text}", and `body` has been destroyed on the calling thread.
std::expected<void, std::string> SpawnDetached(std::unique_ptr<ThreadBody> body);

// SpawnDetached over a callable (moved into the thread).
template <typename Fn>
std::expected<void, std::string> SpawnWorker(Fn fn) {
  class Body final : public ThreadBody {
   public:
    explicit Body(Fn fn) : fn_(std::move(fn)) {}
    void Run() override { fn_(); }

   private:
    Fn fn_;
  };
  return SpawnDetached(std::unique_ptr<ThreadBody>(std::make_unique<Body>(std::move(fn))));
}

// Whether the calling thread is one that SpawnDetached started. (Should the
// system refuse to mark a worker, that worker reads as any other thread.)
bool OnWorkerThread() noexcept;

// Writes the message of a fatal error that ended a worker to standard error.
// Throws nothing of its own, but the write is a cancellation point: a
// worker whose cancellation the host asked for (inside the handler that
// failed, say) ends there, so the thread's exit may pass.
void ReportWorkerFailure(std::string_view message);

}  // namespace vesk::host
