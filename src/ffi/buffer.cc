/*
 * Creates, checks, grows and frees the byte buffers that cross the boundary. Requests for zero
 * bytes share one non-null placeholder pointer instead of heap memory, and the capacity test in
 * OwnsMemory keeps that pointer away from free. Gaining or losing a heap block moves
 * g_live_buffers by one, while growing an existing block leaves it alone. Failures are thrown as
 * FatalError, and OwnedBuffer relies on ReleaseBuffer for its clean-up.
 */
#include "ffi/buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ffi/fatal.h"
#include "ffi/live_counts.h"

namespace vesk::ffi {
namespace {

constexpr uint64_t kMaxCapacity = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

[[noreturn]] void CapacityOverflow() { throw FatalError("capacity overflow"); }

[[noreturn]] void OutOfMemory(uint64_t size) {
  throw FatalError(fmt::format("memory allocation of {} bytes failed", size));
}

}  // namespace

uint8_t* PlaceholderData() noexcept { return reinterpret_cast<uint8_t*>(uintptr_t{1}); }

ByteBuffer EmptyBuffer() noexcept { return {0, 0, PlaceholderData()}; }

void CheckShape(const ByteBuffer& buffer) {
  if (buffer.data == nullptr) {
    if (buffer.capacity != 0) throw FatalError("buffer with a null data pointer had a non-zero capacity");
    if (buffer.len != 0) throw FatalError("buffer with a null data pointer had a non-zero length");
    return;
  }
  if (buffer.len > buffer.capacity) {
    throw FatalError(
        fmt::format("buffer length {} exceeds its capacity {}", buffer.len, buffer.capacity));
  }
}

// Same rules as CheckShape but without throwing, so the noexcept ReleaseBuffer can ask first.
bool OwnsMemory(const ByteBuffer& buffer) noexcept {
  return buffer.data != nullptr && buffer.capacity != 0 && buffer.len <= buffer.capacity;
}

ByteBuffer AllocateBuffer(uint64_t size) {
  if (size > kMaxCapacity) CapacityOverflow();
  if (size == 0) return EmptyBuffer();
  void* memory = std::calloc(size, 1);
  if (memory == nullptr) OutOfMemory(size);
  CountLive(g_live_buffers, 1);
  return {size, size, static_cast<uint8_t*>(memory)};
}

ByteBuffer CopyToBuffer(std::span<const uint8_t> bytes) {
  // An empty span may carry a null pointer, which must not reach memcpy.
  if (bytes.empty()) return EmptyBuffer();
  void* memory = std::malloc(bytes.size());
  if (memory == nullptr) OutOfMemory(bytes.size());
  CountLive(g_live_buffers, 1);
  std::memcpy(memory, bytes.data(), bytes.size());
  return {bytes.size(), bytes.size(), static_cast<uint8_t*>(memory)};
}

ByteBuffer CopyToBuffer(std::string_view text) {
  return CopyToBuffer(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

ByteBuffer ReserveBuffer(ByteBuffer buffer, uint64_t additional) {
  OwnedBuffer owned(buffer);
  owned.Checked();
  // From here on a null buffer is treated as the placeholder one, so the host gets non-null data
  // back even when nothing is added.
  if (buffer.data == nullptr) buffer = EmptyBuffer();
  if (additional <= buffer.capacity - buffer.len) {
    owned.Release();
    return buffer;
  }
  // `owned` still holds the buffer here, so every failure below releases it.
  if (additional > std::numeric_limits<uint64_t>::max() - buffer.len) CapacityOverflow();
  const uint64_t required = buffer.len + additional;
  // With len 6, capacity 8 and 5 more bytes, required is 11 and twice the capacity is 16, so 16
  // wins. Doubling keeps repeated small appends from reallocating each time.
  const uint64_t capacity = std::max({required, buffer.capacity * 2, uint64_t{8}});
  if (capacity > kMaxCapacity) CapacityOverflow();
  // Zero capacity means the placeholder address, which realloc must never see.
  void* memory = buffer.capacity == 0 ? std::malloc(capacity) : std::realloc(buffer.data, capacity);
  // A failed realloc leaves the old block valid, so `owned` can still free it.
  if (memory == nullptr) OutOfMemory(capacity);
  if (buffer.capacity == 0) CountLive(g_live_buffers, 1);
  owned.Release();  // realloc took the old memory over
  return {capacity, buffer.len, static_cast<uint8_t*>(memory)};
}

void ReleaseBuffer(ByteBuffer buffer) noexcept {
  if (OwnsMemory(buffer)) {
    std::free(buffer.data);
    CountLive(g_live_buffers, -1);
  }
}

OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& other) noexcept {
  // Without this test a self-move would free the memory and then keep pointing at it.
  if (this != &other) {
    ReleaseBuffer(raw_);
    raw_ = other.Release();
  }
  return *this;
}

}  // namespace vesk::ffi
