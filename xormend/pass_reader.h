// The reader of the pass: it reads on over the two inputs in their order
// and makes each next block of work from them (a block to combine or to
// sum, a run of holes, what a peek told). It peeks an input only when asked
// for the next block: before that, the pass (pass.cpp) takes the blocks in
// flight whose bytes that peek could take away (make_room), so the reader
// never calls back into the pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_ring.h"
#include "block_work.h"
#include "byte_io.h"

namespace xormend {

class PassReader {
 public:
  // second may be null. output_offset: where the output's first byte of the
  // pass lands (the records align to it). keep_summing: after the second
  // input fails, the first is still read for its sum.
  PassReader(ByteSource& first, ByteSource* second, std::int64_t output_offset, bool keep_summing);

  // Whether the next block would peek the first input (of_first) or the
  // second; and whether bytes that a block uses in place (from) are in the
  // way of that peek, which could take them away.
  bool will_peek(bool of_first) const;
  bool in_the_way(const Origin& from, bool of_first) const {
    return from.in_place && !still_kept(of_first ? first_position_ : second_position_, from.end, from.kept);
  }
  // Makes the next block in work; false where there is none, the reading
  // being over.
  bool next(BlockWork& work);
  // True once nothing more is to be read.
  bool over() const { return read_over_; }
  // The second input failed: none of it is read any more.
  void stop_second();
  // The bytes of file data handed out so far.
  std::int64_t passed() const { return passed_; }
  // Where the inputs are hashed (input_hashes.h), no block crosses a
  // multiple of pass_block: its cuts inside a unit of the hashes are then
  // only where the inputs' ends and holes put them, the same in every pass
  // over the same bytes.
  void cut_for_hashes() { cut_for_hashes_ = true; }

  // For threads that work on blocks while up to ahead bytes of each input
  // are in flight: whether the inputs can serve them (they keep their bytes
  // in place that long, or can hand them out to be read by position); and
  // the switch to them, which tells whether the inputs' reads by position
  // are to be made one at a time.
  bool can_work_ahead(std::size_t ahead) const;
  bool work_ahead(std::size_t ahead);
  ByteSource& first() const { return first_; }
  ByteSource* second() const { return second_; }

 private:
  // What is left of the last piece of an input: bytes in place, bytes that
  // the threads read by position from at on, or a hole, which is never
  // read.
  struct Piece {
    Bytes bytes;
    std::int64_t at = -1;
    std::int64_t count = 0;
    bool hole = false;
    bool empty() const { return count == 0; }
    bool by_position() const { return at >= 0; }
    void skip(std::int64_t n);
  };

  bool second_readable() const { return second_ != nullptr && !second_over_; }
  void next_piece(ByteSource& source, bool by_position, Piece& piece) const;
  bool next_combine(BlockWork& work);
  bool next_holes(BlockWork& work);
  bool next_sum(BlockWork& work);
  void take_second(BlockWork& work, std::size_t count);
  static const unsigned char* hand_over(const Piece& piece, unsigned char* buffer, std::int64_t end, std::size_t kept,
                                        Origin& origin);

  ByteSource& first_;
  ByteSource* second_;
  std::int64_t output_offset_;
  bool keep_summing_;
  // The inputs whose data are handed out to be read by position (they keep
  // no bytes in place long enough for the threads).
  bool first_by_position_ = false, second_by_position_ = false;
  Piece first_piece_, second_piece_;
  std::size_t first_kept_ = 0, second_kept_ = 0;
  std::int64_t first_position_ = 0, second_position_ = 0, passed_ = 0;
  bool first_over_ = false, second_over_ = false, read_over_ = false;
  bool cut_for_hashes_ = false;
  std::size_t cut(std::int64_t position, std::size_t count) const;
};

}  // namespace xormend
