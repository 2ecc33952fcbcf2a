// The reader over the two inputs: their pieces, and the blocks made of them.
#include "pass_reader.h"

#include <algorithm>
#include <array>

#include "pass.h"

namespace xormend {
namespace {

struct FillBlock {
  std::array<unsigned char, pass_block> bytes;
  FillBlock() { bytes.fill(fill_byte); }
};
const FillBlock fill_block;

}  // namespace

void PassReader::Piece::skip(std::int64_t n) {
  if (by_position()) {
    at += n;
  } else if (!hole) {
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  count -= n;
}

PassReader::PassReader(ByteSource& first, ByteSource* second, std::int64_t output_offset, bool keep_summing)
    : first_(first), second_(second), output_offset_(output_offset), keep_summing_(keep_summing) {}

bool PassReader::will_peek(bool of_first) const {
  if (read_over_) return false;
  if (of_first) return !first_over_ && first_piece_.empty();
  return second_readable() && second_piece_.empty();
}

bool PassReader::next(BlockWork& work) {
  if (read_over_) return false;
  return first_over_ ? next_sum(work) : next_combine(work);
}

void PassReader::stop_second() {
  second_over_ = true;
  second_piece_ = {};
}

bool PassReader::can_work_ahead(std::size_t ahead) const {
  bool first_by_position = first_.kept_behind() < ahead;
  bool second_by_position = second_readable() && second_->kept_behind() < ahead;
  return (!first_by_position || first_.can_hand_out_positions()) &&
         (!second_by_position || second_->can_hand_out_positions());
}

bool PassReader::work_ahead(std::size_t ahead) {
  first_by_position_ = first_.kept_behind() < ahead;
  second_by_position_ = second_readable() && second_->kept_behind() < ahead;
  if (first_by_position_) first_.hand_out_positions();
  if (second_by_position_) second_->hand_out_positions();
  return !first_.parallel_reads() || (second_readable() && !second_->parallel_reads());
}

// The next piece of an input. The threads use its bytes where they lie, as
// one thread does, where the input keeps them in place long enough (a
// mapped window, a stream's window); they read them by position where it
// does not (an input read into a buffer of its own).
void PassReader::next_piece(ByteSource& source, bool by_position, Piece& piece) const {
  piece = {};
  piece.bytes = source.peek(SIZE_MAX);
  if (std::int64_t hole = piece.bytes.empty() ? 0 : source.hole_ahead(); hole > 0) {
    piece.hole = true;
    piece.count = hole;
    return;
  }
  piece.count = static_cast<std::int64_t>(piece.bytes.size());
  if (by_position && !piece.bytes.empty()) piece.at = source.position_of(piece.bytes.data());
}

// The next block of the first input with the second's bytes beside it
// (the fill bytes beyond its end), or what a peek told instead.
bool PassReader::next_combine(BlockWork& work) {
  if (first_piece_.empty()) {
    next_piece(first_, first_by_position_, first_piece_);
    first_kept_ = first_.kept_behind();
    if (first_.failed()) {
      work.step = Step::first_failed;
      read_over_ = true;
      return true;
    }
    if (first_piece_.empty()) {
      work.step = Step::first_ended;
      first_over_ = true;
      return true;
    }
  }
  if (second_readable() && second_piece_.empty()) {
    next_piece(*second_, second_by_position_, second_piece_);
    second_kept_ = second_->kept_behind();
    if (second_->failed()) {
      second_over_ = true;
      work.step = Step::second_failed;
      if (!keep_summing_) read_over_ = true;
      return true;
    }
    if (second_piece_.empty()) second_over_ = true;
  }
  bool filled = second_piece_.empty();
  if (first_piece_.hole && !filled && second_piece_.hole) return next_holes(work);
  auto count = static_cast<std::size_t>(std::min<std::int64_t>(
      first_piece_.count, filled ? pass_block : std::min<std::int64_t>(second_piece_.count, pass_block)));
  count = cut(first_position_, count);
  work.step = Step::combine;
  work.second = fill_block.bytes.data();
  work.count = count;
  work.filled = filled;
  work.record.start(output_offset_ + first_position_, count);
  work.first_data = !first_piece_.hole;
  work.first_at = first_position_;
  first_position_ += static_cast<std::int64_t>(count);
  work.first = hand_over(first_piece_, work.in, first_position_, first_kept_, work.first_from);
  first_.advance(count);
  first_piece_.skip(static_cast<std::int64_t>(count));
  if (!filled) take_second(work, count);
  passed_ += static_cast<std::int64_t>(count);
  return true;
}

std::size_t PassReader::cut(std::int64_t position, std::size_t count) const {
  if (!cut_for_hashes_) return count;
  return std::min(count, pass_block - static_cast<std::size_t>(position % static_cast<std::int64_t>(pass_block)));
}

// Where both inputs are holes, the output is zeros and no sum changes: the
// run is passed over whole, unread.
bool PassReader::next_holes(BlockWork& work) {
  std::int64_t count = std::min(first_piece_.count, second_piece_.count);
  work.step = Step::holes;
  work.holes = count;
  first_position_ += count;
  second_position_ += count;
  first_.advance(static_cast<std::size_t>(count));
  second_->advance(static_cast<std::size_t>(count));
  first_piece_.skip(count);
  second_piece_.skip(count);
  return true;
}

// Where a block finds the next bytes of an input's piece: in buffer, where
// its thread reads them by position, or where they lie, which stay in place
// until the input is kept bytes past end.
const unsigned char* PassReader::hand_over(const Piece& piece, unsigned char* buffer, std::int64_t end,
                                           std::size_t kept, Origin& origin) {
  if (piece.hole) {
    origin = {};
    return zeros(pass_block).data();
  }
  if (piece.by_position()) {
    origin = {piece.at, false, 0, 0};
    return buffer;
  }
  origin = {-1, true, end, kept};
  return piece.bytes.data();
}

// Hands count bytes of the second input to work, and moves past them.
void PassReader::take_second(BlockWork& work, std::size_t count) {
  work.second_data = !second_piece_.hole;
  work.second_at = second_position_;
  second_position_ += static_cast<std::int64_t>(count);
  work.second = hand_over(second_piece_, work.out, second_position_, second_kept_, work.second_from);
  second_->advance(count);
  second_piece_.skip(static_cast<std::int64_t>(count));
}

// The next block of what is left of the second input, to be summed.
bool PassReader::next_sum(BlockWork& work) {
  if (!second_readable()) {
    read_over_ = true;
    return false;
  }
  if (second_piece_.empty()) {
    next_piece(*second_, second_by_position_, second_piece_);
    second_kept_ = second_->kept_behind();
    if (second_->failed()) {
      second_over_ = read_over_ = true;
      work.step = Step::second_failed;
      return true;
    }
    if (second_piece_.empty()) {
      second_over_ = read_over_ = true;
      return false;
    }
  }
  if (second_piece_.hole) {
    work.step = Step::second_hole;
    work.holes = second_piece_.count;
    second_position_ += second_piece_.count;
    second_->advance(static_cast<std::size_t>(second_piece_.count));
    second_piece_ = {};
    return true;
  }
  auto count = cut(second_position_, static_cast<std::size_t>(std::min<std::int64_t>(second_piece_.count, pass_block)));
  work.step = Step::sum_second;
  work.count = count;
  take_second(work, count);
  passed_ += static_cast<std::int64_t>(count);
  return true;
}

}  // namespace xormend
