// The mend file: a 184-byte text header followed by the XOR data, and the
// operations that read and verify it before apply mode changes anything.
//
//   offset  size  field
//        0     8  version   "%08lx", always "00000001"
//        8    80  old_name  zero-terminated, zero-filled
//       88    80  bak_name  zero-terminated, zero-filled
//      168     8  data_sum  "%08lx": byte sum of the XOR data (offset 184 on)
//      176     8  old_sum   "%08lx": byte sum of the whole old file
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "status.h"
#include "stream.h"

namespace xormend {

inline constexpr std::size_t kHeaderSize = 184;
inline constexpr std::size_t kFieldWidth = 8;   // a 32-bit value in hexadecimal
inline constexpr std::size_t kNameSize = 80;    // at most 79 characters and a zero byte

inline constexpr std::size_t kVersionOffset = 0;
inline constexpr std::size_t kOldNameOffset = 8;
inline constexpr std::size_t kBakNameOffset = 88;
inline constexpr std::size_t kDataSumOffset = 168;
inline constexpr std::size_t kOldSumOffset = 176;

inline constexpr std::uint32_t kMendVersion = 1;

struct MendHeader {
  std::array<unsigned char, kHeaderSize> bytes{};
};

using HeaderBytes = std::span<const unsigned char, kHeaderSize>;

// Places value as eight lower-case, zero-filled hexadecimal digits.
void write_field(MendHeader& header, std::size_t offset, std::uint32_t value);

// Reads the field at offset as "%8lx" does, never looking past the header's
// last byte: white space skipped, then at most eight characters of an
// optional sign (minus negates modulo 2^32), an optional "0x" or "0X" and
// hexadecimal digits. Empty when no digit can be read.
std::optional<std::uint32_t> read_field(HeaderBytes header, std::size_t offset);

// Copies name, which must be shorter than kNameSize, into its field.
void write_name(MendHeader& header, std::size_t offset, const char* name);

// The name field at offset as a string; null when it holds no zero byte.
const char* read_name(const MendHeader& header, std::size_t offset);

// Byte sum of everything from the stream's position to its end, read in
// 8192-byte blocks.
Status stream_sum(Input input, std::uint32_t& sum);

// Succeeds when the rest of the stream has the byte sum expected, and puts
// the stream back where it was; otherwise the corruption message with the
// input's name.
Status verify_sum(Input input, std::optional<std::uint32_t> expected);

// Prints "Verifying" with the mend file's name, reads and tests the header
// and verifies the XOR data; leaves the mend file at offset 184.
Status read_header(Input mend, MendHeader& header, std::FILE* progress);

// Opens old_name for reading over buffer and verifies it against old_sum;
// leaves it open at its start in old_file.
Status open_old(const MendHeader& header, StreamBuffer& buffer, FilePtr& old_file);

}  // namespace xormend
