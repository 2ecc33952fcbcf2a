// What the file layer does the same on every system: reading at an offset,
// and the writing of outputs (direct outputs in batches, holes for blocks of
// zeros, the sharing of unchanged blocks with the old file). Each system's
// part gives the primitives (fs_detail.h).
#include <algorithm>
#include <cstring>
#include <random>

#include "fs.h"
#include "fs_detail.h"

namespace xormend::fs {

using detail::all_zero;
using detail::direct_buffer;
using detail::write_all;
using detail::write_all_at;

namespace {

// Runs of unchanged blocks shorter than this are written, not shared: each
// shared run is an extent of its own, and many short ones make a file
// slower to write and to read than copying their bytes would. With 1 MiB a
// file has at most one extent per MiB of its own, scattered small changes
// cost what writing the file does, and long unchanged runs are all shared
// (see the README for the figures).
constexpr std::int64_t min_shared_run = std::int64_t{1} << 20;

}  // namespace

namespace detail {

bool all_zero(const unsigned char* bytes, std::size_t count) {
  return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

// A name for a temporary file beside base that nobody takes for a file of
// their own: ".BASE.xormend-XXXXXX".
std::string temporary_name(const std::string& base) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 random{std::random_device{}()};
  std::string name = ".";
  name.append(base, 0, 200);
  name += ".xormend-";
  for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
  return name;
}

Bytes BlockReader::at(std::int64_t position, std::size_t max) {
  constexpr std::size_t read_block = std::size_t{256} << 10;
  if (failed_ || position >= end_) return {};
  bool in_buffer =
      buffer_ && position >= buffer_start_ && position < buffer_start_ + static_cast<std::int64_t>(buffer_length_);
  if (!in_buffer) {
    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(read_block);
    auto count = static_cast<std::size_t>(std::min<std::int64_t>(read_block, end_ - position));
    std::int64_t n = read_at(fd_, buffer_.get(), count, position);
    if (n <= 0) {
      failed_ = true;
      return {};
    }
    buffer_start_ = position;
    buffer_length_ = static_cast<std::size_t>(n);
  }
  auto offset = static_cast<std::size_t>(position - buffer_start_);
  return {buffer_.get() + offset, std::min(max, buffer_length_ - offset)};
}

}  // namespace detail

bool InputFile::read_at(std::int64_t offset, unsigned char* bytes, std::size_t count, std::size_t& nread) {
  nread = 0;
  while (nread < count) {
    std::int64_t n = detail::read_at(fd_, bytes + nread, count - nread, offset + static_cast<std::int64_t>(nread));
    if (n < 0) return false;
    if (n == 0) break;
    nread += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<Range> joined(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> result;
  for (const Range& range : ranges) {
    if (range.end <= range.start) continue;
    if (!result.empty() && range.start <= result.back().end) {
      result.back().end = std::max(result.back().end, range.end);
    } else {
      result.push_back(range);
    }
  }
  return result;
}

std::vector<Range> InputFile::data_between(std::int64_t start, std::int64_t end) const {
  return detail::data_between(fd_, start, end);
}

// The size comes first: some file systems (ext4) make no hole past the end.
bool OutputFile::reserve(const std::vector<Range>& ranges, std::int64_t size) {
  if (!detail::set_size(fd_, start_ + size)) return false;
  for (const Range& range : ranges) {
    if (!detail::reserve_range(fd_, start_ + range.start, range.end - range.start)) return false;
  }
  reserved_ = joined(ranges);
  std::reverse(reserved_.begin(), reserved_.end());  // the next one last
  return true;
}

// Zeros from start to end (output offsets) were skipped: where room was
// reserved for them, it is given back, so that they are a hole too.
bool OutputFile::leave_hole(std::int64_t start, std::int64_t end) {
  while (!reserved_.empty() && reserved_.back().end <= start) reserved_.pop_back();
  for (auto at = reserved_.rbegin(); at != reserved_.rend() && at->start < end; ++at) {
    std::int64_t from = std::max(start, at->start), to = std::min(end, at->end);
    if (!detail::punch_hole(fd_, start_ + from, to - from)) return false;
  }
  return true;
}

bool OutputFile::write(Bytes bytes, Bytes first) {
  if (failed_) return false;
  bool written = buffer_    ? write_buffered(bytes.data(), bytes.size())
                 : sharing_ ? write_sharing(bytes.data(), first.data(), bytes.size())
                 : holes_   ? write_sparse(bytes.data(), bytes.size())
                            : write_through(bytes.data(), bytes.size());
  if (!written) {
    failed_ = true;
    return false;
  }
  written_ += static_cast<std::int64_t>(bytes.size());
  if (!start_write_back()) {
    failed_ = true;
    return false;
  }
  return true;
}

bool OutputFile::write_through(const unsigned char* bytes, std::size_t count) { return write_all(fd_, bytes, count); }

// Pieces that end on the file system's block boundaries; a piece of zeros
// is skipped, and the rest written in runs. Runs of skipped zeros are noted
// (output offsets from zeros_from_ on), for reserved room to be given back.
bool OutputFile::write_sparse(const unsigned char* bytes, std::size_t count) {
  std::int64_t offset = start_ + written_;
  std::size_t run_start = 0, at = 0;
  auto write_run = [&](std::size_t end) {
    if (end == run_start) return true;
    if (zeros_from_ >= 0 && !leave_hole(zeros_from_, written_ + static_cast<std::int64_t>(run_start))) return false;
    zeros_from_ = -1;
    return write_all_at(fd_, bytes + run_start, end - run_start, offset + static_cast<std::int64_t>(run_start));
  };
  while (at < count) {
    std::size_t to_boundary =
        block_size_ - static_cast<std::size_t>((offset + static_cast<std::int64_t>(at)) % block_size_);
    std::size_t piece = std::min(to_boundary, count - at);
    if (all_zero(bytes + at, piece)) {
      if (!write_run(at)) return false;
      if (zeros_from_ < 0) zeros_from_ = written_ + static_cast<std::int64_t>(at);
      run_start = at + piece;
    }
    at += piece;
  }
  return write_run(at);
}

bool OutputFile::write_buffered(const unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    std::size_t n = std::min(count, direct_buffer - buffered_);
    std::memcpy(buffer_.get() + buffered_, bytes, n);
    buffered_ += n;
    bytes += n;
    count -= n;
    if (buffered_ == direct_buffer && !push()) return false;
  }
  return true;
}

bool OutputFile::push() {
  if (buffered_ == 0) return !failed_;
  bool written = write_all(fd_, buffer_.get(), buffered_);
  buffered_ = 0;
  if (!written) failed_ = true;
  return written;
}

bool OutputFile::can_rewrite_start() const { return start_ >= 0; }

bool OutputFile::rewrite_start(Bytes bytes) {
  if (!push()) return false;
  if (start_ < 0 || !write_all_at(fd_, bytes.data(), bytes.size(), start_)) return false;
  return true;
}

// Sharing.

bool OutputFile::share_from(const InputFile& old, std::int64_t size) {
  std::uint32_t block_size = detail::block_size_of(fd_);
  if (buffer_ || holes_ || block_size == 0) return false;
  if (old.size() < block_size || size < block_size) return false;  // not a block to share
  // One block tells whether the file system shares at all; whatever it
  // leaves in the new file is written over with the new file's bytes.
  if (!detail::share_range(fd_, old.fd_, 0, block_size)) return false;
  block_size_ = block_size;
  old_fd_ = old.fd_;
  old_size_ = old.size();
  size_ = size;
  min_run_ = (std::max<std::int64_t>(min_shared_run, block_size_) + block_size_ - 1) / block_size_ * block_size_;
  run_bytes_ = std::make_unique<unsigned char[]>(static_cast<std::size_t>(min_run_) + block_size_);
  part_block_ = std::make_unique<unsigned char[]>(block_size_);
  part_first_ = std::make_unique<unsigned char[]>(block_size_);
  sharing_ = can_clone_ = true;
  return true;
}

// What the probe left in the first block is taken away: a block of zeros
// that is left as a hole must not show it.
bool OutputFile::stop_sharing() {
  sharing_ = can_clone_ = false;
  if (!detail::set_size(fd_, 0)) failed_ = true;
  return false;
}

// Blocks are judged whole: the part of one that a write ends inside waits
// for the next write.
bool OutputFile::write_sharing(const unsigned char* bytes, const unsigned char* first, std::size_t count) {
  std::size_t at = 0;
  if (part_length_ > 0) {
    at = std::min(count, block_size_ - part_length_);
    std::memcpy(part_block_.get() + part_length_, bytes, at);
    std::memcpy(part_first_.get() + part_length_, first, at);
    part_length_ += at;
    if (part_length_ < block_size_) return true;
    part_length_ = 0;
    if (!take_blocks(part_block_.get(), part_first_.get(), block_size_)) return false;
  }
  std::size_t whole = (count - at) / block_size_ * block_size_;
  if (!take_blocks(bytes + at, first + at, whole)) return false;
  at += whole;
  part_length_ = count - at;
  std::memcpy(part_block_.get(), bytes + at, part_length_);
  std::memcpy(part_first_.get(), first + at, part_length_);
  return true;
}

// Whole blocks from offset taken_ on: the shareable ones join the run, the
// others are written, as many at a time as follow each other.
bool OutputFile::take_blocks(const unsigned char* bytes, const unsigned char* first, std::size_t count) {
  std::size_t write_from = 0;
  bool writing = false;
  for (std::size_t at = 0; at < count; at += block_size_) {
    std::int64_t offset = taken_ + static_cast<std::int64_t>(at);
    bool shareable = can_clone_ && offset + block_size_ <= old_size_ && all_zero(first + at, block_size_);
    if (shareable) {
      if (writing &&
          !write_all_at(fd_, bytes + write_from, at - write_from, taken_ + static_cast<std::int64_t>(write_from))) {
        return false;
      }
      writing = false;
      if (!extend_run(bytes + at, offset, block_size_)) return false;
    } else {
      if (!end_run()) return false;
      if (!writing) write_from = at;
      writing = true;
    }
  }
  if (writing &&
      !write_all_at(fd_, bytes + write_from, count - write_from, taken_ + static_cast<std::int64_t>(write_from))) {
    return false;
  }
  taken_ += static_cast<std::int64_t>(count);
  return true;
}

// The bytes of a run are kept while it is too short to be shared, in case
// it ends so.
bool OutputFile::extend_run(const unsigned char* bytes, std::int64_t offset, std::size_t count) {
  if (run_length_ == 0) run_start_ = offset;
  if (run_length_ < min_run_) std::memcpy(run_bytes_.get() + run_length_, bytes, count);
  run_length_ += static_cast<std::int64_t>(count);
  return true;
}

bool OutputFile::end_run() {
  if (run_length_ == 0) return true;
  std::int64_t start = run_start_, length = run_length_;
  run_length_ = 0;
  if (length < min_run_) return write_all_at(fd_, run_bytes_.get(), static_cast<std::size_t>(length), start);
  took_from_old_ = true;
  if (can_clone_ && detail::share_range(fd_, old_fd_, start, length)) return true;
  // Refused after all: this run is copied, and the rest written.
  can_clone_ = false;
  return copy_from_old(start, length);
}

bool OutputFile::copy_from_old(std::int64_t offset, std::int64_t count) {
  while (count > 0) {
    auto n = static_cast<std::size_t>(std::min(count, min_run_));
    std::int64_t got = detail::read_at(old_fd_, run_bytes_.get(), n, offset);
    if (got <= 0 || !write_all_at(fd_, run_bytes_.get(), static_cast<std::size_t>(got), offset)) return false;
    offset += got;
    count -= got;
  }
  return true;
}

// The last block, when it is a part: shared only where both files end with
// it, so that the same bytes end both.
bool OutputFile::finish_sharing() {
  if (part_length_ > 0) {
    std::int64_t end = taken_ + static_cast<std::int64_t>(part_length_);
    if (can_clone_ && end == old_size_ && end == size_ && all_zero(part_first_.get(), part_length_)) {
      if (!extend_run(part_block_.get(), taken_, part_length_)) return false;
    } else if (!end_run() || !write_all_at(fd_, part_block_.get(), part_length_, taken_)) {
      return false;
    }
    taken_ = end;
    part_length_ = 0;
  }
  return end_run();
}

bool OutputFile::finish_writing() {
  if (holes_ && zeros_from_ >= 0) {
    if (!leave_hole(zeros_from_, written_)) return false;
    zeros_from_ = -1;
  }
  return push() && (!sharing_ || finish_sharing());
}

}  // namespace xormend::fs
