/*
 * Converts between the fixed text header of a mend file and the values the program uses. The field
 * functions write and parse hexadecimal numbers and names at given offsets; take_header() runs the
 * reading side in order: length, version, names, then sums. A recognised compressor only changes
 * which failure message is given, never whether the header is accepted.
 */
#include "mend_header.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "names.h"

namespace xormend {
namespace {

bool is_white_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A 32-bit value needs at most eight digits, so text always has room for them and the terminator.
void write_field(MendHeader& header, std::size_t offset, std::uint32_t value) {
  char text[field_width + 1];  // the formatter's terminator is no part of the header
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value));
  std::memcpy(header.bytes.data() + offset, text, field_width);
}

// A "0x" without a digit after it reads as the number 0, as the C library's
// scanner takes it.
std::optional<std::uint32_t> read_field(HeaderBytes header, std::size_t offset) {
  std::size_t at = offset;
  while (at < header_size && is_white_space(header[at])) ++at;
  // Skipped white space does not count towards the width: with one space at 168, the digits come
  // from 169 to 176, the last being the first byte of the next field. The cap matters for the
  // field at 176, where the same space would put the end at 185.
  std::size_t end = at + field_width < header_size ? at + field_width : header_size;
  bool negative = false;
  if (at < end && (header[at] == '+' || header[at] == '-')) negative = header[at++] == '-';
  bool has_digits = false;
  // A leading zero is a digit by itself, so "00000001" takes one zero here and the other seven
  // characters in the loop.
  if (at < end && header[at] == '0') {
    has_digits = true;
    ++at;
    if (at < end && (header[at] == 'x' || header[at] == 'X')) ++at;
  }
  std::uint32_t value = 0;
  for (; at < end && hex_digit_value(header[at]) >= 0; ++at) {
    value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(header[at]));
    has_digits = true;
  }
  if (!has_digits) return std::nullopt;
  // "-1" gives ffffffff.
  return negative ? 0u - value : value;
}

// Only the name and its zero byte are copied; the rest of the field keeps what it held, which is
// zeros in a fresh MendHeader.
void write_name(MendHeader& header, std::size_t offset, const char* name) {
  std::memcpy(header.bytes.data() + offset, name, std::strlen(name) + 1);
}

const char* read_name(const MendHeader& header, std::size_t offset) {
  const unsigned char* field = header.bytes.data() + offset;
  // The search stops at the field's end, so an unterminated name cannot run on into the next
  // field.
  if (std::memchr(field, 0, name_size) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(field);
}

char* read_name(MendHeader& header, std::size_t offset) {
  return const_cast<char*>(read_name(static_cast<const MendHeader&>(header), offset));
}

// A name field without a zero byte is never written by create mode; such a
// header is treated as a damaged mend file.
const char* compressed_with(const unsigned char* bytes, std::size_t count) {
  struct Magic {
    const char* tool;
    std::string_view bytes;
  };
  // Lengths are explicit because the xz signature ends in a zero byte, which a length taken from
  // the string would drop.
  static constexpr Magic magics[] = {
      {"zstd", {"\x28\xb5\x2f\xfd", 4}},
      {"xz",
       {"\xfd"
        "7zXZ\0",
        6}},
      {"gzip", {"\x1f\x8b", 2}},
      {"bzip2", {"BZh", 3}},
  };
  for (const Magic& magic : magics) {
    // The count is tested first, so that a very short input is not read past its end.
    if (count >= magic.bytes.size() && std::memcmp(bytes, magic.bytes.data(), magic.bytes.size()) == 0) {
      return magic.tool;
    }
  }
  return nullptr;
}

Status take_header(const unsigned char* bytes, std::size_t nread, const char* mend_name, MendHeader& header,
                   HeaderRecord& record) {
  const char* compressor = compressed_with(bytes, nread);
  if (nread < header_size) {
    return compressor ? failure(Message::truncated_compressed, mend_name, compressor)
                      : failure(Message::truncated, mend_name);
  }
  std::memcpy(header.bytes.data(), bytes, header_size);
  // An unreadable version is an empty optional, which also compares unequal and fails here.
  if (read_field(header.bytes, version_offset) != mend_version) {
    return compressor ? failure(Message::version_compressed, mend_name, compressor) : failure(Message::unknown_version);
  }
  char* old_name = read_name(header, old_name_offset);
  char* bak_name = read_name(header, bak_name_offset);
  if (old_name == nullptr || bak_name == nullptr) return failure(Message::corrupted, mend_name);
  use_native_separators(old_name);
  use_native_separators(bak_name);
  // The names point into header, so header must outlive record and stay in place. Record is set
  // only on success, whereas header is already overwritten when the version or a name fails.
  record = {old_name, bak_name, read_field(header.bytes, data_sum_offset), read_field(header.bytes, old_sum_offset)};
  return success();
}

}  // namespace xormend
