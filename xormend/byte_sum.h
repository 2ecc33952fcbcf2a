// The byte sum that guards the XOR data and the old file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xormend {

// Returns sum plus the values of the bytes (0 to 255 each), modulo 2^32.
std::uint32_t byte_sum(const unsigned char* bytes, std::size_t count, std::uint32_t sum);

// The portable form that the above uses where the processor has no SSE2;
// compiled everywhere, so that the tests check it on every machine.
std::uint32_t byte_sum_portable(const unsigned char* bytes, std::size_t count, std::uint32_t sum);

}  // namespace xormend
