// The word and vector steps that the byte sum and the combining loop share:
// bytes added in 16-bit lanes of a 64-bit word, folded before a lane could
// overflow; with SSE2, bytes added eight at a time into each half of a
// register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xormend::byte_lanes {

inline constexpr std::uint64_t even_bytes = 0x00FF00FF00FF00FFull;
inline constexpr std::uint64_t low_halves = 0x0000FFFF0000FFFFull;

// Each eight-byte word adds at most 2 * 255 to each of four 16-bit lanes, so
// 128 words fit before a lane could overflow 65535.
inline constexpr std::size_t words_per_fold = 128;

inline std::uint64_t fold_lanes(std::uint64_t lanes) {
  std::uint64_t pairs = (lanes & low_halves) + ((lanes >> 16) & low_halves);
  return (pairs & 0xFFFFFFFFu) + (pairs >> 32);
}

inline std::uint64_t lanes_of(std::uint64_t word) { return (word & even_bytes) + ((word >> 8) & even_bytes); }

inline std::uint64_t load(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

#if defined(__SSE2__)

// psadbw against zero sums eight bytes into each 64-bit half of a register.
inline __m128i add_bytes(__m128i acc, __m128i bytes) {
  return _mm_add_epi64(acc, _mm_sad_epu8(bytes, _mm_setzero_si128()));
}

inline std::uint64_t total(__m128i acc) {
  std::uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), acc);
  return halves[0] + halves[1];
}

inline bool all_zero(__m128i bytes) { return _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) == 0xFFFF; }

#endif

}  // namespace xormend::byte_lanes
