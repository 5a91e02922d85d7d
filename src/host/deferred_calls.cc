#include "host/deferred_calls.h"

#include <utility>

namespace vesk::host {
namespace {

thread_local DeferredCalls* g_installed = nullptr;

}  // namespace

DeferredCalls::DeferredCalls() noexcept : previous_(g_installed) { g_installed = this; }

DeferredCalls::~DeferredCalls() { g_installed = previous_; }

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
  if (g_installed == nullptr) return false;
  g_installed->calls_.push_back(std::move(call));
  return true;
}

void DeferredCalls::RunInstalled() {
  if (g_installed != nullptr) g_installed->Run();
}

}  // namespace vesk::host
