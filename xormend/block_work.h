// The block work of the pass: one block's bytes of both inputs read where
// they are to be read, combined by exclusive-or and summed, with the record
// of its zeros, on whichever thread runs it. What a block is made of is the
// reader's (pass_reader.h); when it is taken, and what its outcome means,
// the pass's (pass.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_io.h"
#include "combine.h"
#include "input_hashes.h"
#include "workers.h"

namespace xormend {

// What the reader finds as it reads on, in the order of the inputs: a block
// to combine or to sum, a run where both inputs are holes (or the second
// input's hole, once the first has ended), or what a peek told.
enum class Step { combine, sum_second, holes, second_hole, first_failed, first_ended, second_failed };

// Where a block's bytes of one input come from: read by position from at on
// by the thread that works on the block; or used in place, where they lie,
// with the position after them in the input and how far past it the input
// keeps them in place.
struct Origin {
  std::int64_t at = -1;
  bool in_place = false;
  std::int64_t end = 0;
  std::size_t kept = 0;
};

struct BlockWork final : Task {
  Step step = Step::combine;
  const unsigned char* first = nullptr;   // zeros where a hole
  const unsigned char* second = nullptr;  // the fill bytes where filled, zeros where a hole
  std::size_t count = 0;
  std::int64_t holes = 0;  // the length of a run of holes
  bool filled = false;
  unsigned char* out = nullptr;
  // Where the bytes of each input come from. Those that the thread reads by
  // position go, the first input's, into in, the second's into out (which
  // they are combined into).
  unsigned char* in = nullptr;
  const ByteSource* first_source = nullptr;
  const ByteSource* second_source = nullptr;
  Origin first_from, second_from;
  // What the work found: the sums, and which units were zeros (the one
  // look at the inputs' bytes that the output decides from). A fault is the
  // address of a byte that could not be read: a mapped page that raised a
  // signal under the guard, or the start of bytes that could not be read by
  // position.
  BlockSums sums;
  ZeroRecord record;
  bool faulted = false;
  const void* fault = nullptr;
  // Where the pass keeps hashes of the inputs (input_hashes.h): which of the
  // block's bytes are data (not a hole, not the fill bytes), where they lie
  // in their inputs, and their hashes.
  const InputHashes* hashes = nullptr;
  bool first_data = false, second_data = false;
  std::int64_t first_at = 0, second_at = 0;
  BlockHash first_hash, second_hash;

  // Ready to be made again: nothing to read yet, no fault.
  void clear() {
    first_from = second_from = {};
    fault = nullptr;
    first_data = second_data = false;
  }
  // Reads, then combines or sums, under the guard.
  void run() override;
  // Reads what is to be read by position, once: on the thread that works on
  // the block, or before, on the thread that hands it out, where an input's
  // reads are made one at a time anyway. False on a fault.
  bool read_inputs();

 private:
  bool hash(bool before_work);
};

// The first input's bytes of a block whose second input faulted, summed
// again under the guard without the second's; false where they fault too.
bool sum_first_again(const BlockWork& work, std::uint64_t& sum);

}  // namespace xormend
