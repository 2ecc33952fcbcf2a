// The byte sum that the mend header's two sum fields hold: the plain 32-bit
// sum of byte values, over a word or a vector at a time, in lanes that
// cannot overflow before they are folded into the total.
#include "byte_sum.h"

#include "byte_lanes.h"

namespace xormend {

using namespace byte_lanes;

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

#else

std::uint32_t byte_sum(const unsigned char* bytes, std::size_t count, std::uint32_t sum) {
  return byte_sum_portable(bytes, count, sum);
}

#endif

}  // namespace xormend
