// The generic exported functions: buffers, futures, contract, logger set-up.
// Each is a thin shell over the library's own code; synchronous ones run in
// the guarded call, so no exception crosses into the host.
#include "ffi/api.h"

#include <fmt/format.h>

#include "ffi/buffer.h"
#include "ffi/contract.h"
#include "ffi/fatal.h"
#include "ffi/future.h"
#include "ffi/host_gate.h"
#include "ffi/live_counts.h"
#include "host/logger.h"

using vesk::ffi::CallFuture;
using vesk::ffi::GuardedCall;
using vesk::ffi::OwnedBuffer;

// ---- Buffers

ByteBuffer ffi_vesk_py_buffer_alloc(uint64_t size, CallStatus* status) noexcept {
  // AllocateBuffer throws FatalError for an oversized request or when memory runs out. The call
  // has to stay inside the lambda, because an exception leaving this noexcept function would end
  // the process.
  return GuardedCall(status, [&] { return vesk::ffi::AllocateBuffer(size); });
}

ByteBuffer ffi_vesk_py_buffer_from_bytes(HostBytes bytes, CallStatus* status) noexcept {
  // The host keeps its own bytes and gets a separate copy. The null test comes first, so a null
  // pointer with length 0 is a valid empty input, while a null pointer with any other length,
  // negative ones included, gets the null-pointer message. The sign test must precede the cast: a
  // length of -1 would become 2^64 - 1 as a size_t.
  return GuardedCall(status, [&] {
    if (bytes.data == nullptr) {
      if (bytes.len != 0) throw vesk::ffi::FatalError("lent bytes with a null data pointer had a non-zero length");
      return vesk::ffi::EmptyBuffer();
    }
    if (bytes.len < 0) {
      throw vesk::ffi::FatalError(
          "bytes length negative or overflowed: out of range integral type conversion attempted");
    }
    return vesk::ffi::CopyToBuffer(std::span(bytes.data, static_cast<size_t>(bytes.len)));
  });
}

void ffi_vesk_py_buffer_free(ByteBuffer buffer, CallStatus* status) noexcept {
  // The temporary OwnedBuffer frees the memory when the statement ends. If Checked() throws, the
  // destructor still runs but leaves the malformed buffer alone. Null and placeholder buffers pass
  // the checks and free nothing.
  GuardedCall(status, [&] { OwnedBuffer(buffer).Checked(); });
}

ByteBuffer ffi_vesk_py_buffer_reserve(ByteBuffer buffer, uint64_t additional, CallStatus* status) noexcept {
  // The argument is consumed, so the host must go on with the returned buffer only: growth may
  // have moved the block and left the old pointer dangling. After a failed growth the old buffer
  // is gone too, and freeing it again would be a double free.
  return GuardedCall(status, [&] { return vesk::ffi::ReserveBuffer(buffer, additional); });
}

// ---- Futures. Handle 0 never names a future; it is answered as an empty,
// cancelled call instead of being dereferenced.

#define VESK_FUTURE_FAMILY(suffix, type, cpp_type)                                                 \
  void ffi_vesk_py_future_poll_##suffix(uint64_t handle, FutureCallback callback, uint64_t data) { \
    if (handle == 0) return callback(data, static_cast<int8_t>(vesk::ffi::PollCode::kReady));      \
    CallFuture<cpp_type>::FromHandle(handle)->Poll(callback, data);                                \
  }                                                                                                \
  void ffi_vesk_py_future_cancel_##suffix(uint64_t handle) {                                       \
    if (handle != 0) CallFuture<cpp_type>::FromHandle(handle)->Cancel();                           \
  }                                                                                                \
  type ffi_vesk_py_future_complete_##suffix(uint64_t handle, CallStatus* status) {                 \
    if (handle == 0) {                                                                             \
      if (status != nullptr) *status = CallStatus{3, ByteBuffer{0, 0, nullptr}};                   \
      return vesk::ffi::FutureResult<cpp_type>::Default();                                         \
    }                                                                                              \
    return CallFuture<cpp_type>::FromHandle(handle)->Complete(status);                             \
  }                                                                                                \
  void ffi_vesk_py_future_free_##suffix(uint64_t handle) {                                         \
    if (handle != 0) CallFuture<cpp_type>::FromHandle(handle)->Free();                             \
  }

