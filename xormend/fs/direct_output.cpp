// A device or a pipe, written in batches.
#include <algorithm>
#include <cstring>

#include "output.h"
#include "sys.h"

namespace xormend::fs {
namespace {

// write() sends the buffer on each time it fills: 300 KiB given to an empty buffer go out as two
// batches, and 44 KiB wait.
constexpr std::size_t batch = std::size_t{128} << 10;

}  // namespace

DirectOutput::~DirectOutput() {
  // Bytes still in the buffer are dropped here; close() is what writes them.
  if (fd_ >= 0) sys::close_file(fd_);
}

bool DirectOutput::open(const char* name) {
  fd_ = sys::open_for_writing(name);
  return started();
}

// Standard output is written forward only, whatever it is: where it is a
// file opened to append, a write at its start would append.
bool DirectOutput::open_standard_output() {
  // A duplicate, so that closing fd_ leaves descriptor 1 open.
  fd_ = sys::duplicate(1);
  bool opened = started();
  start_ = -1;
  return opened;
}

bool DirectOutput::is_terminal() const { return sys::is_terminal(fd_); }

bool DirectOutput::started() {
  if (fd_ < 0) return false;
  start_ = sys::position(fd_);
  buffer_ = std::make_unique<unsigned char[]>(batch);
  return true;
}

std::optional<FileId> DirectOutput::id() const { return sys::id_of(fd_); }

bool DirectOutput::write(Bytes bytes) {
  if (failed_) return false;
  const unsigned char* at = bytes.data();
  std::size_t count = bytes.size();
  while (count > 0) {
    std::size_t n = std::min(count, batch - buffered_);
    std::memcpy(buffer_.get() + buffered_, at, n);
    buffered_ += n;
    at += n;
    count -= n;
    if (buffered_ == batch && !push()) return false;
  }
  return true;
}

bool DirectOutput::push() {
  if (buffered_ == 0) return !failed_;
  bool written = noted(sys::write_all(fd_, buffer_.get(), buffered_));
  // Emptied after a failure too, so that close() does not write the same bytes again.
  buffered_ = 0;
  if (!written) failed_ = true;
  return written;
}

// The buffer goes out first: it may still hold the old start, which, pushed later, would land over
// the new bytes.
bool DirectOutput::rewrite_start(Bytes bytes) {
  return push() && start_ >= 0 && noted(sys::write_all_at(fd_, bytes.data(), bytes.size(), start_));
}

bool DirectOutput::close() {
  bool ok = push();
  if (!noted(sys::close_file(fd_))) ok = false;
  // Keeps the destructor from closing it again.
  fd_ = -1;
  return ok && !failed_;
}

bool DirectOutput::noted(bool ok) {
  // The first failure's reason stays, whatever fails after it.
  if (!ok && error_ == 0) error_ = last_error();
  return ok;
}

}  // namespace xormend::fs
