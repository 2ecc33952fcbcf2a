// The one writer of the image file. Region writers hand it whole sectors or
// ask it for runs of zero sectors; it turns zero runs into holes on a regular
// file and into large batched writes on anything else, so that neither the
// time nor the memory of a run grows with the size of the free space. After
// every call the file holds exactly the sectors written so far.
#pragma once

#include "bytes.h"
#include "progress.h"

#include <cstdint>
#include <optional>

namespace hfsmint {

class ImageOutput {
 public:
  // fd is open for writing at the start of the image; name is how the user
  // named it and appears in the message of a failed write.
  ImageOutput(int fd, const char* name);
  // Erases the progress line, if one is shown.
  ~ImageOutput();
  ImageOutput(const ImageOutput&) = delete;
  ImageOutput& operator=(const ImageOutput&) = delete;

  // From now on, a progress line on standard error for an image of
  // total_nsecs sectors, until the output ends or fails.
  void show_progress(std::uint64_t total_nsecs);

  void write_sectors(const std::uint8_t* sectors, std::uint32_t count);
  void write_sector(const Sector& sector) { write_sectors(sector.data(), 1); }
  void write_zero_sectors(std::int64_t count);

  std::uint64_t nsecs_written() const { return nsecs_written_; }
  // True on a regular file, where zero runs are holes; elsewhere every byte is written.
  bool leaves_holes() const { return leaves_holes_; }

 private:
  void leave_hole(std::uint64_t nbytes);
  void write_zero_bytes(std::uint64_t nbytes);
  void write_bytes(const std::uint8_t* bytes, std::uint64_t nbytes);
  void note_progress(std::uint64_t nbytes);
  [[noreturn]] void fail(int error);

  int fd_;
  const char* name_;
  bool leaves_holes_;
  std::uint64_t nsecs_written_ = 0;
  std::optional<ProgressLine> progress_;
};

}  // namespace hfsmint
