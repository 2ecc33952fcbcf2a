// Which blocks of a new file are taken from the old file by sharing, which
// are written and which are left as holes: the rule alone, with no file in
// it. The new file's bytes come in order, each piece with the record of what
// the pass found of it (byte_io.h); the rule decides from that record alone,
// and never looks at the XOR data. Where the XOR data are zero over a whole
// block that the old file holds whole, the new block is the old one, and
// runs of such blocks at least min_run long are shared. Of the rest, a block
// of zeros is left as a hole and everything else is written. The last part
// of a block is shared only where both files end with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "byte_io.h"

namespace xormend {

// What the plan decides, in the order of the file; what it skips is a hole.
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
  // block_size: the file system's, a multiple of ZeroRecord::unit; min_run:
  // a multiple of it.
  SharePlan(std::uint32_t block_size, std::int64_t min_run, std::int64_t old_size, std::int64_t new_size);

  // The next bytes of the new file (as many as record counts, at its
  // offset, which is where the bytes taken so far end). A run of shareable
  // blocks is held back until it ends.
  bool take(const unsigned char* bytes, const ZeroRecord& record, PlanSteps& steps);
  // The end of the new file: what is held back is decided.
  bool finish(PlanSteps& steps);
  // The shortest run worth sharing on a file system of this block size.
  static std::int64_t min_run_for(std::uint32_t block_size);
  // From now on nothing more is shared (the file system refused).
  void stop_sharing() { can_share_ = false; }

 private:
  // What the record told of one block.
  struct Look {
    bool first_zero;
    bool output_zero;
  };
  bool take_blocks(const unsigned char* bytes, const ZeroRecord& record, std::size_t count, PlanSteps& steps);
  bool take_block(std::int64_t offset, const unsigned char* bytes, std::size_t count, Look look, PlanSteps& steps);
  bool write_pending(PlanSteps& steps);
  void extend_run(const unsigned char* bytes, std::int64_t offset, std::size_t count, bool output_zero);
  bool end_run(PlanSteps& steps);
  bool write_run(PlanSteps& steps, std::int64_t start, std::int64_t length);

  std::uint32_t block_size_;
  std::int64_t min_run_;
  std::int64_t old_size_;
  std::int64_t new_size_;
  bool can_share_ = true;
  std::int64_t taken_ = 0;  // bytes decided or in the run
  // Blocks to be written that follow each other in the bytes being taken.
  const unsigned char* pending_ = nullptr;
  std::int64_t pending_start_ = 0;
  std::size_t pending_length_ = 0;
  // The run of shareable blocks not yet decided, with its first bytes and
  // which of its blocks are zeros while it is too short to share.
  std::int64_t run_start_ = 0;
  std::int64_t run_length_ = 0;
  std::unique_ptr<unsigned char[]> run_bytes_;
  std::unique_ptr<bool[]> run_zero_;
  // The part of a block that the last bytes taken left for the next, and
  // what the records told of it so far.
  std::unique_ptr<unsigned char[]> part_block_;
  std::size_t part_length_ = 0;
  Look part_look_{true, true};
};

}  // namespace xormend
