#include "byte_sum.h"

#include <cstring>

namespace xormend {
namespace {

constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
constexpr std::uint64_t kLowHalves = 0x0000FFFF0000FFFFull;

// Each eight-byte word adds at most 2 * 255 to each of four 16-bit lanes, so
// 128 words fit before a lane could overflow 65535.
constexpr std::size_t kWordsPerFold = 128;

std::uint64_t load_word(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Sum of the four 16-bit lanes.
std::uint32_t fold_lanes(std::uint64_t lanes) {
  std::uint64_t pairs = (lanes & kLowHalves) + ((lanes >> 16) & kLowHalves);
  return static_cast<std::uint32_t>(pairs) + static_cast<std::uint32_t>(pairs >> 32);
}

}  // namespace

// Works on eight bytes at a time in 16-bit lanes (the sum does not depend on
// the order of the bytes), with the tail byte by byte.
std::uint32_t byte_sum(const unsigned char* bytes, std::size_t count, std::uint32_t sum) {
  while (count >= 8) {
    std::size_t nwords = count / 8 < kWordsPerFold ? count / 8 : kWordsPerFold;
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < nwords; ++i) {
      std::uint64_t word = load_word(bytes + 8 * i);
      lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
    }
    sum += fold_lanes(lanes);
    bytes += 8 * nwords;
    count -= 8 * nwords;
  }
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

}  // namespace xormend
