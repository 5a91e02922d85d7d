// Host objects as handles.
//
// A handle is the address of a cell holding an atomic count of the
// references the host holds and a shared reference to the object. The count
// sits at the same place in the cell of every kind of object, so one clone
// serves them all. Each method call consumes one reference of the host's and
// keeps the object for as long as the call needs it; the object itself goes
// with its last holder (host references, pending calls, workflow runtimes).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ffi/fatal.h"

namespace vesk::ffi {

struct HandleRefs {
  std::atomic<uint64_t> refs{1};
};

template <typename T>
struct HandleCell : HandleRefs {
  explicit HandleCell(std::shared_ptr<T> o) : object(std::move(o)) {}
  std::shared_ptr<T> object;
};

// A new handle carrying one reference to `object`.
template <typename T>
uint64_t NewHandle(std::shared_ptr<T> object) {
  HandleRefs* cell = new HandleCell<T>(std::move(object));
  return reinterpret_cast<uint64_t>(cell);
}

// Adds a reference. A count above 2^63 stops the process instead of wrapping.
// Handle 0 names no object and is returned as it is.
inline uint64_t CloneHandle(uint64_t handle) noexcept {
  if (handle == 0) return 0;
  auto* cell = reinterpret_cast<HandleRefs*>(handle);
  if (cell->refs.fetch_add(1, std::memory_order_relaxed) >= (uint64_t{1} << 63)) std::abort();
  return handle;
}

// Gives one reference back; the last one destroys the cell. Handle 0 names
// no object: nothing happens.
template <typename T>
void ReleaseHandle(uint64_t handle) {
  if (handle == 0) return;
  auto* cell = static_cast<HandleCell<T>*>(reinterpret_cast<HandleRefs*>(handle));
  if (cell->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cell;
}

// Consumes one reference of the handle and returns the object for the call.
template <typename T>
std::shared_ptr<T> TakeObject(uint64_t handle) {
  if (handle == 0) throw FatalError("handle 0 names no object");
  auto* cell = static_cast<HandleCell<T>*>(reinterpret_cast<HandleRefs*>(handle));
  std::shared_ptr<T> object = cell->object;
  ReleaseHandle<T>(handle);
  return object;
}

}  // namespace vesk::ffi
