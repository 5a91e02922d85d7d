// Buffer memory at the boundary. Every buffer's memory comes from one
// allocator (malloc/realloc/free) and goes back to it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ffi/api.h"

namespace vesk::ffi {

// Data pointer of a zero-capacity buffer that the library hands out: not
// null, never dereferenced, never released.
uint8_t* PlaceholderData() noexcept;

// The empty buffer the library produces: capacity 0, len 0, placeholder data.
ByteBuffer EmptyBuffer() noexcept;

// Applies the shape checks to a buffer received from the host. Throws
// FatalError with the check's message when the buffer is malformed.
void CheckShape(const ByteBuffer& buffer);

// True when the buffer passes the shape checks and owns memory.
bool OwnsMemory(const ByteBuffer& buffer) noexcept;

// A new zero-filled buffer with capacity = len = size ("capacity overflow"
// above 2^63 - 1).
ByteBuffer AllocateBuffer(uint64_t size);

// A new buffer holding a copy of `bytes`, capacity = len = bytes.size().
ByteBuffer CopyToBuffer(std::span<const uint8_t> bytes);
ByteBuffer CopyToBuffer(std::string_view text);

// Room for `additional` more bytes: unchanged when it fits, else grown to the
// largest of len + additional, twice the capacity and 8. On "capacity
// overflow" the buffer has been released before the FatalError is thrown.
ByteBuffer ReserveBuffer(ByteBuffer buffer, uint64_t additional);

// Releases the memory of a well-formed buffer; does nothing for zero
// capacity and for malformed buffers.
void ReleaseBuffer(ByteBuffer buffer) noexcept;

// Owns one ByteBuffer received from the host or built for it. The destructor
// releases the memory unless the buffer was handed on with Release() or is
// malformed (a buffer that fails the shape checks is never released).
class OwnedBuffer {
 public:
  OwnedBuffer() noexcept : raw_{0, 0, nullptr} {}
  explicit OwnedBuffer(ByteBuffer raw) noexcept : raw_(raw) {}
  OwnedBuffer(OwnedBuffer&& other) noexcept : raw_(other.Release()) {}
  OwnedBuffer& operator=(OwnedBuffer&& other) noexcept;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() { ReleaseBuffer(raw_); }

  static OwnedBuffer Copy(std::string_view text) { return OwnedBuffer(CopyToBuffer(text)); }

  // Applies the shape checks (FatalError when malformed); afterwards bytes()
  // and text() may be used.
  const OwnedBuffer& Checked() const {
    CheckShape(raw_);
    return *this;
  }
  std::span<const uint8_t> bytes() const noexcept {
    return raw_.data == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(raw_.data, raw_.len);
  }
  // The bytes as they are, not checked for UTF-8. A text argument of an
  // export is taken with TextArg (ffi/codec.h), which mends invalid UTF-8.
  std::string_view text() const noexcept {
    return raw_.data == nullptr ? std::string_view()
                                : std::string_view(reinterpret_cast<const char*>(raw_.data), raw_.len);
  }
  const ByteBuffer& raw() const noexcept { return raw_; }

  // Hands the buffer over; this object is empty afterwards.
  ByteBuffer Release() noexcept {
    ByteBuffer out = raw_;
    raw_ = {0, 0, nullptr};
    return out;
  }

 private:
  ByteBuffer raw_;
};

}  // namespace vesk::ffi
