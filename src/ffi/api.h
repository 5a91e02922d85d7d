// The C interface of libvesk_py.so: the records that cross by value and the
// generic exported functions (buffers, futures, contract, logger set-up).
// Every name declared extern "C" here is listed in exports.map; nothing else
// leaves the shared library. The functions are noexcept: an exception that
// escaped one would end the process instead of unwinding into the host.
#pragma once

#include <cstddef>
#include <cstdint>

#define VESK_EXPORT __attribute__((visibility("default")))

extern "C" {

// A run of bytes that crosses the boundary by value. The library's allocator
// owns the memory; capacity 0 means no memory (data is null or the
// placeholder address 1).
struct ByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
};

// Bytes that the host lends for the duration of one call.
struct HostBytes {
  int32_t len;
  const uint8_t* data;
};

// Outcome of one call: 0 success, 1 declared error, 2 unexpected failure
// (error_buf holds a UTF-8 message), 3 cancelled.
struct CallStatus {
  int8_t code;
  ByteBuffer error_buf;
};

// The host's continuation for a future: (callback data, poll code).
typedef void (*FutureCallback)(uint64_t data, int8_t poll_code);

static_assert(sizeof(ByteBuffer) == 24);
static_assert(offsetof(ByteBuffer, capacity) == 0);
static_assert(offsetof(ByteBuffer, len) == 8);
static_assert(offsetof(ByteBuffer, data) == 16);
static_assert(sizeof(HostBytes) == 16);
static_assert(offsetof(HostBytes, len) == 0);
static_assert(offsetof(HostBytes, data) == 8);
static_assert(sizeof(CallStatus) == 32);
static_assert(offsetof(CallStatus, code) == 0);
static_assert(offsetof(CallStatus, error_buf) == 8);

// Buffers.
VESK_EXPORT ByteBuffer ffi_vesk_py_buffer_alloc(uint64_t size, CallStatus* status) noexcept;
VESK_EXPORT ByteBuffer ffi_vesk_py_buffer_from_bytes(HostBytes bytes, CallStatus* status) noexcept;
VESK_EXPORT void ffi_vesk_py_buffer_free(ByteBuffer buffer, CallStatus* status) noexcept;
VESK_EXPORT ByteBuffer ffi_vesk_py_buffer_reserve(ByteBuffer buffer, uint64_t additional,
                                                  CallStatus* status) noexcept;

// Futures: poll, cancel, complete and free for each of the twelve result types.
#define VESK_FUTURE_FAMILY(suffix, type)                                                   \
  VESK_EXPORT void ffi_vesk_py_future_poll_##suffix(uint64_t handle, FutureCallback callback, \
                                                    uint64_t callback_data) noexcept;      \
  VESK_EXPORT void ffi_vesk_py_future_cancel_##suffix(uint64_t handle) noexcept;           \
  VESK_EXPORT type ffi_vesk_py_future_complete_##suffix(uint64_t handle, CallStatus* status) noexcept; \
  VESK_EXPORT void ffi_vesk_py_future_free_##suffix(uint64_t handle) noexcept;
VESK_FUTURE_FAMILY(f32, float)
VESK_FUTURE_FAMILY(f64, double)
VESK_FUTURE_FAMILY(i8, int8_t)
VESK_FUTURE_FAMILY(i16, int16_t)
VESK_FUTURE_FAMILY(i32, int32_t)
VESK_FUTURE_FAMILY(i64, int64_t)
VESK_FUTURE_FAMILY(u8, uint8_t)
VESK_FUTURE_FAMILY(u16, uint16_t)
VESK_FUTURE_FAMILY(u32, uint32_t)
VESK_FUTURE_FAMILY(u64, uint64_t)
VESK_FUTURE_FAMILY(buffer, ByteBuffer)
VESK_FUTURE_FAMILY(void, void)
#undef VESK_FUTURE_FAMILY

// Contract: version, metadata records and per-function checksums.
VESK_EXPORT uint32_t ffi_vesk_py_contract_version(void) noexcept;
VESK_EXPORT extern const uint8_t META_NAMESPACE_VESK[14];
VESK_EXPORT extern const uint8_t META_INTERFACE_VESK[19];
#define VESK_CHECKSUM(stem, signature) VESK_EXPORT uint16_t vesk_py_checksum_##stem(void) noexcept;
#include "ffi/checksums.inc"
#undef VESK_CHECKSUM

// Logger set-up.
VESK_EXPORT void vesk_py_fn_func_init_logger(ByteBuffer filter, CallStatus* status) noexcept;

}  // extern "C"
