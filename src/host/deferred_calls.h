// Host calls that destructors leave to an explicit step.
//
// Destroying some objects has to call into the host: a handler handle is
// given back through its table's free, a reply dropped unsent wakes the
// host's future. The host may end the calling thread inside any call into
// it (an interpreter that shuts down stops foreign threads with
// pthread_exit), and where the system unwinds such a thread like an
// exception, an unwinding that leaves a destructor, or starts inside one
// that runs for another unwinding, ends the whole process. So a destructor
// never makes such a call itself: it lists the call with the DeferredCalls
// installed on its thread, and the owner of that list makes the calls in
// ordinary code (Run), where both a fatal error and the thread's exit may
// pass (core/util/thread_exit.h tells the exit apart in a catch-all).
//
// Every worker thread installs one list for its whole life and runs it after
// each request and at its end; the exports that may let go of handler
// handles install one for the call. A thread without a list (code outside
// the library's workers and exports, such as a test driving a proxy
// directly) makes the call at once. When the host ends a thread, its list is
// dropped with whatever it still holds: those handles stay unreleased and
// those futures unwoken, as the process is ending.
#pragma once

#include <functional>
#include <vector>

namespace vesk::host {

class DeferredCalls {
 public:
  using Call = std::function<void()>;

  // Installs this list for the calling thread until it is destroyed. Lists
  // nest: the one installed before is installed again afterwards. Should
  // the system refuse to keep it for the thread, nothing is listed with it
  // and the thread's calls are made at once, as on a thread without a list.
  DeferredCalls() noexcept;
  // Drops what is still listed without calling it.
  ~DeferredCalls();
  DeferredCalls(const DeferredCalls&) = delete;
  DeferredCalls& operator=(const DeferredCalls&) = delete;

  // Makes the listed calls in the order they were listed, those listed
  // meanwhile included, until none is left. A call that fails with a fatal
  // error does not stop the others; the first failure is rethrown at the
  // end. The thread's exit passes at once and leaves the rest uncalled.
  void Run();

  bool empty() const { return calls_.empty(); }

  // Lists `call` with the calling thread's list and returns true; false,
  // with `call` untouched, when the thread has none.
  static bool Defer(Call& call);

  // Runs the calling thread's list, if it has one.
  static void RunInstalled();

 private:
  std::vector<Call> calls_;
  DeferredCalls* previous_;
  bool installed_;  // false when the thread could not take it: calls are then made at once
};

}  // namespace vesk::host
