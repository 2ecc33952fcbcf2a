// What reading an input does the same on every system.
#include "input_file.h"

#include <algorithm>

#include "sys.h"

namespace xormend::fs {

// True with nread below count means the file ended early; on false, nread still tells how much was
// read before the error.
bool InputFile::read_at(std::int64_t offset, unsigned char* bytes, std::size_t count, std::size_t& nread) {
  nread = 0;
  while (nread < count) {
    std::int64_t n = sys::read_at(fd_, bytes + nread, count - nread, offset + static_cast<std::int64_t>(nread));
    if (n < 0) return false;
    if (n == 0) break;
    nread += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exactly_at(int fd, std::int64_t at, unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    std::int64_t n = sys::read_at(fd, bytes, count, at);
    // The end of the file counts as failure here, unlike in read_at, as a partial result is no use
    // to the caller.
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

// A file of many small pieces is told as one range after this many: the
// room reserved for it is then an upper bound.
constexpr std::size_t most_ranges = 4096;

std::vector<Range> InputFile::data_between(std::int64_t start, std::int64_t end) const {
  std::vector<Range> ranges;
  for (std::int64_t at = start; at < end;) {
    sys::Region region = sys::region_at(fd_, at, end);
    if (!region.hole) {
      if (ranges.size() == most_ranges) region.end = end;
      ranges.push_back({at, region.end});
    }
    at = region.end;
  }
  return ranges;
}

namespace {

// Stand-ins for data to be read by position, never read where they lie.
unsigned char stand_ins[std::size_t{1} << 20];

// What the reader of a file that cannot be mapped reads at once. Its data
// handed out to be read by position come in pieces of the same length, so
// that the pass's blocks are cut where they are on one thread.
constexpr std::size_t read_block = std::size_t{256} << 10;

// The first run of a file this long or longer is asked for on a thread of
// its own (RegionAhead): the walk of a GiB on tmpfs takes 13 ms, a thread
// a few tens of microseconds.
constexpr std::int64_t region_ahead_from = std::int64_t{64} << 20;

// The bytes of a file from an offset on: its data mapped a window at a
// time where the system can (or read into a buffer where it cannot), or,
// once the pass's threads read them by position, handed out as stand-ins;
// its holes handed out as zeros that are never read (a mapped hole costs a
// page of memory; on tmpfs, of the file itself), with the length of what
// is left of the hole beside them.
class FileBytes final : public ByteSource {
 public:
  FileBytes(int fd, std::int64_t from, std::int64_t end)
      : fd_(fd), position_(from), end_(end), windows_(fd, from, end), reader_(fd, end) {
    if (end - from >= region_ahead_from) region_ahead_.start(fd, from, end);
  }

  Bytes peek(std::size_t max) override {
    if (failed() || position_ >= end_) return {};
    if (position_ < region_start_ || position_ >= region_end_) find_region();
    if (failed_) return {};
    max = std::min(max, static_cast<std::size_t>(region_end_ - position_));
    if (region_is_hole_) return zeros(max);
    if (by_position_) return {stand_ins, std::min(max, read_block)};
    if (mapping_) {
      if (Bytes mapped = windows_.at(position_, max); !mapped.empty()) return mapped;
      mapping_ = false;
    }
    return reader_.at(position_, max);
  }
  void advance(std::size_t count) override { position_ += static_cast<std::int64_t>(count); }
  bool failed() const override { return failed_ || reader_.failed(); }
  bool holds(const void* address) const override { return windows_.holds(address); }
  std::size_t kept_behind() const override { return mapping_ && !by_position_ ? MappedWindows::kept : 0; }
  std::int64_t position_of(const unsigned char* byte) const override {
    if (by_position_ && byte >= stand_ins && byte < stand_ins + sizeof stand_ins) return position_ + (byte - stand_ins);
    return by_position_ ? -1 : windows_.position_of(byte);
  }
  bool read_at(std::int64_t at, unsigned char* bytes, std::size_t count) const override {
    return read_exactly_at(fd_, at, bytes, count);
  }
  std::int64_t hole_ahead() const override {
    bool in_hole = !failed_ && region_is_hole_ && position_ >= region_start_ && position_ < region_end_;
    return in_hole ? region_end_ - position_ : 0;
  }
  bool can_hand_out_positions() const override { return true; }
  bool parallel_reads() const override { return MappedWindows::parallel_reads; }
  void hand_out_positions() override { by_position_ = true; }
  void leave_giving_back() override { windows_.leave_unmapping(); }
  PagesToGiveBack pages_to_give_back() override { return windows_.left(); }

 private:
  // The run of data or of hole that the position is in, as the file system
  // tells it now. A hole to the end of a file that is shorter now is no
  // end: the file was cut short.
  void find_region() {
    sys::Region region;
    if (!region_ahead_.take(position_, region.end, region.hole)) region = sys::region_at(fd_, position_, end_);
    region_start_ = position_;
    region_end_ = region.end;
    region_is_hole_ = region.hole;
    if (region.hole && region.end == end_ && sys::size_of(fd_) < end_) failed_ = true;
  }

  int fd_;
  std::int64_t position_;
  std::int64_t end_;
  std::int64_t region_start_ = 0;
  std::int64_t region_end_ = 0;
  bool region_is_hole_ = false;
  bool mapping_ = MappedWindows::kept > 0;
  bool by_position_ = false;
  bool failed_ = false;
  MappedWindows windows_;
  BlockReader reader_;  // where the file cannot be mapped
  RegionAhead region_ahead_;
};

}  // namespace

std::unique_ptr<ByteSource> InputFile::bytes_from(std::int64_t offset) {
  return std::make_unique<FileBytes>(fd_, offset, size_);
}

Bytes BlockReader::at(std::int64_t position, std::size_t max) {
  if (failed_ || position >= end_) return {};
  bool in_buffer =
      buffer_ && position >= buffer_start_ && position < buffer_start_ + static_cast<std::int64_t>(buffer_length_);
  if (!in_buffer) {
    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(read_block);
    // No further than max (the rest of the run of data that the position
    // is in): the hole after it is never read.
    std::size_t count = std::min({read_block, max, static_cast<std::size_t>(end_ - position)});
    std::int64_t n = sys::read_at(fd_, buffer_.get(), count, position);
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

}  // namespace xormend::fs
