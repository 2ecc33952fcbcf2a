// The one routine through which both modes move file data.
#pragma once

#include <cstdint>
#include <cstdio>

#include "status.h"
#include "stream.h"

namespace xormend {

// The byte that stands in for the second input beyond its end.
inline constexpr unsigned char kFillByte = 0xA5;

// Writes first XOR second to output, block by block, until first is
// exhausted; second is extended with kFillByte where it is shorter. When
// given, second_sum receives the byte sum of the whole second input (read
// to its end) and output_sum that of everything written. Closes nothing.
Status xor_streams(Input first, Input second, std::FILE* output, std::uint32_t* second_sum,
                   std::uint32_t* output_sum);

}  // namespace xormend
