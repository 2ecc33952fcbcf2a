// A fresh regular file: blocks of zeros left as holes, room reserved ahead,
// write-back started as it grows, shared blocks taken from the old file.
#include <algorithm>
#include <cstring>

#include "block_sharing.h"
#include "output.h"
#include "sys.h"

namespace xormend::fs {
namespace {

// Write-back of the output is started each time this much more is written.
constexpr std::int64_t write_back_step = std::int64_t{16} << 20;

bool all_zero(const unsigned char* bytes, std::size_t count) {
  return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

}  // namespace

FileOutput::FileOutput() = default;

FileOutput::~FileOutput() {
  if (fd_ >= 0) sys::close_file(fd_);
}

void FileOutput::adopt(int fd) { fd_ = fd; }

std::optional<FileId> FileOutput::id() const { return sys::id_of(fd_); }

bool FileOutput::write(Bytes bytes, Bytes first) { return write_known(bytes, first, false, false); }

// Where the bytes are known to be zeros, or the first input's bytes, they
// are not looked at again.
bool FileOutput::write_known(Bytes bytes, Bytes first, bool bytes_zero, bool first_zero) {
  if (failed_) return false;
  bool written = sharing_ ? sharing_->take(bytes, first, first_zero)
                 : holes_ ? write_sparse(bytes.data(), bytes.size(), bytes_zero)
                          : write_through(bytes.data(), bytes.size());
  written_ += static_cast<std::int64_t>(bytes.size());
  if (!written || !pace_write_back()) {
    failed_ = true;
    return false;
  }
  return true;
}

// Where zeros are left as holes, the run is passed over without a look;
// a file that shares blocks or keeps no holes takes them as any bytes.
bool FileOutput::write_zeros(std::int64_t count) {
  if (failed_) return false;
  if (sharing_ || !holes_) return ByteSink::write_zeros(count);
  if (zeros_from_ < 0 && count > 0) zeros_from_ = written_;
  written_ += count;
  return true;
}

bool FileOutput::rewrite_start(Bytes bytes) {
  return !failed_ && sys::write_all_at(fd_, bytes.data(), bytes.size(), 0);
}

bool FileOutput::write_through(const unsigned char* bytes, std::size_t count) {
  return sys::write_all(fd_, bytes, count);
}

// Holes.

void FileOutput::leave_holes() {
  if (std::uint32_t block_size = sys::allow_holes(fd_)) block_size_ = block_size;
  holes_ = true;
}

// The size comes first: some file systems (ext4) make no hole past the end.
bool FileOutput::reserve(const std::vector<Range>& ranges, std::int64_t size) {
  if (!sys::set_size(fd_, size)) return false;
  for (const Range& range : ranges) {
    if (!sys::reserve_range(fd_, range.start, range.end - range.start)) return false;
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
bool FileOutput::write_sparse(const unsigned char* bytes, std::size_t count, bool all_zeros) {
  if (all_zeros) {
    if (zeros_from_ < 0 && count > 0) zeros_from_ = written_;
    return true;
  }
  std::int64_t offset = written_;
  std::size_t run_start = 0, at = 0;
  auto write_run = [&](std::size_t end) {
    if (end == run_start) return true;
    if (zeros_from_ >= 0 && !leave_hole(zeros_from_, offset + static_cast<std::int64_t>(run_start))) return false;
    zeros_from_ = -1;
    return sys::write_all_at(fd_, bytes + run_start, end - run_start, offset + static_cast<std::int64_t>(run_start));
  };
  while (at < count) {
    std::size_t to_boundary =
        block_size_ - static_cast<std::size_t>((offset + static_cast<std::int64_t>(at)) % block_size_);
    std::size_t piece = std::min(to_boundary, count - at);
    if (all_zero(bytes + at, piece)) {
      if (!write_run(at)) return false;
      if (zeros_from_ < 0) zeros_from_ = offset + static_cast<std::int64_t>(at);
      run_start = at + piece;
    }
    at += piece;
  }
  return write_run(at);
}

// Sharing.

bool FileOutput::share_from(const InputFile& old, std::int64_t size) {
  if (holes_) return false;
  size_unknown_ = size == unknown_size;
  sharing_ = BlockSharing::start(fd_, old, size);
  return sharing_ != nullptr;
}

// What the probe left in the first block is taken away: a block of zeros
// that is left as a hole must not show it.
bool FileOutput::stop_sharing() {
  sharing_.reset();
  if (!sys::set_size(fd_, 0)) failed_ = true;
  return false;
}

bool FileOutput::took_from_old() const { return sharing_ && sharing_->took_from_old(); }

// Write-back. Each step's write-back is started once it is written, and the
// step before is waited for: the disk works while the next bytes are
// computed, and no more than two steps of the output wait in memory, so the
// flush at the end is short and the rest of the system keeps its page
// cache. A write-back error is reported to one caller only, and the file's
// flush after it may then succeed: each wait's error fails the output here.
bool FileOutput::pace_write_back() {
  if (written_ - written_back_ < write_back_step) return true;
  if (last_step_ < written_back_ && !sys::wait_written_back(fd_, last_step_, written_back_ - last_step_)) return false;
  if (!sys::start_write_back(fd_, written_back_, written_ - written_back_)) return false;
  last_step_ = written_back_;
  written_back_ = written_;
  return true;
}

// The end.

bool FileOutput::complete() {
  if (failed_) return false;
  if (holes_ && zeros_from_ >= 0) {
    if (!leave_hole(zeros_from_, written_)) return false;
    zeros_from_ = -1;
  }
  if (sharing_ && !sharing_->finish()) return false;
  // Sharing's first block, shared to find out whether the file system can,
  // is left in a file that ends before it, one whose size was not known.
  // (Not otherwise: XFS unshares a last part block that is cut in place.)
  return !(holes_ || (sharing_ && size_unknown_)) || sys::set_size(fd_, written_);
}

bool FileOutput::flush() { return sys::flush(fd_); }

bool FileOutput::close() {
  if (fd_ < 0) return !failed_;
  bool ok = sys::close_file(fd_);
  fd_ = -1;
  return ok && !failed_;
}

}  // namespace xormend::fs
