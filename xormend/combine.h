// The loop that combines one block by exclusive-or while it sums it and
// notes its zeros; the pass (pass.h) runs it over each block of file data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_io.h"

namespace xormend {

// Byte sums of one block, exact (a block is far too short for 64 bits to
// wrap); the 32-bit sum of a file is the low half of their total.
struct BlockSums {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t output = 0;
};

// out[i] = first[i] ^ second[i] for every i below count, adding the bytes of
// first, second and out to sums, and noting in zeros (started for these
// count bytes: its offset tells where its units end) which units of first
// and of out are all zeros, in one pass over memory. out may be first or
// second.
void combine_block(const unsigned char* first, const unsigned char* second, unsigned char* out, std::size_t count,
                   BlockSums& sums, ZeroRecord& zeros);

// The portable form that the above uses where the processor has no SSE2;
// compiled everywhere, so that the tests check it on every machine.
void combine_block_portable(const unsigned char* first, const unsigned char* second, unsigned char* out,
                            std::size_t count, BlockSums& sums, ZeroRecord& zeros);

}  // namespace xormend
