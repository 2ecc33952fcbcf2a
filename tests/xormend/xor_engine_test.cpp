/*
 * Checks xor_streams on real stdio streams: its output, its two optional sums, how far it reads
 * the second input, and the errors it reports. The output is as long as the first input, so which
 * file goes first decides the size of the result. Most tests go through one helper that runs the
 * engine on scratch streams and gathers what it left behind. Results are compared with fixed
 * numbers or with a plain byte-by-byte XOR, while the error tests use streams whose reads or
 * writes must fail.
 */
#include "xor_engine.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "byte_sum.h"
#include "messages.h"
#include "test_files.h"

namespace xormend {
namespace {

using testing::contents;
using testing::stream_with;

// Sums that were not asked for stay 0, so they mean nothing after a call with want_sums false.
struct Combined {
  std::string output;
  std::uint32_t second_sum = 0;
  std::uint32_t output_sum = 0;
  long second_position = 0;
};

Combined combine(const std::string& first, const std::string& second, bool want_sums) {
  auto in1 = stream_with(first);
  auto in2 = stream_with(second);
  FilePtr out{std::tmpfile()};
  Combined result;
  Status status = xor_streams({in1.get(), "first"}, {in2.get(), "second"}, out.get(),
                              want_sums ? &result.second_sum : nullptr, want_sums ? &result.output_sum : nullptr);
  EXPECT_TRUE(status.ok());
  // The position has to be read while in2 is still open. ftell gives the logical position, so
  // bytes that stdio has only buffered are not counted.
  result.second_position = std::ftell(in2.get());
  result.output = contents(out.get());
  return result;
}

// The simple definition: new XOR old, old cut or extended with 0xA5.
std::string reference_xor(const std::string& first, const std::string& second) {
  // Starting from a copy of first fixes the length: a longer second is cut, a shorter one is
  // filled up.
  std::string output = first;
  for (std::size_t i = 0; i < output.size(); ++i) {
    output[i] = static_cast<char>(output[i] ^ (i < second.size() ? second[i] : static_cast<char>(kFillByte)));
  }
  return output;
}

std::uint32_t sum_of(const std::string& bytes) {
  return byte_sum(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
}

TEST(XorStreams, WorkedExamples) {
  // The sums are of byte values: "AB" gives 0x41 + 0x42 = 0x83. In the first case C has no old
  // partner, so the data byte is 0x43 XOR 0xA5 = 0xE6.
  struct Case { std::string old_file, new_file, data; std::uint32_t data_sum, old_sum; };
  const Case cases[] = {
      {"AB", "ABC", std::string("\x00\x00\xE6", 3), 0xE6, 0x83},
      {"ABCD", "AB", std::string("\x00\x00", 2), 0, 0x10A},
      {"", "ab", "\xC4\xC7", 0x18B, 0},
      {"same", "same", std::string(4, '\0'), 0, sum_of("same")},
      {"old", "", "", 0, sum_of("old")},
  };
  for (const Case& c : cases) {
    // The new file goes first, so the data get its length.
    Combined made = combine(c.new_file, c.old_file, true);
    EXPECT_EQ(made.output, c.data) << c.old_file << " -> " << c.new_file;
    EXPECT_EQ(made.output_sum, c.data_sum);
    // The old sum takes in bytes beyond the new file's end: for ABCD it is 0x10A, though only two
    // data bytes come out.
    EXPECT_EQ(made.second_sum, c.old_sum);
    // Applying the XOR data to the old content gives the new file back.
    EXPECT_EQ(combine(c.data, c.old_file, false).output, c.new_file);
  }
}

// Sizes around the block size, the second input shorter, equal and longer.
TEST(XorStreams, MatchesTheSimpleDefinitionAcrossBlocks) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(8192);
  auto random_bytes = [&](std::size_t n) {
    std::string bytes(n, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };
  for (std::size_t first_size : {1u, 7u, 8191u, 8192u, 8193u, 16385u, 40000u}) {
    // The extra 9000 bytes are more than one block of 8192, so summing the second input takes
    // further reads after the first has ended.
    for (std::size_t second_size : {std::size_t{0}, first_size / 2, first_size, first_size + 9000}) {
      std::string first = random_bytes(first_size), second = random_bytes(second_size);
      Combined made = combine(first, second, true);
      ASSERT_EQ(made.output, reference_xor(first, second)) << first_size << " with " << second_size;
      EXPECT_EQ(made.output_sum, sum_of(made.output));
      EXPECT_EQ(made.second_sum, sum_of(second)) << "covers the whole second input";
      EXPECT_EQ(made.second_position, static_cast<long>(second_size));
    }
  }
}

// Pipes cannot be rewound: the data and both sums come out of one pass.
TEST(XorStreams, BothSumsComeFromOnePassOverStreamsThatCannotBeRewound) {
  std::FILE* new_file = popen("printf ABC", "r");
  std::FILE* old_file = popen("printf ABCD", "r");
  ASSERT_NE(new_file, nullptr);
  ASSERT_NE(old_file, nullptr);
  FilePtr out{std::tmpfile()};
  std::uint32_t old_sum = 0, data_sum = 0;
  Status status = xor_streams({new_file, "new"}, {old_file, "old"}, out.get(), &old_sum, &data_sum);
  pclose(new_file);
  pclose(old_file);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(contents(out.get()), std::string(3, '\0'));
  EXPECT_EQ(data_sum, 0u);
  // 0x10A includes the D that has no partner in the new file.
  EXPECT_EQ(old_sum, 0x10Au);
}

TEST(XorStreams, WithoutSumsReadsNoMoreOfTheSecondInputThanNeeded) {
  Combined made = combine("abc", std::string(20000, 'x'), false);
  EXPECT_EQ(made.output, reference_xor("abc", std::string(20000, 'x')));
  // Three bytes of output need three bytes of the second input.
  EXPECT_EQ(made.second_position, 3);
}

TEST(XorStreams, AFailedWriteIsReported) {
  auto in1 = stream_with(std::string(100, 'n'));
  auto in2 = stream_with("old");
  FilePtr full{std::fopen("/dev/full", "wb")};
  ASSERT_TRUE(full);
  // Without a buffer the write itself fails on /dev/full, not a later flush.
  std::setvbuf(full.get(), nullptr, _IONBF, 0);
  Status status = xor_streams({in1.get(), "new"}, {in2.get(), "old"}, full.get(), nullptr, nullptr);
  EXPECT_EQ(status.message, msg::trouble_writing_file);
}

TEST(XorStreams, AFailedReadOfEitherInputIsReportedWithItsName) {
  for (bool first_fails : {true, false}) {
    // On Linux a directory can be opened for reading, but every read from it fails.
    FilePtr directory{std::fopen(".", "rb")};
    ASSERT_TRUE(directory);
    auto good = stream_with("some bytes");
    FilePtr out{std::tmpfile()};
    Input first = first_fails ? Input{directory.get(), "dir"} : Input{good.get(), "good"};
    Input second = first_fails ? Input{good.get(), "good"} : Input{directory.get(), "dir"};
    std::uint32_t sum1, sum2;
    Status status = xor_streams(first, second, out.get(), &sum1, &sum2);
    EXPECT_EQ(status.message, msg::couldnt_read);
    EXPECT_STREQ(status.name, "dir");
  }
}

}  // namespace
}  // namespace xormend
