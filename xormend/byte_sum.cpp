#include "byte_sum.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xormend {
namespace {

constexpr std::uint64_t even_bytes = 0x00FF00FF00FF00FFull;
constexpr std::uint64_t low_halves = 0x0000FFFF0000FFFFull;

// Each eight-byte word adds at most 2 * 255 to each of four 16-bit lanes, so
// 128 words fit before a lane could overflow 65535.
constexpr std::size_t words_per_fold = 128;

std::uint64_t fold_lanes(std::uint64_t lanes) {
  std::uint64_t pairs = (lanes & low_halves) + ((lanes >> 16) & low_halves);
  return (pairs & 0xFFFFFFFFu) + (pairs >> 32);
}

std::uint64_t lanes_of(std::uint64_t word) { return (word & even_bytes) + ((word >> 8) & even_bytes); }

std::uint64_t load(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

#if defined(__SSE2__)

// psadbw against zero sums eight bytes into each 64-bit half of a register.
__m128i add_bytes(__m128i acc, __m128i bytes) { return _mm_add_epi64(acc, _mm_sad_epu8(bytes, _mm_setzero_si128())); }

std::uint64_t total(__m128i acc) {
  std::uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), acc);
  return halves[0] + halves[1];
}

#endif

}  // namespace

std::uint32_t byte_sum_portable(const unsigned char* bytes, std::size_t count, std::uint32_t sum) {
  while (count >= 8) {
    std::size_t nwords = count / 8 < words_per_fold ? count / 8 : words_per_fold;
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < nwords; ++i) lanes += lanes_of(load(bytes + 8 * i));
    sum += static_cast<std::uint32_t>(fold_lanes(lanes));
    bytes += 8 * nwords;
    count -= 8 * nwords;
  }
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

void combine_block_portable(const unsigned char* first, const unsigned char* second, unsigned char* out,
                            std::size_t count, BlockSums& sums) {
  std::size_t at = 0;
  while (count - at >= 8) {
    std::size_t nwords = (count - at) / 8 < words_per_fold ? (count - at) / 8 : words_per_fold;
    std::uint64_t lanes_first = 0, lanes_second = 0, lanes_output = 0;
    for (std::size_t i = 0; i < nwords; ++i, at += 8) {
      std::uint64_t a = load(first + at), b = load(second + at), c = a ^ b;
      std::memcpy(out + at, &c, sizeof c);
      lanes_first += lanes_of(a);
      lanes_second += lanes_of(b);
      lanes_output += lanes_of(c);
    }
    sums.first += fold_lanes(lanes_first);
    sums.second += fold_lanes(lanes_second);
    sums.output += fold_lanes(lanes_output);
  }
  for (; at < count; ++at) {
    unsigned char a = first[at], b = second[at];
    out[at] = static_cast<unsigned char>(a ^ b);
    sums.first += a;
    sums.second += b;
    sums.output += static_cast<unsigned char>(a ^ b);
  }
}

#if defined(__SSE2__)

std::uint32_t byte_sum(const unsigned char* bytes, std::size_t count, std::uint32_t sum) {
  __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  std::size_t at = 0;
  for (; count - at >= 64; at += 64) {
    for (int i = 0; i < 4; ++i) {
      acc[i] = add_bytes(acc[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + 16 * i)));
    }
  }
  sum += static_cast<std::uint32_t>(total(acc[0]) + total(acc[1]) + total(acc[2]) + total(acc[3]));
  return byte_sum_portable(bytes + at, count - at, sum);
}

void combine_block(const unsigned char* first, const unsigned char* second, unsigned char* out, std::size_t count,
                   BlockSums& sums) {
  __m128i acc_first = _mm_setzero_si128(), acc_second = _mm_setzero_si128(), acc_output = _mm_setzero_si128();
  std::size_t at = 0;
  for (; count - at >= 16; at += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + at));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + at));
    __m128i c = _mm_xor_si128(a, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), c);
    acc_first = add_bytes(acc_first, a);
    acc_second = add_bytes(acc_second, b);
    acc_output = add_bytes(acc_output, c);
  }
  sums.first += total(acc_first);
  sums.second += total(acc_second);
  sums.output += total(acc_output);
  combine_block_portable(first + at, second + at, out + at, count - at, sums);
}

#else

std::uint32_t byte_sum(const unsigned char* bytes, std::size_t count, std::uint32_t sum) {
  return byte_sum_portable(bytes, count, sum);
}

void combine_block(const unsigned char* first, const unsigned char* second, unsigned char* out, std::size_t count,
                   BlockSums& sums) {
  combine_block_portable(first, second, out, count, sums);
}

#endif

}  // namespace xormend
