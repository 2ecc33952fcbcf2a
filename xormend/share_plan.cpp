#include "share_plan.h"

#include <algorithm>
#include <cstring>

namespace xormend {
namespace {

bool all_zero(const unsigned char* bytes, std::size_t count) {
  return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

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
      part_block_(std::make_unique<unsigned char[]>(block_size)),
      part_first_(std::make_unique<unsigned char[]>(block_size)) {}

// Blocks are judged whole: the part of one that the bytes end inside waits
// for the next bytes.
bool SharePlan::take(const unsigned char* bytes, const unsigned char* first, std::size_t count, PlanSteps& steps,
                     bool first_zero) {
  std::size_t at = 0;
  if (part_length_ > 0) {
    at = std::min(count, block_size_ - part_length_);
    std::memcpy(part_block_.get() + part_length_, bytes, at);
    std::memcpy(part_first_.get() + part_length_, first, at);
    part_length_ += at;
    if (part_length_ < block_size_) return true;
    part_length_ = 0;
    if (!take_blocks(part_block_.get(), part_first_.get(), block_size_, steps, false)) return false;
  }
  std::size_t whole = (count - at) / block_size_ * block_size_;
  if (!take_blocks(bytes + at, first + at, whole, steps, first_zero)) return false;
  at += whole;
  part_length_ = count - at;
  std::memcpy(part_block_.get(), bytes + at, part_length_);
  std::memcpy(part_first_.get(), first + at, part_length_);
  return true;
}

// Whole blocks from offset taken_ on: the shareable ones join the run, the
// others are written, as many at a time as follow each other.
bool SharePlan::take_blocks(const unsigned char* bytes, const unsigned char* first, std::size_t count, PlanSteps& steps,
                            bool first_zero) {
  std::size_t write_from = 0;
  bool writing = false;
  auto write_pending = [&](std::size_t end) {
    return !writing ||
           steps.write(taken_ + static_cast<std::int64_t>(write_from), bytes + write_from, end - write_from);
  };
  for (std::size_t at = 0; at < count; at += block_size_) {
    std::int64_t offset = taken_ + static_cast<std::int64_t>(at);
    bool shareable =
        can_share_ && offset + block_size_ <= old_size_ && (first_zero || all_zero(first + at, block_size_));
    if (shareable) {
      if (!write_pending(at)) return false;
      writing = false;
      extend_run(bytes + at, offset, block_size_);
    } else {
      if (!end_run(steps)) return false;
      if (!writing) write_from = at;
      writing = true;
    }
  }
  if (!write_pending(count)) return false;
  taken_ += static_cast<std::int64_t>(count);
  return true;
}

// The bytes of a run are kept while it is too short to be shared, in case
// it ends so.
void SharePlan::extend_run(const unsigned char* bytes, std::int64_t offset, std::size_t count) {
  if (run_length_ == 0) run_start_ = offset;
  if (run_length_ < min_run_) std::memcpy(run_bytes_.get() + run_length_, bytes, count);
  run_length_ += static_cast<std::int64_t>(count);
}

bool SharePlan::end_run(PlanSteps& steps) {
  if (run_length_ == 0) return true;
  std::int64_t start = run_start_, length = run_length_;
  run_length_ = 0;
  if (length < min_run_) return steps.write(start, run_bytes_.get(), static_cast<std::size_t>(length));
  return steps.share(start, length);
}

bool SharePlan::finish(PlanSteps& steps) {
  if (part_length_ > 0) {
    std::int64_t end = taken_ + static_cast<std::int64_t>(part_length_);
    if (can_share_ && end == old_size_ && end == new_size_ && all_zero(part_first_.get(), part_length_)) {
      extend_run(part_block_.get(), taken_, part_length_);
    } else if (!end_run(steps) || !steps.write(taken_, part_block_.get(), part_length_)) {
      return false;
    }
    taken_ = end;
    part_length_ = 0;
  }
  return end_run(steps);
}

}  // namespace xormend
