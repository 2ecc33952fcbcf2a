#include "pass.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "test_files.h"

namespace xormend {
namespace {

using testing::MemorySink;
using testing::MemorySource;

std::uint32_t sum_of(const std::string& bytes) {
  std::uint32_t sum = 0;
  for (unsigned char byte : bytes) sum += byte;
  return sum;
}

// new XOR old, old cut or extended with the fill byte 0xA5.
std::string reference_xor(const std::string& first, const std::string& second) {
  std::string output = first;
  for (std::size_t i = 0; i < output.size(); ++i) {
    output[i] = static_cast<char>(output[i] ^ (i < second.size() ? second[i] : '\xA5'));
  }
  return output;
}

struct Combined {
  std::string output;
  PassResult result;
  std::size_t second_read = 0;
};

Combined run(const std::string& first, const std::string& second, std::size_t piece = SIZE_MAX) {
  MemorySource a(first, piece), b(second, piece == SIZE_MAX ? SIZE_MAX : piece / 3 + 1);
  MemorySink out;
  Combined made;
  made.result = run_pass(a, &b, &out, AfterFailure::stop);
  made.output = out.bytes();
  made.second_read = b.position();
  return made;
}

TEST(Pass, WorkedExamples) {
  struct Case {
    std::string old_file, new_file, data;
    std::uint32_t data_sum, old_sum;
  };
  const Case cases[] = {
      {"AB", "ABC", std::string("\x00\x00\xE6", 3), 0xE6, 0x83},
      {"ABCD", "AB", std::string("\x00\x00", 2), 0, 0x10A},
      {"", "ab", "\xC4\xC7", 0x18B, 0},
      {"same", "same", std::string(4, '\0'), 0, 0x1A6},
      {"old", "", "", 0, 0x13F},
  };
  for (const Case& c : cases) {
    Combined made = run(c.new_file, c.old_file);
    EXPECT_EQ(made.output, c.data) << c.old_file << " -> " << c.new_file;
    EXPECT_EQ(made.result.output_sum, c.data_sum);
    EXPECT_EQ(made.result.second_sum, c.old_sum);
    // Applying the XOR data to the old content gives the new file back, and
    // the first input's sum is the data sum.
    Combined applied = run(c.data, c.old_file);
    EXPECT_EQ(applied.output, c.new_file);
    EXPECT_EQ(applied.result.first_sum, c.data_sum);
    EXPECT_EQ(applied.result.second_sum, c.old_sum);
  }
}

// Lengths around the block, the second input shorter, equal and longer, and
// inputs handed out in pieces that end elsewhere than the blocks do (as
// mapped windows of a mend file, whose data start at offset 184).
TEST(Pass, MatchesTheSimpleDefinitionAcrossBlocksAndPieces) {
  std::mt19937 random(8192);
  auto random_bytes = [&](std::size_t n) {
    std::string bytes(n, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };
  const std::size_t block = pass_block;
  for (std::size_t first_size : {std::size_t{1}, std::size_t{7}, block - 1, block, block + 1, 2 * block + 4097}) {
    for (std::size_t second_size : {std::size_t{0}, first_size / 2, first_size, first_size + 9000}) {
      for (std::size_t piece : {SIZE_MAX, std::size_t{65536 - 184}}) {
        std::string first = random_bytes(first_size), second = random_bytes(second_size);
        Combined made = run(first, second, piece);
        ASSERT_EQ(made.output, reference_xor(first, second)) << first_size << " with " << second_size;
        EXPECT_EQ(made.result.first_sum, sum_of(first));
        EXPECT_EQ(made.result.output_sum, sum_of(made.output));
        EXPECT_EQ(made.result.second_sum, sum_of(second)) << "covers the whole second input";
        EXPECT_EQ(made.second_read, second_size);
        EXPECT_FALSE(made.result.first_failed || made.result.second_failed || made.result.output_failed);
      }
    }
  }
}

TEST(Pass, WithoutASecondInputEveryByteIsCombinedWithTheFillByte) {
  MemorySource a(std::string("\xA5\x00\x5A", 3), 2);
  MemorySink out;
  PassResult result = run_pass(a, nullptr, &out, AfterFailure::keep_summing);
  EXPECT_EQ(out.bytes(), std::string("\x00\xA5\xFF", 3));
  EXPECT_EQ(result.first_sum, 0xFFu);
  EXPECT_EQ(result.second_sum, 0u);
}

// A failure stops create mode at once; apply mode reads on, writing
// nothing more, so that the sums it reports in order are whole.
TEST(Pass, AfterAFailureStopsOrReadsOnForTheSums) {
  const std::string first(700000, 'n'), second(900000, 'o');
  struct Case {
    const char* what;
    std::size_t first_fails, second_fails, room;
    AfterFailure after;
  };
  const Case cases[] = {
      {"first input fails", 300000, SIZE_MAX, SIZE_MAX, AfterFailure::keep_summing},
      {"second input fails, stop", SIZE_MAX, 300000, SIZE_MAX, AfterFailure::stop},
      {"second input fails, read on", SIZE_MAX, 300000, SIZE_MAX, AfterFailure::keep_summing},
      {"output full, stop", SIZE_MAX, SIZE_MAX, 300000, AfterFailure::stop},
      {"output full, read on", SIZE_MAX, SIZE_MAX, 300000, AfterFailure::keep_summing},
  };
  for (const Case& c : cases) {
    MemorySource a(first, SIZE_MAX, c.first_fails), b(second, SIZE_MAX, c.second_fails);
    MemorySink out(c.room);
    PassResult result = run_pass(a, &b, &out, c.after);
    bool reads_on = c.after == AfterFailure::keep_summing && c.first_fails == SIZE_MAX;
    EXPECT_EQ(result.first_failed, c.first_fails != SIZE_MAX) << c.what;
    EXPECT_EQ(result.second_failed, c.second_fails != SIZE_MAX) << c.what;
    EXPECT_EQ(result.output_failed, c.room != SIZE_MAX) << c.what;
    EXPECT_LE(out.bytes().size(), 300000u) << c.what << ": nothing written after the failure";
    EXPECT_EQ(out.bytes(), reference_xor(first, second).substr(0, out.bytes().size())) << c.what;
    if (reads_on) {
      EXPECT_EQ(result.first_sum, sum_of(first)) << c.what;
      EXPECT_EQ(a.position(), first.size()) << c.what;
    } else {
      EXPECT_LT(a.position(), first.size()) << c.what;
    }
    if (reads_on && c.second_fails == SIZE_MAX) {
      EXPECT_EQ(result.second_sum, sum_of(second)) << c.what;
    }
  }
}

TEST(Pass, SumsOnlyWithoutAnOutput) {
  MemorySource a("mend data"), b("old content, longer");
  PassResult result = run_pass(a, &b, nullptr, AfterFailure::keep_summing);
  EXPECT_EQ(result.first_sum, sum_of("mend data"));
  EXPECT_EQ(result.second_sum, sum_of("old content, longer"));
}

}  // namespace
}  // namespace xormend
