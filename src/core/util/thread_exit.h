// Telling the system's ending of a thread apart from a C++ exception.
//
// Where the system ends a thread by unwinding its stack (pthread_exit, and
// pthread_cancel once the thread reaches a cancellation point, such as a
// write to a file or stream), a catch (...) sees that unwinding too. It is
// no failure and must not be swallowed: a catch-all that ends without
// rethrowing it ends the whole process. So every catch-all around code
// that can reach a cancellation point or call into the host rethrows it
// before anything else:
//
//   } catch (...) {
//     if (thread_exit_unwinding()) throw;
//     ...
//   }
#pragma once

#include <exception>

namespace vesk {

// Inside a catch (...): whether what unwinds is no C++ exception but the
// system's thread exit.
inline bool thread_exit_unwinding() noexcept { return !std::current_exception(); }

}  // namespace vesk
