#include "image_output.h"

#include "messages.h"
#include "platform.h"

#include <cerrno>
#include <cstdlib>

namespace hfsmint {

ImageOutput::ImageOutput(int fd, const char* name)
    : fd_(fd), name_(name), leaves_holes_(platform::can_leave_holes(fd)) {
  if (leaves_holes_) platform::make_sparse(fd_);
}

ImageOutput::~ImageOutput() {
  if (progress_) progress_->erase();
}

void ImageOutput::show_progress(std::uint64_t total_nsecs) { progress_.emplace(total_nsecs * SECSIZE); }

void ImageOutput::write_sectors(const std::uint8_t* sectors, std::uint32_t count) {
  write_bytes(sectors, std::uint64_t{count} * SECSIZE);
  nsecs_written_ += count;
}

void ImageOutput::write_zero_sectors(std::int64_t count) {
  if (count <= 0) return;
  const std::uint64_t nbytes = static_cast<std::uint64_t>(count) * SECSIZE;
  if (leaves_holes_)
    leave_hole(nbytes);
  else
    write_zero_bytes(nbytes);
  nsecs_written_ += static_cast<std::uint64_t>(count);
}

// The image is written forward from an emptied file, so its length is the
// current offset: skipping forward and extending the file to the new offset
// leaves a hole that reads as zeros, one run at a time.
void ImageOutput::leave_hole(std::uint64_t nbytes) {
  if (int error = platform::leave_hole(fd_, nbytes); error != 0) fail(error);
}

void ImageOutput::write_zero_bytes(std::uint64_t nbytes) {
  while (nbytes > 0) {
    std::int64_t done = platform::write_zeros(fd_, nbytes);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) fail(done < 0 ? errno : ENOSPC);
    nbytes -= static_cast<std::uint64_t>(done);
    note_progress(static_cast<std::uint64_t>(done));
  }
}

void ImageOutput::write_bytes(const std::uint8_t* bytes, std::uint64_t nbytes) {
  while (nbytes > 0) {
    std::int64_t done = platform::write_bytes(fd_, bytes, nbytes);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) fail(done < 0 ? errno : ENOSPC);
    bytes += done;
    nbytes -= static_cast<std::uint64_t>(done);
    note_progress(static_cast<std::uint64_t>(done));
  }
}

void ImageOutput::note_progress(std::uint64_t nbytes) {
  if (progress_) progress_->advance(nbytes);
}

// The progress line goes before the message, which then stands alone.
void ImageOutput::fail(int error) {
  if (progress_) progress_->erase();
  report_write_failure(name_, error);
  std::_Exit(status_output);
}

}  // namespace hfsmint
