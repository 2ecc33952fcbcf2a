// What create mode keeps of its two inputs between the passes of a mend
// file written forward only (to a pipe): a hash of each MiB of each input,
// recorded by the first pass and compared by the second, so that a change
// between the two that keeps the byte sums, the size and the times (a
// store through a shared writable mapping) still fails the run.
//
// A block's bytes of an input are hashed (XXH3, 64 bits) on the thread that
// works on the block, a piece at a time, each piece within one unit
// (hash_unit bytes of the input's offsets) and seeded with its offset; the
// hashes of the pieces within a MiB are added up. A MiB's total is thus the
// same however the pass cuts its blocks at the units' edges (its block
// size, its mapping windows, its threads); where a block ends inside a unit
// (at an input's end, or a hole's on a file system of small blocks), the
// cut lies where the sizes and the holes of the inputs put it. Holes are
// not hashed: a hole that became data, or data that became a hole, changes
// the total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xormend {

inline constexpr std::size_t hash_unit = std::size_t{4} << 10;
inline constexpr std::int64_t hash_span = std::int64_t{1} << 20;

// What one block adds to the totals of one input: it touches at most two
// MiBs.
struct BlockHash {
  std::int64_t spans[2] = {-1, -1};
  std::uint64_t totals[2] = {0, 0};
  // Adds the hashes of count bytes that lie at offset at of the input.
  void add(const unsigned char* bytes, std::int64_t at, std::size_t count);
};

class InputHashes {
 public:
  enum class Changed { none, first, second };

  // For inputs of these sizes; std::bad_alloc where the room cannot be had.
  InputHashes(std::int64_t first_size, std::int64_t second_size);

  // False in the first pass, which records; true in every later one, which
  // compares.
  bool comparing() const { return comparing_; }
  // Takes one block's hashes of each input, blocks in the order of the
  // inputs. False once a MiB of either input is found to differ from what
  // the first pass recorded.
  bool take(const BlockHash& first, const BlockHash& second);
  // At the end of a whole pass: the MiBs not yet looked at are; false on a
  // difference. The next pass compares.
  bool finish();
  // The input found to differ (the first one where both do in the same
  // MiB), or none.
  Changed changed() const;

 private:
  struct Input {
    std::vector<std::uint64_t> totals;
    std::int64_t open = 0;    // the first MiB not yet closed
    std::uint64_t total = 0;  // of that MiB so far
    std::int64_t differs_at = -1;
  };
  void take_one(Input& input, const BlockHash& hash);
  void close_before(Input& input, std::int64_t span);

  Input first_, second_;
  bool comparing_ = false;
};

}  // namespace xormend
