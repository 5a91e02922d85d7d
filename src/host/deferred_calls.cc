#include "host/deferred_calls.h"

#include <pthread.h>

#include <exception>
#include <utility>

namespace vesk::host {
namespace {

// The list installed on each thread, kept in a thread-specific key rather
// than a thread_local: in a library that the host loads at run time a
// thread_local lives in memory that the loader allocates per thread and
// frees on another thread once the thread has ended, which the thread
// sanitizer cannot follow. Without a key (none left to create) no thread
// has a list, and calls are made at once.
struct InstalledKey {
  pthread_key_t key{};
  bool usable = ::pthread_key_create(&key, nullptr) == 0;
};

const InstalledKey& Key() {
  static const InstalledKey key;  // trivially destructible: usable until the process ends
  return key;
}

DeferredCalls* Installed() {
  const InstalledKey& k = Key();
  return k.usable ? static_cast<DeferredCalls*>(::pthread_getspecific(k.key)) : nullptr;
}

// Installs `calls` for the calling thread; false when it cannot.
bool Install(DeferredCalls* calls) {
  const InstalledKey& k = Key();
  return k.usable && ::pthread_setspecific(k.key, calls) == 0;
}

}  // namespace

DeferredCalls::DeferredCalls() noexcept : previous_(Installed()), installed_(Install(this)) {}

DeferredCalls::~DeferredCalls() {
  if (installed_) Install(previous_);
}

void DeferredCalls::Run() {
  std::exception_ptr first;
  // By index: a call may list more (what it releases), which run after it.
  for (size_t i = 0; i < calls_.size(); ++i) {
    Call call = std::move(calls_[i]);
    if (!call) continue;
    try {
      call();
    } catch (const std::exception&) {
      if (!first) first = std::current_exception();
    }
  }
  calls_.clear();
  if (first) std::rethrow_exception(first);
}

bool DeferredCalls::Defer(Call& call) {
  DeferredCalls* installed = Installed();
  if (installed == nullptr) return false;
  installed->calls_.push_back(std::move(call));
  return true;
}

void DeferredCalls::RunInstalled() {
  if (DeferredCalls* installed = Installed()) installed->Run();
}

}  // namespace vesk::host
