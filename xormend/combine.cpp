// The combining loop: one block of the first input by exclusive-or with the
// second, its three byte sums and its record of zeros in one pass over
// memory, a unit of the record at a time.
#include "combine.h"

#include <algorithm>

#include "byte_lanes.h"

namespace xormend {
namespace {

using namespace byte_lanes;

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

void combine_block(const unsigned char* first, const unsigned char* second, unsigned char* out, std::size_t count,
                   BlockSums& sums, ZeroRecord& zeros) {
  combine_block_portable(first, second, out, count, sums, zeros);
}

#endif

}  // namespace xormend
