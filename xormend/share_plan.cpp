#include "share_plan.h"

#include <algorithm>
#include <cstring>

namespace xormend {
namespace {

// Runs of unchanged blocks shorter than this are written, not shared: each
// shared run is an extent of its own, and many short ones make a file
// slower to write and to read than copying their bytes would. With 1 MiB a
// file has at most one extent per MiB of its own, scattered small changes
// cost what writing the file does, and long unchanged runs are all shared
// (bench/README.md has the figures).
constexpr std::int64_t min_shared_run = std::int64_t{1} << 20;

}  // namespace

std::int64_t SharePlan::min_run_for(std::uint32_t block_size) {
  return (std::max<std::int64_t>(min_shared_run, block_size) + block_size - 1) / block_size * block_size;
}

SharePlan::SharePlan(std::uint32_t block_size, std::int64_t min_run, std::int64_t old_size, std::int64_t new_size)
    : block_size_(block_size),
      min_run_(min_run),
      old_size_(old_size),
      new_size_(new_size),
      run_bytes_(std::make_unique<unsigned char[]>(static_cast<std::size_t>(min_run) + block_size)),
      run_zero_(std::make_unique<bool[]>(static_cast<std::size_t>(min_run / block_size) + 1)),
      part_block_(std::make_unique<unsigned char[]>(block_size)) {}

// Blocks are judged whole: the part of one that the bytes end inside waits
// for the next bytes, with what the record told of it.
bool SharePlan::take(const unsigned char* bytes, const ZeroRecord& record, PlanSteps& steps) {
  std::size_t count = record.count(), at = 0;
  std::int64_t offset = record.offset();
  if (part_length_ > 0) {
    at = std::min(count, block_size_ - part_length_);
    std::memcpy(part_block_.get() + part_length_, bytes, at);
    auto end = offset + static_cast<std::int64_t>(at);
    part_look_ = {part_look_.first_zero && record.first_zero(offset, end),
                  part_look_.output_zero && record.output_zero(offset, end)};
    part_length_ += at;
    if (part_length_ < block_size_) return true;
    Look look = part_look_;
    part_length_ = 0;
    part_look_ = {true, true};
    if (!take_block(taken_, part_block_.get(), block_size_, look, steps) || !write_pending(steps)) return false;
    taken_ += block_size_;
  }
  std::size_t whole = (count - at) / block_size_ * block_size_;
  if (!take_blocks(bytes + at, record, whole, steps)) return false;
  at += whole;
  part_length_ = count - at;
  std::memcpy(part_block_.get(), bytes + at, part_length_);
  auto from = offset + static_cast<std::int64_t>(at), end = offset + static_cast<std::int64_t>(count);
  part_look_ = {record.first_zero(from, end), record.output_zero(from, end)};
  return true;
}

// Whole blocks from offset taken_ on, in the bytes that record tells of.
// Where all of them join the run (the most of a large unchanged file), the
// run grows at once once it is long enough to be shared.
bool SharePlan::take_blocks(const unsigned char* bytes, const ZeroRecord& record, std::size_t count, PlanSteps& steps) {
  auto last = taken_ + static_cast<std::int64_t>(count);
  std::size_t at = 0;
  if (can_share_ && last <= old_size_ && record.first_zero(taken_, last)) {
    if (!write_pending(steps)) return false;
    for (; at < count && run_length_ < min_run_; at += block_size_) {
      std::int64_t offset = taken_ + static_cast<std::int64_t>(at);
      extend_run(bytes + at, offset, block_size_, record.output_zero(offset, offset + block_size_));
    }
    if (run_length_ == 0) run_start_ = taken_;
    run_length_ += static_cast<std::int64_t>(count - at);
    taken_ = last;
    return true;
  }
  for (; at < count; at += block_size_) {
    std::int64_t offset = taken_ + static_cast<std::int64_t>(at), end = offset + block_size_;
    Look look{record.first_zero(offset, end), record.output_zero(offset, end)};
    if (!take_block(offset, bytes + at, block_size_, look, steps)) return false;
  }
  if (!write_pending(steps)) return false;
  taken_ += static_cast<std::int64_t>(count);
  return true;
}

// A shareable block joins the run; any other ends it, and is a hole where
// it is zeros, or joins the blocks to be written that follow each other.
bool SharePlan::take_block(std::int64_t offset, const unsigned char* bytes, std::size_t count, Look look,
                           PlanSteps& steps) {
  bool shareable = can_share_ && offset + static_cast<std::int64_t>(count) <= old_size_ && look.first_zero;
  if (shareable) {
    if (!write_pending(steps)) return false;
    extend_run(bytes, offset, count, look.output_zero);
    return true;
  }
  if (!end_run(steps)) return false;
  if (look.output_zero) return write_pending(steps);
  if (pending_length_ == 0) {
    pending_ = bytes;
    pending_start_ = offset;
  }
  pending_length_ += count;
  return true;
}

bool SharePlan::write_pending(PlanSteps& steps) {
  if (pending_length_ == 0) return true;
  std::size_t count = pending_length_;
  pending_length_ = 0;
  return steps.write(pending_start_, pending_, count);
}

// The bytes of a run are kept while it is too short to be shared, in case
// it ends so.
void SharePlan::extend_run(const unsigned char* bytes, std::int64_t offset, std::size_t count, bool output_zero) {
  if (run_length_ == 0) run_start_ = offset;
  if (run_length_ < min_run_) {
    std::memcpy(run_bytes_.get() + run_length_, bytes, count);
    run_zero_[static_cast<std::size_t>(run_length_ / block_size_)] = output_zero;
  }
  run_length_ += static_cast<std::int64_t>(count);
}

bool SharePlan::end_run(PlanSteps& steps) {
  if (run_length_ == 0) return true;
  std::int64_t start = run_start_, length = run_length_;
  run_length_ = 0;
  if (length < min_run_) return write_run(steps, start, length);
  return steps.share(start, length);
}

// A run too short to share is written, but for its blocks of zeros.
bool SharePlan::write_run(PlanSteps& steps, std::int64_t start, std::int64_t length) {
  std::int64_t from = -1;
  for (std::int64_t at = 0; at < length; at += block_size_) {
    if (!run_zero_[static_cast<std::size_t>(at / block_size_)]) {
      if (from < 0) from = at;
      continue;
    }
    if (from >= 0 && !steps.write(start + from, run_bytes_.get() + from, static_cast<std::size_t>(at - from))) {
      return false;
    }
    from = -1;
  }
  return from < 0 || steps.write(start + from, run_bytes_.get() + from, static_cast<std::size_t>(length - from));
}

bool SharePlan::finish(PlanSteps& steps) {
  if (part_length_ > 0) {
    std::int64_t end = taken_ + static_cast<std::int64_t>(part_length_);
    if (can_share_ && end == old_size_ && end == new_size_ && part_look_.first_zero) {
      extend_run(part_block_.get(), taken_, part_length_, part_look_.output_zero);
    } else if (!end_run(steps) || (!part_look_.output_zero && !steps.write(taken_, part_block_.get(), part_length_))) {
      return false;
    }
    taken_ = end;
    part_length_ = 0;
    part_look_ = {true, true};
  }
  return end_run(steps);
}

}  // namespace xormend
