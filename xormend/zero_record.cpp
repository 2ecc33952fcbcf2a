// The record of zeros: its units, noted and asked.
#include "zero_record.h"

#include <algorithm>

namespace xormend {
namespace {

constexpr auto unit_of(std::int64_t offset) { return offset / static_cast<std::int64_t>(ZeroRecord::unit); }

}  // namespace

std::size_t ZeroRecord::units_of(std::int64_t offset, std::size_t count) {
  if (count == 0) return 0;
  return static_cast<std::size_t>(unit_of(offset + static_cast<std::int64_t>(count) - 1) - unit_of(offset) + 1);
}

void ZeroRecord::start(std::int64_t offset, std::size_t count) {
  offset_ = offset;
  count_ = count;
  std::size_t used = (units_of(offset, count) + 63) / 64;
  std::fill(first_, first_ + used, 0);
  std::fill(output_, output_ + used, 0);
}

void ZeroRecord::note_all_zero() {
  std::size_t units = units_of(offset_, count_);
  for (std::size_t index = 0; index < units; ++index) note(index, true, true);
}

void ZeroRecord::look_at_output(std::int64_t offset, std::span<const unsigned char> bytes) {
  start(offset, bytes.size());
  std::size_t at = 0;
  for (std::size_t index = 0; at < bytes.size(); ++index) {
    std::size_t to_edge = unit - static_cast<std::size_t>((offset + static_cast<std::int64_t>(at)) % unit);
    std::size_t n = std::min(to_edge, bytes.size() - at);
    note(index, false, std::all_of(bytes.begin() + at, bytes.begin() + at + n, [](unsigned char b) { return b == 0; }));
    at += n;
  }
}

// Whole words of bits at a time: a file system's block is a few units, a
// hole of the pass's block all of them.
bool ZeroRecord::all_noted(const std::uint64_t* bits, std::int64_t from, std::int64_t to) const {
  if (from >= to) return true;
  auto first = static_cast<std::size_t>(unit_of(from) - unit_of(offset_));
  auto last = static_cast<std::size_t>(unit_of(to - 1) - unit_of(offset_));
  for (std::size_t word = first / 64; word <= last / 64; ++word) {
    std::uint64_t mask = ~std::uint64_t{0};
    if (word == first / 64) mask &= ~std::uint64_t{0} << (first % 64);
    if (word == last / 64) mask &= ~std::uint64_t{0} >> (63 - last % 64);
    if ((bits[word] & mask) != mask) return false;
  }
  return true;
}

}  // namespace xormend