// Each row defines poll, cancel, complete and free for one result type, and the suffix alone
// selects the CallFuture type a handle is turned into, so the host must use one suffix for the
// whole life of a handle. The second argument is the C return type and the third the type used
// inside; they differ for buffer, where OwnedBuffer is held and a plain ByteBuffer crosses, and
// for void, where Unit stands in and Complete and Default must themselves return void. For handle
// 0, poll calls back at once and cancel and free do nothing.
VESK_FUTURE_FAMILY(f32, float, float)
VESK_FUTURE_FAMILY(f64, double, double)
VESK_FUTURE_FAMILY(i8, int8_t, int8_t)
VESK_FUTURE_FAMILY(i16, int16_t, int16_t)
VESK_FUTURE_FAMILY(i32, int32_t, int32_t)
VESK_FUTURE_FAMILY(i64, int64_t, int64_t)
VESK_FUTURE_FAMILY(u8, uint8_t, uint8_t)
VESK_FUTURE_FAMILY(u16, uint16_t, uint16_t)
VESK_FUTURE_FAMILY(u32, uint32_t, uint32_t)
VESK_FUTURE_FAMILY(u64, uint64_t, uint64_t)
VESK_FUTURE_FAMILY(buffer, ByteBuffer, OwnedBuffer)
VESK_FUTURE_FAMILY(void, void, vesk::ffi::Unit)
#undef VESK_FUTURE_FAMILY

// ---- Contract

uint32_t ffi_vesk_py_contract_version(void) noexcept { return vesk::ffi::kContractVersion; }

// Either pointer may be null to skip that count. The two relaxed loads are independent, so while
// other threads work the numbers need not belong to the same instant. Zero-capacity buffers are
// not in the buffer count.
void ffi_vesk_py_live_counts(int64_t* buffers, int64_t* futures) noexcept {
  if (buffers != nullptr) *buffers = vesk::ffi::g_live_buffers.load(std::memory_order_relaxed);
  if (futures != nullptr) *futures = vesk::ffi::g_live_futures.load(std::memory_order_relaxed);
}

// There is no CallStatus to report through, and an exception leaving this function would end the
// process.
void ffi_vesk_py_set_host_gate(int (*host_stopped)(void)) noexcept {
  vesk::ffi::SetHostGate(host_stopped);
}

// Kind byte 6 (namespace), then module "vesk_py" and namespace "vesk", each
// with a one-byte length.
const uint8_t META_NAMESPACE_VESK[14] = {6, 7, 'v', 'e', 's', 'k', '_', 'p', 'y', 4, 'v', 'e', 's', 'k'};
// Kind byte 8 (interface definition), then module, namespace and the stem
// of the interface-definition file.
const uint8_t META_INTERFACE_VESK[19] = {8,   7,   'v', 'e', 's', 'k', '_', 'p', 'y', 4,
                                         'v', 'e', 's', 'k', 4,   'v', 'e', 's', 'k'};

// The constexpr variable forces the checksum to be computed while compiling, from the stem's text
// and its signature, so a call merely returns a constant.
#define VESK_CHECKSUM(stem, signature)                                                     \
  uint16_t vesk_py_checksum_##stem(void) noexcept {                                                 \
    static constexpr uint16_t kValue = vesk::ffi::SignatureChecksum(#stem, signature);     \
    return kValue;                                                                         \
  }
#include "ffi/checksums.inc"
#undef VESK_CHECKSUM

// ---- Logger

void vesk_py_fn_func_init_logger(ByteBuffer filter, CallStatus* status) noexcept {
  // `owned` must outlive the InitLogger call, since text() is a view into its memory. Its
  // destructor releases the filter on return and on a throw alike.
  GuardedCall(status, [&] {
    OwnedBuffer owned(filter);
    vesk::host::InitLogger(owned.Checked().text());
  });
}
