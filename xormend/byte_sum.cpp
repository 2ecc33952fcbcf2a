#include "byte_sum.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xormend {
namespace {

#if defined(__SSE2__)

// psadbw against zero sums eight bytes into each 64-bit half of a register;
// four registers keep four chains of additions independent.
std::uint32_t sum_wide(const unsigned char*& bytes, std::size_t& count, std::uint32_t sum) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc[4] = {zero, zero, zero, zero};
  for (; count >= 64; bytes += 64, count -= 64) {
    for (int i = 0; i < 4; ++i) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
      acc[i] = _mm_add_epi64(acc[i], _mm_sad_epu8(chunk, zero));
    }
  }
  __m128i total = _mm_add_epi64(_mm_add_epi64(acc[0], acc[1]), _mm_add_epi64(acc[2], acc[3]));
  std::uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), total);
  return sum + static_cast<std::uint32_t>(halves[0] + halves[1]);
}

#else

constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
constexpr std::uint64_t kLowHalves = 0x0000FFFF0000FFFFull;

// Each eight-byte word adds at most 2 * 255 to each of four 16-bit lanes, so
// 128 words fit before a lane could overflow 65535.
constexpr std::size_t kWordsPerFold = 128;

std::uint32_t fold_lanes(std::uint64_t lanes) {
  std::uint64_t pairs = (lanes & kLowHalves) + ((lanes >> 16) & kLowHalves);
  return static_cast<std::uint32_t>(pairs) + static_cast<std::uint32_t>(pairs >> 32);
}

// Eight bytes at a time in 16-bit lanes.
std::uint32_t sum_wide(const unsigned char*& bytes, std::size_t& count, std::uint32_t sum) {
  while (count >= 8) {
    std::size_t nwords = count / 8 < kWordsPerFold ? count / 8 : kWordsPerFold;
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < nwords; ++i) {
      std::uint64_t word;
      std::memcpy(&word, bytes + 8 * i, sizeof word);
      lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
    }
    sum += fold_lanes(lanes);
    bytes += 8 * nwords;
    count -= 8 * nwords;
  }
  return sum;
}

#endif

}  // namespace

// The sum does not depend on the order of the bytes, so they are added in
// wide partial sums, and the last few one by one.
std::uint32_t byte_sum(const unsigned char* bytes, std::size_t count, std::uint32_t sum) {
  sum = sum_wide(bytes, count, sum);
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

}  // namespace xormend
