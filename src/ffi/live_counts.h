// Counts of the buffers and futures alive in the library. A host's tests
// read them (ffi_vesk_py_live_counts) before and after a test: once the
// workers have settled, both are back where they were unless the host or
// the library kept something it should have given back.
#pragma once

#include <atomic>
#include <cstdint>

namespace vesk::ffi {

// Buffers whose memory the library allocated and has not released.
inline std::atomic<int64_t> g_live_buffers{0};
// Futures not yet destroyed (the host's handle freed and every waker gone).
inline std::atomic<int64_t> g_live_futures{0};

inline void CountLive(std::atomic<int64_t>& count, int64_t change) noexcept {
  count.fetch_add(change, std::memory_order_relaxed);
}

}  // namespace vesk::ffi
