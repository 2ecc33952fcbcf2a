// What the pass reads from and writes to: the file layer implements these
// over real files, the tests over memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace xormend {

using Bytes = std::span<const unsigned char>;

// The most zeros that zeros() hands out at a time.
inline constexpr std::size_t most_zeros = std::size_t{1} << 20;
// count zeros (at most most_zeros) that stand for bytes known to be zeros:
// never written, so that their pages stay the system's page of zeros.
Bytes zeros(std::size_t count);

// The bytes of an input in order, handed out in place (mapped or buffered).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to max bytes from the current position on: fewer at the edge of a
  // window, none at the end of the input or after a failure.
  virtual Bytes peek(std::size_t max) = 0;
  // Moves the position on by count bytes, at most what peek handed out.
  virtual void advance(std::size_t count) = 0;
  // True once a read has failed (not the end of the input).
  virtual bool failed() const = 0;
  // True when address lies in bytes this source handed out (a mapped page
  // that could not be read tells which input it belonged to).
  virtual bool holds(const void* address) const = 0;
  // How long the bytes of the last peek stay in place: through every later
  // peek at a position less than this many bytes past their end. 0: only
  // until the next peek. A pass that reads ahead on several threads needs
  // bytes that last.
  virtual std::size_t kept_behind() const { return 0; }
  // Where byte lies in the bytes of the last peek, and any thread may read
  // them itself by position (read_at) rather than where they lie: its
  // offset in the input; -1 where they can only be read in place (the zeros
  // of a hole, a buffer). Bytes that are only read by position are never
  // touched where they lie, so that they cost nothing to map or to unmap.
  virtual std::int64_t position_of(const unsigned char* byte) const {
    (void)byte;
    return -1;
  }
  // Reads count bytes at offset at, from any thread at the same time as
  // any other call; false where they could not all be read (a read failed,
  // or the file is shorter now).
  virtual bool read_at(std::int64_t at, unsigned char* bytes, std::size_t count) const {
    (void)at;
    (void)bytes;
    (void)count;
    return false;
  }
  // Where the last peek handed out the zeros of a hole: the bytes of hole
  // from the current position on, as the input found them when the
  // position reached the hole (often far more than the peek handed out);
  // 0 where it handed out data. A hole is never read, and may be passed
  // over whole.
  virtual std::int64_t hole_ahead() const { return 0; }
  // Whether the source can hand out its data for reading by position only
  // (a source that reads into a buffer of its own keeps no bytes in place
  // for long); and the switch to doing so, after which peek hands out
  // stand-ins for the data, never to be read where they lie, and
  // position_of tells where each byte is to be read. Holes stay as they
  // are.
  virtual bool can_hand_out_positions() const { return false; }
  virtual void hand_out_positions() {}
  // False where reads by position from several threads at once wait for
  // each other (one handle on Windows): they are then made one at a time,
  // and only the work on the bytes is spread over threads.
  virtual bool parallel_reads() const { return true; }
};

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
  // The most bytes of one block that a record covers.
  static constexpr std::size_t most_bytes = std::size_t{256} << 10;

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
  void look_at_output(std::int64_t offset, Bytes bytes);

  std::int64_t offset() const { return offset_; }
  std::size_t count() const { return count_; }
  // The number of units that a block of count bytes from offset touches.
  static std::size_t units_of(std::int64_t offset, std::size_t count);
  // Whether every byte of the block from `from` to `to` (offsets of the
  // output) was zero: of the first input, of the output.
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

// Where the output goes, in order from its start.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends bytes; false when they could not all be written.
  virtual bool write(Bytes bytes) = 0;
  // As write, for the bytes of a block that the pass made, with what it
  // found of them (record: their offset, count and zeros). A sink decides
  // what it leaves as holes, or takes from elsewhere, from the record alone.
  virtual bool write_made(Bytes bytes, const ZeroRecord& record) {
    (void)record;
    return write(bytes);
  }
  // The output's offset of the next byte appended, to which the pass's
  // records align.
  virtual std::int64_t offset() const { return 0; }
  // Appends count zeros made where both inputs are holes (the first
  // input's bytes zeros too): a sink that can leave a hole need write
  // nothing.
  virtual bool write_zeros(std::int64_t count);
};

}  // namespace xormend
