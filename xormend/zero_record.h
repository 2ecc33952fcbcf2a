// The record of zeros that the pass hands its output with each block: the
// one look at the inputs' bytes that every decision about the output's
// bytes (holes, blocks shared with the old file) is made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace xormend {

// What the pass found of a block as it made it, from the one look at its
// inputs that every decision about the output's bytes is made from (a
// second look at a mapped input could see other bytes, or fault): for each
// unit of the output's offsets (`unit` bytes, aligned to the output's start)
// that the block touches, whether the block's bytes of the first input there
// were all zeros, and whether its bytes of the output were. A unit that the
// block touches only in part tells of that part.
class ZeroRecord {
 public:
  static constexpr std::size_t unit = 512;
  // The most bytes of one block that a record covers: a chunk of the zeros
  // of a hole (most_zeros, byte_io.h), which is longer than a block of
  // file data.
  static constexpr std::size_t most_bytes = std::size_t{1} << 20;

  // A record of count bytes (at most most_bytes) from offset on, with no
  // unit known to be zeros yet.
  void start(std::int64_t offset, std::size_t count);
  // The units, in order from the first, that the combine finds zero.
  void note(std::size_t index, bool first_zero, bool output_zero) {
    std::uint64_t bit = std::uint64_t{1} << (index % 64);
    if (first_zero) first_[index / 64] |= bit;
    if (output_zero) output_[index / 64] |= bit;
  }
  // Every unit zero in both (bytes known to be zeros without a look).
  void note_all_zero();
  // A record of bytes that the caller holds itself: the output's units
  // looked at there; the first input's unknown (none zero).
  void look_at_output(std::int64_t offset, std::span<const unsigned char> bytes);

  std::int64_t offset() const { return offset_; }
  std::size_t count() const { return count_; }
  // The number of units that a block of count bytes from offset touches.
  static std::size_t units_of(std::int64_t offset, std::size_t count);
  // Whether every byte of the block from `from` to `to` (offsets of the
  // output) was zero: of the first input, of the output. To the sharing
  // rule (share_plan.h) first_zero is the one that matters: in apply mode
  // the first input is the XOR data, and where they are zero the new file's
  // bytes are the old file's, so its blocks there may be taken from the old
  // file rather than written (output_zero then tells a block of zeros, left
  // as a hole).
  bool first_zero(std::int64_t from, std::int64_t to) const { return all_noted(first_, from, to); }
  bool output_zero(std::int64_t from, std::int64_t to) const { return all_noted(output_, from, to); }

 private:
  static constexpr std::size_t most_units = most_bytes / unit + 1;
  static constexpr std::size_t words = (most_units + 63) / 64;
  bool all_noted(const std::uint64_t* bits, std::int64_t from, std::int64_t to) const;

  std::int64_t offset_ = 0;
  std::size_t count_ = 0;
  std::uint64_t first_[words] = {};
  std::uint64_t output_[words] = {};
};

}  // namespace xormend
