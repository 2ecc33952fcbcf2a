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
                 : sharing_ ? take_sharing(bytes, first)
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

// Where the bytes are known to be zeros, or the first input's bytes, they
// are not looked at again.
bool OutputFile::write_known(Bytes bytes, Bytes first, bool bytes_zero, bool first_zero) {
  bytes_zero_ = bytes_zero;
  first_zero_ = first_zero;
  bool written = write(bytes, first);
  bytes_zero_ = first_zero_ = false;
  return written;
}

bool OutputFile::write_through(const unsigned char* bytes, std::size_t count) { return write_all(fd_, bytes, count); }

// Pieces that end on the file system's block boundaries; a piece of zeros
// is skipped, and the rest written in runs. Runs of skipped zeros are noted
// (output offsets from zeros_from_ on), for reserved room to be given back.
bool OutputFile::write_sparse(const unsigned char* bytes, std::size_t count) {
  if (bytes_zero_) {
    if (zeros_from_ < 0 && count > 0) zeros_from_ = written_;
    return true;
  }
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
  std::int64_t min_run =
      (std::max<std::int64_t>(min_shared_run, block_size) + block_size - 1) / block_size * block_size;
  plan_ = std::make_unique<SharePlan>(block_size, min_run, old.size(), size);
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

// What the plan decides, done: a run to share that the file system refuses
// after all is copied from the old file, and nothing more is shared.
class OutputFile::SharingSteps final : public PlanSteps {
 public:
  explicit SharingSteps(OutputFile& output) : output_(output) {}
  bool write(std::int64_t offset, const unsigned char* bytes, std::size_t count) override {
    return write_all_at(output_.fd_, bytes, count, offset);
  }
  bool share(std::int64_t offset, std::int64_t length) override {
    output_.took_from_old_ = true;
    if (output_.can_clone_ && detail::share_range(output_.fd_, output_.old_fd_, offset, length)) return true;
    output_.can_clone_ = false;
    output_.plan_->stop_sharing();
    return output_.copy_from_old(offset, length);
  }

 private:
  OutputFile& output_;
};

bool OutputFile::take_sharing(Bytes bytes, Bytes first) {
  SharingSteps steps(*this);
  return plan_->take(bytes.data(), first.data(), bytes.size(), steps, first_zero_);
}

bool OutputFile::copy_from_old(std::int64_t offset, std::int64_t count) {
  constexpr std::size_t copy_block = std::size_t{1} << 20;
  if (!copy_buffer_) copy_buffer_ = std::make_unique<unsigned char[]>(copy_block);
  while (count > 0) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, copy_block));
    std::int64_t got = detail::read_at(old_fd_, copy_buffer_.get(), n, offset);
    if (got <= 0 || !write_all_at(fd_, copy_buffer_.get(), static_cast<std::size_t>(got), offset)) return false;
    offset += got;
    count -= got;
  }
  return true;
}

bool OutputFile::finish_writing() {
  if (holes_ && zeros_from_ >= 0) {
    if (!leave_hole(zeros_from_, written_)) return false;
    zeros_from_ = -1;
  }
  if (!push()) return false;
  SharingSteps steps(*this);
  return !sharing_ || plan_->finish(steps);
}

}  // namespace xormend::fs
