#include "host/deferred_calls.h"

#include <exception>
#include <utility>

#include "core/util/thread_slot.h"

namespace vesk::host {
namespace {

// The list installed on each thread.
const ThreadSlot& Slot() {
  static const ThreadSlot slot;
  return slot;
}

DeferredCalls* Installed() { return static_cast<DeferredCalls*>(Slot().Get()); }

// Installs `calls` for the calling thread; false when it cannot.
bool Install(DeferredCalls* calls) { return Slot().Set(calls); }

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
