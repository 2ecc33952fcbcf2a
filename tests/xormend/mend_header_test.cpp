#include "mend_header.h"

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "names.h"

namespace xormend {
namespace {

// Copies only the characters of the text, with no terminator and no bounds check, so offset plus
// length must stay inside the header. A text longer than its field runs on into the next one,
// which some tests rely on.
MendHeader header_with(std::size_t offset, std::string_view text) {
  MendHeader header;
  std::memcpy(header.bytes.data() + offset, text.data(), text.size());
  return header;
}

// The length is given explicitly because a full field has no terminator of its own; the next field
// begins right after its eighth digit.
std::string field_text(const MendHeader& header, std::size_t offset) {
  return std::string(reinterpret_cast<const char*>(header.bytes.data() + offset), field_width);
}

TEST(MendHeaderField, WritesEightZeroFilledLowerCaseDigitsAndNothingElse) {
  struct Case {
    std::uint32_t value;
    const char* text;
  };
  for (Case c : {Case{0, "00000000"}, Case{1, "00000001"}, Case{0xE6, "000000e6"}, Case{0xDEADBEEF, "deadbeef"},
                 Case{0xFFFFFFFF, "ffffffff"}}) {
    MendHeader header;
    // A filler that is no digit and no zero byte shows any write outside the field: offset 167
    // just before it and offset 176 just after it must both still hold it.
    header.bytes.fill('*');
    write_field(header, data_sum_offset, c.value);
    EXPECT_EQ(field_text(header, data_sum_offset), c.text);
    EXPECT_EQ(header.bytes[data_sum_offset - 1], '*');
    EXPECT_EQ(header.bytes[data_sum_offset + field_width], '*') << "the formatter's terminator leaked";
  }
}

TEST(MendHeaderField, ReadsAsPercent8lx) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // The sign and the 0x prefix count towards the eight characters, leading white space does not. A
  // minus sign negates modulo 2^32, so "-0000001" gives 0xFFFFFFFF. In "0000000012" the eight
  // zeros use up the width and the 12 is left unread, hence 0.
  const Case cases[] = {
      {"00000001", 1},
      {"+0000001", 1},
      {"0x000001", 1},
      {"0X000001", 1},
      {"-0000001", 0xFFFFFFFF},
      {"ffffffff", 0xFFFFFFFF},
      {"FfFfFfFf", 0xFFFFFFFF},
      {" \t\n\r\v\f1", 1},
      {"      e6", 0xE6},
      {"1g", 1},
      {"-0x1", 0xFFFFFFFF},
      {"0x", 0},
      {"0xg", 0},
      {"+0x", 0},
      {"0000000012", 0},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"x1", std::nullopt},
      {"g", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    MendHeader header = header_with(version_offset, c.text);
    EXPECT_EQ(read_field(header.bytes, version_offset), c.value) << '"' << c.text << '"';
  }
}

TEST(MendHeaderField, WidthKeepsTheNextFieldOut) {
  // An old file name made of hexadecimal digits follows the version directly.
  MendHeader header = header_with(version_offset, "00000001abc");
  // Without the width limit the scan would go on through "abc", which are valid hexadecimal
  // digits, and give 0x1abc.
  EXPECT_EQ(read_field(header.bytes, version_offset), 1u);
  header = header_with(data_sum_offset, "000000e600000083");
  EXPECT_EQ(read_field(header.bytes, data_sum_offset), 0xE6u);
  EXPECT_EQ(read_field(header.bytes, old_sum_offset), 0x83u);
}

// An empty field must stay distinct from one that holds "00000000": the zero byte ends the scan
// before any digit, so the result is no value, not 0.
TEST(MendHeaderField, ZeroBytesHoldNoValue) {
  MendHeader header;
  EXPECT_EQ(read_field(header.bytes, data_sum_offset), std::nullopt);
  EXPECT_EQ(read_field(header.bytes, old_sum_offset), std::nullopt);
}

// The header sits at the very end of its own allocation, so AddressSanitizer
// stops any read past offset 183.
TEST(MendHeaderField, NeverReadsPastTheHeader) {
  struct Case {
    const char* tail;
    std::optional<std::uint32_t> value;
  };
  // Each tail is laid over a header of spaces. "-123456" fills seven bytes and a space ends it,
  // giving 2^32 - 0x123456 = 0xFFEDCBAA; "       1" has its only digit in the header's last byte.
  const Case cases[] = {
      {"ffffffff", 0xFFFFFFFF}, {"       1", 1}, {"        ", std::nullopt}, {"+0x", 0}, {"-123456", 0xFFEDCBAA}};
  for (const Case& c : cases) {
    auto guarded = std::make_unique<unsigned char[]>(header_size);
    std::memset(guarded.get(), ' ', header_size);
    std::memcpy(guarded.get() + old_sum_offset, c.tail, std::strlen(c.tail));
    HeaderBytes header(guarded.get(), header_size);
    EXPECT_EQ(read_field(header, old_sum_offset), c.value) << '"' << c.tail << '"';
    // From the version field, white space runs all the way to the end.
    if (!c.value) {
      EXPECT_EQ(read_field(header, version_offset), std::nullopt);
    }
  }
}

// White space carries the scan of a field past its own eight bytes; the
// eight characters are counted from the first that is not white space, and
// the last of the header is the last that can be read.
TEST(MendHeaderField, WhiteSpaceCarriesTheNumberToTheHeadersLastBytes) {
  MendHeader header;
  header.bytes.fill(' ');
  // The nine digits fill offsets 175 to 183. A scan from 168 skips seven spaces and takes 1 to 8,
  // leaving the 9; a scan from 176 starts on the 2 and ends with the header.
  std::memcpy(header.bytes.data() + 175, "123456789", 9);
  EXPECT_EQ(read_field(header.bytes, data_sum_offset), 0x12345678u);
  EXPECT_EQ(read_field(header.bytes, old_sum_offset), 0x23456789u);
  std::memcpy(header.bytes.data() + 175, "        1", 9);
  EXPECT_EQ(read_field(header.bytes, data_sum_offset), 1u);
}

// The bounded reader agrees with the C library's scanner wherever the
// scanner stays inside the header (a terminator follows a copy of it).
TEST(MendHeaderField, AgreesWithSscanfOnRandomFields) {
  static const char alphabet[] = " \t\n+-0x0X19afAFg\xff";
  // The fixed seed repeats the same headers on every run, so a failing trial can be reproduced.
  std::mt19937 random(184);
  for (int trial = 0; trial < 20000; ++trial) {
    MendHeader header;
    for (std::size_t i = data_sum_offset; i < header_size; ++i) {
      header.bytes[i] = static_cast<unsigned char>(alphabet[random() % (sizeof alphabet)]);  // includes '\0'
    }
    char text[header_size + 1];
    std::memcpy(text, header.bytes.data(), header_size);
    text[header_size] = '\0';
    for (std::size_t offset : {data_sum_offset, old_sum_offset}) {
      unsigned long value;
      std::optional<std::uint32_t> expected;
      // Where unsigned long has 64 bits, "-1" scans as all ones, and the cast keeps the low 32,
      // matching the reader's 0xFFFFFFFF. A return of 0 or EOF leaves no expected value.
      if (std::sscanf(text + offset, "%8lx", &value) == 1) expected = static_cast<std::uint32_t>(value);
      ASSERT_EQ(read_field(header.bytes, offset), expected) << '"' << std::string(text + offset) << '"';
    }
  }
}

TEST(MendHeaderName, RoundTripsAndRejectsAFieldWithoutTerminator) {
  MendHeader header;
  write_name(header, old_name_offset, "sub/old.exe");
  ASSERT_NE(read_name(header, old_name_offset), nullptr);
  EXPECT_STREQ(read_name(header, old_name_offset), "sub/old.exe");
  // Fills the whole name field, leaving no room for a terminator. The zero bytes of the sum field
  // behind it must not be taken for one.
  std::memset(header.bytes.data() + bak_name_offset, 'b', name_size);
  EXPECT_EQ(read_name(header, bak_name_offset), nullptr);
}

TEST(TakeHeader, StopsAtTheFirstFaultOfTheHeader) {
  std::string good(header_size, '\0');
  good.replace(0, 8, "00000001");
  good.replace(8, 3, "old");
  good.replace(88, 3, "bak");
  good.replace(168, 16, "0000012600000000");
  struct Case {
    std::string bytes;
    Message message;
  };
  const Case cases[] = {
      {good, Message::none},
      {good.substr(0, 183), Message::truncated},
      {"", Message::truncated},
      {std::string(good).replace(0, 8, "00000002"), Message::unknown_version},
      {std::string(good).replace(0, 8, std::string(8, '\0')), Message::unknown_version},
      {std::string(good).replace(8, 80, std::string(80, 'o')), Message::corrupted},
      {std::string(good).replace(88, 80, std::string(80, 'b')), Message::corrupted},
      // The version is tested before the names.
      {std::string(good).replace(0, 8, "00000002").replace(88, 80, std::string(80, 'b')), Message::unknown_version},
  };
  for (const Case& c : cases) {
    MendHeader header;
    HeaderRecord record;
    Status status =
        take_header(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), "m.dat", header, record);
    EXPECT_EQ(status.message, c.message) << c.bytes.size() << " bytes";
    if (c.message == Message::truncated || c.message == Message::corrupted) {
      EXPECT_STREQ(status.name, "m.dat");
    }
    if (c.message == Message::none) {
      // The record is read once, from the header's own bytes.
      EXPECT_STREQ(record.old_name, "old");
      EXPECT_STREQ(record.bak_name, "bak");
      EXPECT_EQ(record.old_name, read_name(header, old_name_offset));
      EXPECT_EQ(record.data_sum, 0x126u);
      EXPECT_EQ(record.old_sum, 0u);
    }
  }
}

