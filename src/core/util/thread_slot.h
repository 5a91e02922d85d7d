// One pointer per thread.
//
// Kept in a thread-specific key rather than a thread_local: in a library
// that the host loads at run time a thread_local lives in memory that the
// loader allocates per thread and frees on another thread once the thread
// has ended, which the thread sanitizer cannot follow. A slot is meant to
// be a function-local static that lives until the process ends (it has no
// destructor, so it stays usable while the process exits). Without a key
// (none left to create) every thread reads nullptr and Set fails.
#pragma once

#include <pthread.h>

namespace vesk {

class ThreadSlot {
 public:
  ThreadSlot() noexcept : usable_(::pthread_key_create(&key_, nullptr) == 0) {}
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's pointer; nullptr until it sets one.
  void* Get() const noexcept { return usable_ ? ::pthread_getspecific(key_) : nullptr; }
  // Sets the calling thread's pointer; false when the system refuses.
  bool Set(void* value) const noexcept {
    return usable_ && ::pthread_setspecific(key_, value) == 0;
  }

 private:
  pthread_key_t key_{};
  bool usable_;
};

}  // namespace vesk
