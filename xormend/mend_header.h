// The mend file: a 184-byte text header followed by the XOR data.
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
#include <optional>
#include <span>

#include "status.h"

namespace xormend {

inline constexpr std::size_t header_size = 184;
inline constexpr std::size_t field_width = 8;  // a 32-bit value in hexadecimal
inline constexpr std::size_t name_size = 80;   // at most 79 characters and a zero byte

inline constexpr std::size_t version_offset = 0;
inline constexpr std::size_t old_name_offset = 8;
inline constexpr std::size_t bak_name_offset = 88;
inline constexpr std::size_t data_sum_offset = 168;
inline constexpr std::size_t old_sum_offset = 176;

inline constexpr std::uint32_t mend_version = 1;

struct MendHeader {
  std::array<unsigned char, header_size> bytes{};
};

using HeaderBytes = std::span<const unsigned char, header_size>;

// Places value as eight lower-case, zero-filled hexadecimal digits.
void write_field(MendHeader& header, std::size_t offset, std::uint32_t value);

// Reads the field at offset as "%8lx" does, never looking past the header's
// last byte: white space skipped, then at most eight characters of an
// optional sign (minus negates modulo 2^32), an optional "0x" or "0X" and
// hexadecimal digits. Empty when no digit can be read.
std::optional<std::uint32_t> read_field(HeaderBytes header, std::size_t offset);

// Copies name, which must be shorter than name_size, into its field.
void write_name(MendHeader& header, std::size_t offset, const char* name);

// The name field at offset as a string; null when it holds no zero byte.
const char* read_name(const MendHeader& header, std::size_t offset);
char* read_name(MendHeader& header, std::size_t offset);

// The compressor whose files begin as bytes do (zstd, xz, gzip, bzip2), or
// null: a mend file someone forgot to decompress.
const char* compressed_with(const unsigned char* bytes, std::size_t count);

// What apply mode takes from a header, read once as it is tested: the two
// names, which point into the header's bytes and part at this system's
// separators; the two sums, empty where a field holds no number (the
// check of that sum then fails).
struct HeaderRecord {
  const char* old_name = nullptr;
  const char* bak_name = nullptr;
  std::optional<std::uint32_t> data_sum;
  std::optional<std::uint32_t> old_sum;
};

// Takes the first bytes of a mend file (nread of them, at most
// header_size) into header, tests them (the length, the version and the
// name fields) and reads them into record. mend_name is the name the
// messages give the mend file. A mend file that begins as a compressor's
// files do fails with a hint.
Status take_header(const unsigned char* bytes, std::size_t nread, const char* mend_name, MendHeader& header,
                   HeaderRecord& record);

}  // namespace xormend