// The names of a mend file made on DOS or Windows part at backslashes: the
// record holds them at this system's separators, so that apply mode takes
// them as they are.
TEST(TakeHeader, RecordsTheNamesAtThisSystemsSeparators) {
  std::string bytes(header_size, '\0');
  bytes.replace(0, 8, "00000001");
  bytes.replace(8, 7, "sub\\old");
  bytes.replace(88, 7, "sub\\bak");
  bytes.replace(168, 16, "0000000100000002");
  MendHeader header;
  HeaderRecord record;
  ASSERT_TRUE(
      take_header(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), "m.dat", header, record).ok());
  const char* old_name = native_name_rules == NameRules::windows ? "sub\\old" : "sub/old";
  const char* bak_name = native_name_rules == NameRules::windows ? "sub\\bak" : "sub/bak";
  EXPECT_STREQ(record.old_name, old_name);
  EXPECT_STREQ(record.bak_name, bak_name);
  EXPECT_EQ(record.data_sum, 1u);
  EXPECT_EQ(record.old_sum, 2u);
}

// A mend file left compressed begins as its compressor's files do: the
// failure names the compressor, whether the file is long enough for a
// header or not; other bytes, and a magic number cut short, get none.
TEST(TakeHeader, NamesTheCompressorOfAMendFileLeftCompressed) {
  struct Case {
    std::string start;
    Message short_file, long_file;
    const char* tool;
  };
  const Case cases[] = {
      {"\x28\xb5\x2f\xfd", Message::truncated_compressed, Message::version_compressed, "zstd"},
      {std::string("\xfd"
                   "7zXZ\0",
                   6),
       Message::truncated_compressed, Message::version_compressed, "xz"},
      {"\x1f\x8b\x08", Message::truncated_compressed, Message::version_compressed, "gzip"},
      {"BZh9", Message::truncated_compressed, Message::version_compressed, "bzip2"},
      {"\x28\xb5\x2f", Message::truncated, Message::unknown_version, nullptr},
      {"PK\x03\x04", Message::truncated, Message::unknown_version, nullptr},
  };
  for (const Case& c : cases) {
    for (std::size_t size : {c.start.size(), std::size_t{60}, header_size + 40}) {
      std::string bytes = c.start + std::string(size - c.start.size(), '\x55');
      MendHeader header;
      HeaderRecord record;
      Status status = take_header(reinterpret_cast<const unsigned char*>(bytes.data()), size, "m.zst", header, record);
      EXPECT_EQ(status.message, size < header_size ? c.short_file : c.long_file) << size << " bytes";
      EXPECT_STREQ(status.other_name, c.tool) << size << " bytes";
      if (c.tool != nullptr) {
        EXPECT_STREQ(status.name, "m.zst");
      }
    }
  }
}

}  // namespace
}  // namespace xormend
