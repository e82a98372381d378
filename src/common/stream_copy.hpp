#pragma once
// Copies for items that one thread writes and another reads: written around
// the caches, the lines need not first be fetched back from the reader's core
// (whose cache holds them from the last time round) before each write.

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvx {

// `bytes` a multiple of 16, `dst` 16-byte aligned; `src` any.
inline void stream_copy(void* dst, const void* src, std::size_t bytes) {
#if defined(__SSE2__)
  auto* d = static_cast<__m128i*>(dst);
  const auto* s = static_cast<const __m128i*>(src);
  for (std::size_t i = 0; i < bytes / 16; ++i) _mm_stream_si128(d + i, _mm_loadu_si128(s + i));
#else
  std::memcpy(dst, src, bytes);
#endif
}

// Orders the streamed copies before what follows (the hand-over of the items).
inline void stream_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace tvx
