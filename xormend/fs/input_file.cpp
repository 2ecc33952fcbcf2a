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

std::vector<Range> InputFile::data_between(std::int64_t start, std::int64_t end) const {
  return sys::data_between(fd_, start, end);
}

// May give fewer than max bytes, since a result stops at the buffer's end; it points into the
// buffer, so it holds only until a later call refills it.
Bytes BlockReader::at(std::int64_t position, std::size_t max) {
  constexpr std::size_t read_block = std::size_t{256} << 10;
  if (failed_ || position >= end_) return {};
  bool in_buffer =
      buffer_ && position >= buffer_start_ && position < buffer_start_ + static_cast<std::int64_t>(buffer_length_);
  if (!in_buffer) {
    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(read_block);
    // With 300 KiB left this asks for 256 KiB, and after a full read, for the last 44 KiB.
    auto count = static_cast<std::size_t>(std::min<std::int64_t>(read_block, end_ - position));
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
