// A fresh regular file: blocks of zeros left as holes, room reserved ahead,
// write-back started as it grows, shared blocks taken from the old file.
#include <algorithm>
#include <cstring>

#include "block_sharing.h"
#include "output.h"
#include "sys.h"

namespace xormend::fs {
namespace {

// Write-back of the output is started each time this much more data is
// written (holes are not counted: a mend file of a few changes in a large
// pair asks for none until the flush at the end).
constexpr std::int64_t write_back_step = std::int64_t{16} << 20;

}  // namespace

FileOutput::FileOutput() = default;

// The flush behind the writes ends before the descriptor is closed.
FileOutput::~FileOutput() {
  write_back_.finish();
  if (fd_ >= 0) sys::close_file(fd_);
}

void FileOutput::adopt(int fd) { fd_ = fd; }

std::optional<FileId> FileOutput::id() const { return sys::id_of(fd_); }

bool FileOutput::write(Bytes bytes) {
  ZeroRecord record;
  while (!bytes.empty()) {
    Bytes piece = bytes.first(std::min(bytes.size(), ZeroRecord::most_bytes));
    record.look_at_output(written_, piece);
    if (!write_made(piece, record)) return false;
    bytes = bytes.subspan(piece.size());
  }
  return true;
}

// What is a hole and what is shared is decided from the record alone.
bool FileOutput::write_made(Bytes bytes, const ZeroRecord& record) {
  if (failed_) return false;
  bool written = sharing_ ? sharing_->take(bytes, record)
                 : holes_ ? write_sparse(bytes.data(), record)
                          : write_through(bytes.data(), bytes.size());
  written_ += static_cast<std::int64_t>(bytes.size());
  if (!noted(written)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool FileOutput::noted(bool ok) {
  if (!ok && error_ == 0) error_ = write_back_.error() != 0 ? write_back_.error() : last_error();
  return ok;
}

// Where zeros are left as holes, the run is passed over without a look;
// where blocks are shared, the sharing rule takes them, told that both
// inputs were zeros there; a file that keeps no holes writes them.
bool FileOutput::write_zeros(std::int64_t count) {
  if (failed_) return false;
  if (sharing_ || !holes_) return ByteSink::write_zeros(count);
  if (zeros_from_ < 0 && count > 0) zeros_from_ = written_;
  written_ += count;
  return true;
}

bool FileOutput::rewrite_start(Bytes bytes) {
  return !failed_ && noted(write_held() && sys::write_all_at(fd_, bytes.data(), bytes.size(), 0));
}

bool FileOutput::write_through(const unsigned char* bytes, std::size_t count) {
  return sys::write_all(fd_, bytes, count) && write_back_.wrote(fd_, written_, static_cast<std::int64_t>(count));
}

// Holes.

void FileOutput::leave_holes() {
  if (std::uint32_t block_size = sys::allow_holes(fd_)) block_size_ = block_size;
  holes_ = true;
}

// The size comes first: some file systems (ext4) make no hole past the end.
// In memory (a tmpfs) there is no layout to gain, and a page reserved ahead
// costs its writer more than a fresh one (about a fifth of a dense 1 GiB
// apply on one thread); a write that finds no room fails the run all the
// same.
bool FileOutput::reserve(const std::vector<Range>& ranges, std::int64_t size) {
  if (!sys::set_size(fd_, size)) return false;
  if (sys::kept_in_memory(fd_)) return true;
  for (const Range& range : ranges) {
    if (sys::reserve_range(fd_, range.start, range.end - range.start)) continue;
    for (const Range& taken : ranges) {
      if (!sys::punch_hole(fd_, taken.start, taken.end - taken.start)) return false;
    }
    return true;
  }
  reserved_ = joined(ranges);
  std::reverse(reserved_.begin(), reserved_.end());  // the next one last
  return true;
}

// Zeros from start to end were skipped: where room was reserved for them,
// it is given back, so that they are a hole too.
bool FileOutput::leave_hole(std::int64_t start, std::int64_t end) {
  while (!reserved_.empty() && reserved_.back().end <= start) reserved_.pop_back();
  for (auto at = reserved_.rbegin(); at != reserved_.rend() && at->start < end; ++at) {
    std::int64_t from = std::max(start, at->start), to = std::min(end, at->end);
    if (!sys::punch_hole(fd_, from, to - from)) return false;
  }
  return true;
}

// Pieces that end on the file system's block boundaries; a piece of zeros
// is skipped, and the rest written in runs. Runs of skipped zeros are noted
// (from zeros_from_ on), for reserved room to be given back.
bool FileOutput::write_sparse(const unsigned char* bytes, const ZeroRecord& record) {
  std::int64_t offset = written_;
  std::size_t count = record.count();
  if (record.output_zero(offset, offset + static_cast<std::int64_t>(count))) {
    if (zeros_from_ < 0 && count > 0) zeros_from_ = written_;
    return true;
  }
  std::size_t run_start = 0, at = 0;
  auto write_run = [&](std::size_t end) {
    if (end == run_start) return true;
    if (zeros_from_ >= 0 && !leave_hole(zeros_from_, offset + static_cast<std::int64_t>(run_start))) return false;
    zeros_from_ = -1;
    return write_data(bytes + run_start, end - run_start, offset + static_cast<std::int64_t>(run_start));
  };
  while (at < count) {
    std::size_t to_boundary =
        block_size_ - static_cast<std::size_t>((offset + static_cast<std::int64_t>(at)) % block_size_);
    std::size_t piece = std::min(to_boundary, count - at);
    auto from = offset + static_cast<std::int64_t>(at);
    if (record.output_zero(from, from + static_cast<std::int64_t>(piece))) {
      if (!write_run(at)) return false;
      if (zeros_from_ < 0) zeros_from_ = offset + static_cast<std::int64_t>(at);
      run_start = at + piece;
    }
    at += piece;
  }
  return write_run(at);
}

// Writes of data begin on a page of the file wherever they go on from the
// write before: the part of a page that a write would end with is held
// back, and written at the start of the next write, in one call with it,
// where that goes on from it; otherwise alone, before the next write (and
// before the start is written over, or the file completed).
bool FileOutput::write_data(const unsigned char* bytes, std::size_t count, std::int64_t at) {
  if (held_count_ > 0 && held_at_ + static_cast<std::int64_t>(held_count_) != at && !write_held()) return false;
  std::int64_t end = at + static_cast<std::int64_t>(count);
  std::int64_t pages_end = end - end % static_cast<std::int64_t>(page);
  std::int64_t from = held_count_ > 0 ? held_at_ : at;
  if (pages_end <= from) {
    // All of it within the page that the held bytes (or it) begin in.
    if (held_count_ == 0) held_at_ = at;
    std::memcpy(held_ + held_count_, bytes, count);
    held_count_ += count;
    return true;
  }
  auto through = static_cast<std::size_t>(pages_end - at);
  bool written = held_count_ > 0 ? sys::write_two_at(fd_, held_, held_count_, bytes, through, held_at_)
                                 : sys::write_all_at(fd_, bytes, through, at);
  if (!written || !write_back_.wrote(fd_, from, pages_end - from)) return false;
  held_at_ = pages_end;
  held_count_ = count - through;
  std::memcpy(held_, bytes + through, held_count_);
  return true;
}

bool FileOutput::write_held() {
  std::size_t count = held_count_;
  held_count_ = 0;
  return count == 0 || (sys::write_all_at(fd_, held_, count, held_at_) &&
                        write_back_.wrote(fd_, held_at_, static_cast<std::int64_t>(count)));
}

// Sharing.

bool FileOutput::share_from(const InputFile& old, std::int64_t size) {
  size_unknown_ = size == unknown_size;
  sharing_ = BlockSharing::start(fd_, old, size, write_back_);
  return sharing_ != nullptr;
}

bool FileOutput::stop_sharing() {
  sharing_.reset();
  return false;
}

bool FileOutput::took_from_old() const { return sharing_ && sharing_->took_from_old(); }

// Write-back. Each step's write-back is started once it is written, and the
// step started four steps before is waited for: the disk works while the
// next bytes are computed, with several steps in its queue, and no more
// than five steps of the output wait in memory, so the flush at the end is
// short and the rest of the system keeps its page cache (a wait for the
// step just before stalled the pass at each step on a busy machine). A
// write-back error is reported to one caller only, and the file's flush
// after it may then succeed: each wait's error fails the output here. Each
// step started is then flushed behind the writes: a disk that caches what
// it is given writes the file out as it grows, not all at the end.
// A step is counted in bytes of data and covers the range they lie in, so
// that a file of a few changes in a large pair asks for no write-back of
// its holes.
bool WriteBack::wrote(int fd, std::int64_t offset, std::int64_t count) {
  if (count <= 0) return true;
  if (bytes_ == 0) from_ = offset;
  from_ = std::min(from_, offset);
  to_ = std::max(to_, offset + count);
  bytes_ += count;
  if (bytes_ < write_back_step) return true;
  Range& oldest = started_[next_];
  if (oldest.end > oldest.start && !sys::wait_written_back(fd, oldest.start, oldest.end - oldest.start)) return false;
  if (!sys::start_write_back(fd, from_, to_ - from_)) return false;
  oldest = {from_, to_};
  next_ = (next_ + 1) % steps_in_flight;
  bytes_ = 0;
  return behind_.ask(fd);
}

// The end.

bool FileOutput::complete() {
  if (failed_) return false;
  if (!noted(write_held())) return false;
  if (holes_ && zeros_from_ >= 0) {
    if (!noted(leave_hole(zeros_from_, written_))) return false;
    zeros_from_ = -1;
  }
  // Where blocks are shared the file has its size from the start, where it
  // was known: setting it again would take its last block out of sharing on
  // some file systems (XFS), to clear what lies past the end. Where it was
  // not (from a stream), no last part of a block was shared.
  if (sharing_) return noted(sharing_->finish() && (!size_unknown_ || sys::set_size(fd_, written_)));
  return !holes_ || noted(sys::set_size(fd_, written_));
}

// A flush behind that failed fails the file: its error was reported to
// that flush alone, and the file's own flush may succeed after it.
bool FileOutput::flush() { return noted(write_back_.finish()) && noted(sys::flush(fd_)); }

bool FileOutput::close() {
  if (fd_ < 0) return !failed_;
  bool behind = noted(write_back_.finish());
  bool ok = noted(sys::close_file(fd_));
  fd_ = -1;
  return behind && ok && !failed_;
}

}  // namespace xormend::fs
