// A stream read into two windows in turn.
#include "input_stream.h"

#include <algorithm>
#include <cstdio>

#include "stop_signals.h"
#include "sys.h"

namespace xormend::fs {
namespace {

// Read at a time into a window: pieces long enough to be worth a block of
// the pass (a pipe hands out 64 KiB a read).
constexpr std::size_t stream_piece = std::size_t{1} << 20;

// A pipe's buffer is asked to hold this much: with the 64 KiB that Linux
// gives a pipe, its writer and this reader take turns so often that the
// pipe costs more than the pass (the most an unprivileged process may ask
// for, by default).
constexpr int pipe_buffer = 1 << 20;

// While a stream has nothing to read, a stop signal is looked for this
// often: a writer that stalls must not keep Ctrl-C from ending the run.
constexpr int stop_check_ms = 200;

// One read of up to count bytes: 0 at the end, -1 on failure or a stop.
std::int64_t read_once(int fd, unsigned char* bytes, std::size_t count) {
  while (!sys::wait_readable(fd, stop_check_ms)) {
    if (stop_requested()) return -1;
  }
  return sys::read_on(fd, bytes, count);
}

class StreamBytes final : public ByteSource {
 public:
  explicit StreamBytes(int fd) : fd_(fd) {}

  Bytes peek(std::size_t max) override {
    if (failed_) return {};
    std::int64_t window_end = start_ + static_cast<std::int64_t>(length_);
    if (position_ == window_end && !ended_) {
      if (length_ == stream_window || !window_) next_window();
      fill();
      window_end = start_ + static_cast<std::int64_t>(length_);
    }
    if (failed_ || position_ >= window_end) return {};
    auto at = static_cast<std::size_t>(position_ - start_);
    return {window_.get() + current_ * stream_window + at, std::min(max, length_ - at)};
  }
  void advance(std::size_t count) override { position_ += static_cast<std::int64_t>(count); }
  bool failed() const override { return failed_; }
  bool holds(const void*) const override { return false; }
  // A window is written over only once the position has passed the whole
  // of the other one.
  std::size_t kept_behind() const override { return stream_window; }

 private:
  // The other window takes over from here; the bytes it held are given up.
  void next_window() {
    if (!window_) {
      window_ = std::make_unique_for_overwrite<unsigned char[]>(2 * stream_window);
    } else {
      current_ = 1 - current_;
    }
    start_ = position_;
    length_ = 0;
  }

  // Reads on into the current window, a piece or to the stream's end.
  void fill() {
    unsigned char* window = window_.get() + current_ * stream_window;
    std::size_t goal = std::min(stream_window, length_ + stream_piece);
    while (length_ < goal) {
      std::int64_t n = read_once(fd_, window + length_, goal - length_);
      if (n < 0) failed_ = true;
      if (n <= 0) {
        ended_ = true;
        return;
      }
      length_ += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  std::unique_ptr<unsigned char[]> window_;  // both windows, one after the other
  unsigned current_ = 0;
  std::int64_t start_ = 0;  // where the current window begins in the stream
  std::size_t length_ = 0;  // what it holds
  std::int64_t position_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace

InputStream::~InputStream() { close(); }

bool InputStream::names_stream(const char* name) { return sys::names_fifo(name); }

Opened InputStream::open(const char* name) {
  close();
  fd_ = sys::open_for_reading(name);
  if (fd_ < 0) return Opened::failed;
  owned_ = true;
  if (sys::is_stream(fd_)) {
    sys::widen_pipe(fd_, pipe_buffer);
    return Opened::ok;
  }
  close();
  return Opened::not_regular;
}

Opened InputStream::open_standard_input() {
  close();
  if (!sys::is_stream(0) && !sys::is_regular(0)) return Opened::not_regular;
  // On Windows standard input starts in text mode, which would end a mend
  // file at its first byte 0x1A and drop the CR of every CR LF.
  use_binary_mode(stdin);
  fd_ = 0;
  if (sys::is_stream(0)) sys::widen_pipe(0, pipe_buffer);
  return Opened::ok;
}

void InputStream::close() {
  if (fd_ >= 0 && owned_) sys::close_file(fd_);
  fd_ = -1;
  owned_ = false;
}

bool InputStream::read(unsigned char* bytes, std::size_t count, std::size_t& nread) {
  nread = 0;
  while (nread < count) {
    std::int64_t n = read_once(fd_, bytes + nread, count - nread);
    if (n < 0) return false;
    if (n == 0) break;
    nread += static_cast<std::size_t>(n);
  }
  return true;
}

std::unique_ptr<ByteSource> InputStream::bytes() { return std::make_unique<StreamBytes>(fd_); }

}  // namespace xormend::fs
