// What the pass reads from and writes to: the file layer implements these
// over real files, the tests over memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zero_record.h"

namespace xormend {

using Bytes = std::span<const unsigned char>;

// Pages that a source no longer keeps in place (a window of a mapped
// file), left for another thread to give back to the system; none where
// give_back is null.
struct PagesToGiveBack {
  void (*give_back)(void* start, std::size_t length) = nullptr;
  void* start = nullptr;
  std::size_t length = 0;
};

// The zeros of a hole go a MiB at a time, everywhere: the most that zeros()
// hands out at once, and the chunks of a run of zeros that a sink writes
// as made bytes (ByteSink::write_zeros), each with one record. How the new
// file's writes are cut where its bytes come from a hole is its output's
// (fs/output.h).
inline constexpr std::size_t most_zeros = std::size_t{1} << 20;
static_assert(most_zeros == ZeroRecord::most_bytes, "a record covers a chunk of zeros");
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
  // From now on, pages that the source no longer keeps in place are left
  // for the caller to give back, one stretch at a time: each is handed out
  // by the next call of pages_to_give_back, after the peek that left it
  // (where that call does not come before the next such peek, the source
  // gives the stretch back itself). Giving them back costs the system about
  // as much as mapping them, and one thread that reads for several would
  // spend its time on it. A source gives back whatever is left when it is
  // destroyed.
  virtual void leave_giving_back() {}
  virtual PagesToGiveBack pages_to_give_back() { return {}; }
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
