// A mutex with a poisoned flag, guarding one value.
//
// The flag is set when a guard is destroyed while an exception (a fatal
// error) unwinds through the thread that holds the lock. A poisoned mutex
// can still be locked; each user decides what a poisoned lock means.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace vesk::host {

template <typename T>
class PoisonMutex {
 public:
  template <typename... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Holds the lock for its lifetime.
  class Guard {
   public:
    explicit Guard(PoisonMutex& owner)
        : lock_(owner.mu_), owner_(&owner), unwinding_at_start_(std::uncaught_exceptions()) {}
    ~Guard() {
      // Runs before lock_ is released.
      if (std::uncaught_exceptions() > unwinding_at_start_) owner_->poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Whether a fatal error passed through an earlier holder of the lock.
    bool poisoned() const { return owner_->poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    PoisonMutex* owner_;
    int unwinding_at_start_;
  };

  Guard Lock() { return Guard(*this); }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  T value_;                // guarded by mu_
};

}  // namespace vesk::host
