// Which blocks of a new file are taken from the old file by sharing, and
// which are written: the rule alone, with no file in it. The new file's
// bytes come in order, each with the byte of the XOR data it was made from.
// Where the XOR data are zero over a whole block that the old file holds
// whole, the new block is the old one, and runs of such blocks at least
// min_run long are shared; everything else is written. The last part of a
// block is shared only where both files end with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace xormend {

// What the plan decides, in the order of the file.
class PlanSteps {
 public:
  virtual ~PlanSteps() = default;
  // Writes count bytes at offset; false on failure.
  virtual bool write(std::int64_t offset, const unsigned char* bytes, std::size_t count) = 0;
  // Takes length bytes at offset from the old file; false on failure.
  virtual bool share(std::int64_t offset, std::int64_t length) = 0;
};

class SharePlan {
 public:
  // block_size: the file system's; min_run: a multiple of it.
  SharePlan(std::uint32_t block_size, std::int64_t min_run, std::int64_t old_size, std::int64_t new_size);

  // The next count bytes of the new file, and of the XOR data they were
  // made from (first_zero: known to be all zeros). A run of shareable
  // blocks is held back until it ends.
  bool take(const unsigned char* bytes, const unsigned char* first, std::size_t count, PlanSteps& steps,
            bool first_zero = false);
  // The end of the new file: what is held back is decided.
  bool finish(PlanSteps& steps);
  // The shortest run worth sharing on a file system of this block size.
  static std::int64_t min_run_for(std::uint32_t block_size);
  // From now on nothing more is shared (the file system refused).
  void stop_sharing() { can_share_ = false; }

 private:
  bool take_blocks(const unsigned char* bytes, const unsigned char* first, std::size_t count, PlanSteps& steps,
                   bool first_zero);
  void extend_run(const unsigned char* bytes, std::int64_t offset, std::size_t count);
  bool end_run(PlanSteps& steps);

  std::uint32_t block_size_;
  std::int64_t min_run_;
  std::int64_t old_size_;
  std::int64_t new_size_;
  bool can_share_ = true;
  std::int64_t taken_ = 0;  // bytes decided or in the run
  // The run of shareable blocks not yet decided, with its first bytes while
  // it is too short to share, and the part of a block that the last bytes
  // taken left for the next.
  std::int64_t run_start_ = 0;
  std::int64_t run_length_ = 0;
  std::unique_ptr<unsigned char[]> run_bytes_;
  std::unique_ptr<unsigned char[]> part_block_;
  std::unique_ptr<unsigned char[]> part_first_;
  std::size_t part_length_ = 0;
};

}  // namespace xormend
