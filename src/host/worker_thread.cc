#include "host/worker_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/thread_exit.h"
#include "core/util/thread_slot.h"
#include "host/deferred_calls.h"

namespace vesk::host {
namespace {

size_t ReadStackSize() {
  const char* text = std::getenv(kStackSizeVariable);
  if (text == nullptr) return kDefaultStackSize;
  return ParseStackSize(text).value_or(kDefaultStackSize);
}

// Set on each thread that SpawnDetached started.
const ThreadSlot& WorkerMark() {
  static const ThreadSlot slot;
  return slot;
}

void* RunBody(void* arg) {
  WorkerMark().Set(arg);
  // The calls into the host that the thread's destructors leave; the body
  // makes them as it goes, and what is left is made once the body is gone.
  DeferredCalls released;
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  try {
    body->Run();
  } catch (const std::exception& error) {
    ReportWorkerFailure(error.what());
  } catch (...) {
    // The host ends the thread: it ends quietly, what is still listed is
    // never called.
    if (thread_exit_unwinding()) throw;
    ReportWorkerFailure("internal failure of an unknown kind");
  }
  body.reset();  // what it still owns, such as an agent's handlers
  try {
    released.Run();
  } catch (const std::exception& error) {
    ReportWorkerFailure(error.what());
  }
  return nullptr;
}

size_t RoundUpToPage(size_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return size;
  const size_t p = static_cast<size_t>(page);
  if (size > std::numeric_limits<size_t>::max() - (p - 1)) return size;
  return (size + p - 1) / p * p;
}

}  // namespace

std::optional<size_t> ParseStackSize(std::string_view text) { return parse_decimal_size(text); }

size_t WorkerStackSize() {
  static const size_t size = std::max(ReadStackSize(), kMinStackSize);
  return size;
}

std::expected<void, std::string> SpawnDetached(std::unique_ptr<ThreadBody> body) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) return std::unexpected("failed to spawn thread: " + os_error_text(rc));
  // Never below the system's minimum; a size the system refuses as it
  // stands is tried again rounded up to whole pages.
  size_t stack = WorkerStackSize();
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  rc = ::pthread_attr_setstacksize(&attr, stack);
  if (rc == EINVAL) rc = ::pthread_attr_setstacksize(&attr, RoundUpToPage(stack));
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, RunBody, body.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected("failed to spawn thread: " + os_error_text(rc));
  body.release();  // the thread owns it now
  return {};
}

bool OnWorkerThread() noexcept { return WorkerMark().Get() != nullptr; }

void ReportWorkerFailure(std::string_view message) {
  std::fprintf(stderr, "vesk: worker thread ended by a fatal error: %.*s\n",
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace vesk::host
