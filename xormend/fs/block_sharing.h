// The blocks of a new file that are taken from the old file at the same
// offsets, by sharing them (a reflink) rather than copying them, and those
// left as holes. Which blocks is the share plan's rule (share_plan.h); this
// does what it decides.
#pragma once

#include <cstdint>
#include <memory>

#include "byte_io.h"
#include "share_plan.h"

namespace xormend::fs {

class InputFile;
class WriteBack;

class BlockSharing {
 public:
  // For a fresh file open at to_fd, of size bytes, on the file system of
  // old: null where the file system cannot share (one block is shared to
  // find out, and taken away again). The file is given its size.
  // What is written is told to write_back, which must outlive this.
  static std::unique_ptr<BlockSharing> start(int to_fd, const InputFile& old, std::int64_t size, WriteBack& write_back);
  BlockSharing(int to_fd, int old_fd, std::uint32_t block_size, std::int64_t old_size, std::int64_t size,
               WriteBack& write_back);

  // The next bytes of the new file, with what the pass found of them;
  // false on failure.
  bool take(Bytes bytes, const ZeroRecord& record);
  // The end of the new file: what is held back is written or shared.
  bool finish();
  bool took_from_old() const { return took_from_old_; }

 private:
  class Steps;
  bool copy_from_old(std::int64_t offset, std::int64_t count);
  bool write_data(std::int64_t offset, std::size_t count);
  // Gives the file at least end bytes, before a step writes or shares there.
  bool grow_to(std::int64_t end);
  bool write_at(const unsigned char* bytes, std::size_t count, std::int64_t offset);

  int to_fd_;
  int old_fd_;
  WriteBack& write_back_;
  std::uint32_t block_size_;
  SharePlan plan_;
  bool can_share_ = true;
  bool took_from_old_ = false;
  bool failed_ = false;
  std::int64_t sized_ = 0;  // the file's size as set
  std::unique_ptr<unsigned char[]> copy_buffer_;
};

}  // namespace xormend::fs
