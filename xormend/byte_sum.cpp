#include "byte_sum.h"

#include <algorithm>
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

bool all_zero(__m128i bytes) { return _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) == 0xFFFF; }

#endif

// The bytes from at on to the end of the unit that holds the block's byte at.
std::size_t unit_left(const ZeroRecord& zeros, std::size_t at) {
  return ZeroRecord::unit -
         static_cast<std::size_t>((zeros.offset() + static_cast<std::int64_t>(at)) % ZeroRecord::unit);
}

// The bytes of at most one unit, word by word: 64 words fit in the lanes.
void combine_unit(const unsigned char* first, const unsigned char* second, unsigned char* out, std::size_t count,
                  BlockSums& sums, bool& first_zero, bool& output_zero) {
  static_assert(ZeroRecord::unit / 8 <= words_per_fold);
  std::uint64_t lanes_first = 0, lanes_second = 0, lanes_output = 0, any_first = 0, any_output = 0;
  std::size_t at = 0;
  for (; count - at >= 8; at += 8) {
    std::uint64_t a = load(first + at), b = load(second + at), c = a ^ b;
    std::memcpy(out + at, &c, sizeof c);
    lanes_first += lanes_of(a);
    lanes_second += lanes_of(b);
    lanes_output += lanes_of(c);
    any_first |= a;
    any_output |= c;
  }
  sums.first += fold_lanes(lanes_first);
  sums.second += fold_lanes(lanes_second);
  sums.output += fold_lanes(lanes_output);
  for (; at < count; ++at) {
    unsigned char a = first[at], b = second[at], c = static_cast<unsigned char>(a ^ b);
    out[at] = c;
    sums.first += a;
    sums.second += b;
    sums.output += c;
    any_first |= a;
    any_output |= c;
  }
  first_zero = any_first == 0;
  output_zero = any_output == 0;
}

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
                            std::size_t count, BlockSums& sums, ZeroRecord& zeros) {
  std::size_t at = 0;
  for (std::size_t index = 0; at < count; ++index) {
    std::size_t n = std::min(unit_left(zeros, at), count - at);
    bool first_zero = false, output_zero = false;
    combine_unit(first + at, second + at, out + at, n, sums, first_zero, output_zero);
    zeros.note(index, first_zero, output_zero);
    at += n;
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

// A unit at a time, 16 bytes at a time; the few bytes left of a unit that
// does not end on 16 bytes of the block go the portable way.
void combine_block(const unsigned char* first, const unsigned char* second, unsigned char* out, std::size_t count,
                   BlockSums& sums, ZeroRecord& zeros) {
  const __m128i none = _mm_setzero_si128();
  __m128i acc_first = none, acc_second = none, acc_output = none;
  std::size_t at = 0;
  for (std::size_t index = 0; at < count; ++index) {
    std::size_t end = at + std::min(unit_left(zeros, at), count - at);
    __m128i any_first = none, any_output = none;
    for (; end - at >= 16; at += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + at));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + at));
      __m128i c = _mm_xor_si128(a, b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), c);
      acc_first = add_bytes(acc_first, a);
      acc_second = add_bytes(acc_second, b);
      acc_output = add_bytes(acc_output, c);
      any_first = _mm_or_si128(any_first, a);
      any_output = _mm_or_si128(any_output, c);
    }
    bool first_zero = all_zero(any_first), output_zero = all_zero(any_output);
    if (at < end) {
      bool rest_first = false, rest_output = false;
      combine_unit(first + at, second + at, out + at, end - at, sums, rest_first, rest_output);
      first_zero = first_zero && rest_first;
      output_zero = output_zero && rest_output;
      at = end;
    }
    zeros.note(index, first_zero, output_zero);
  }
  sums.first += total(acc_first);
  sums.second += total(acc_second);
  sums.output += total(acc_output);
}

#else

std::uint32_t byte_sum(const unsigned char* bytes, std::size_t count, std::uint32_t sum) {
  return byte_sum_portable(bytes, count, sum);
}

void combine_block(const unsigned char* first, const unsigned char* second, unsigned char* out, std::size_t count,
                   BlockSums& sums, ZeroRecord& zeros) {
  combine_block_portable(first, second, out, count, sums, zeros);
}

#endif

}  // namespace xormend
