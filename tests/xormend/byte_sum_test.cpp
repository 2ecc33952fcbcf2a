/*
 * Checks the byte sum and the XOR-and-sum block routine against plain loops and hand-worked
 * numbers. Each test takes one pair of function pointers from GetParam(), so the same assertions
 * run on both entries of the implementations table. The combine tests first call start on a
 * ZeroRecord with the block's offset and length, then pass it to combine together with the
 * BlockSums that collect the totals. Random inputs come from fixed seeds, so a failing trial
 * repeats on the next run.
 */
#include "byte_sum.h"
#include "combine.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace xormend {
namespace {

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Takes the sum so far as its third argument, like the functions under test, so one call can be
// compared directly with another.
std::uint32_t reference_sum(const unsigned char* bytes, std::size_t count, std::uint32_t sum) {
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

// Every test runs against the form the build uses and the portable one,
// which no machine with SSE2 would otherwise run.
using SumFunction = std::uint32_t (*)(const unsigned char*, std::size_t, std::uint32_t);
using CombineFunction = void (*)(const unsigned char*, const unsigned char*, unsigned char*, std::size_t, BlockSums&,
                                 ZeroRecord&);
struct Implementation {
  const char* name;
  SumFunction sum;
  CombineFunction combine;
};
// The names become the suffixes of the test names, so they must be distinct and made of characters
// that GoogleTest accepts there.
const Implementation implementations[] = {{"built", &byte_sum, &combine_block},
                                          {"portable", &byte_sum_portable, &combine_block_portable}};

class ByteSum : public ::testing::TestWithParam<Implementation> {};

TEST_P(ByteSum, AddsByteValuesAsUnsigned) {
  SumFunction sum = GetParam().sum;
  EXPECT_EQ(sum(bytes_of("abc"), 3, 0), 0x126u);
  // 0xFF + 0x80 = 255 + 128 = 0x17F. Read as signed chars the two bytes would add -1 and -128
  // instead.
  EXPECT_EQ(sum(bytes_of("\xff\x80"), 2, 0), 0x17Fu);
  EXPECT_EQ(sum(bytes_of("abc"), 3, 0x1000), 0x1126u);
}

TEST_P(ByteSum, ZeroLengthAndZeroBytesLeaveTheSum) {
  SumFunction sum = GetParam().sum;
  // With a count of zero the pointer must not be read, so null is allowed.
  EXPECT_EQ(sum(nullptr, 0, 0x12345678), 0x12345678u);
  std::vector<unsigned char> zeros(100000, 0);
  EXPECT_EQ(sum(zeros.data(), zeros.size(), 0x12345678), 0x12345678u);
}

TEST_P(ByteSum, WrapsModulo2To32) {
  SumFunction sum = GetParam().sum;
  // 0xFFFFFFFF + 1 is 2^32, which leaves 0 in 32 bits.
  EXPECT_EQ(sum(bytes_of("\x01"), 1, 0xFFFFFFFF), 0u);
  // 17 MiB of 0xFF: every 16-bit lane of the portable form at its fullest,
  // and a total beyond 2^32.
  std::vector<unsigned char> full(17u << 20, 0xFF);
  // 17825792 bytes of 255 make 4545576960, which is 2^32 + 250609664, so the 32-bit result
  // expected is 250609664. The ull suffix keeps the product in 64 bits before the cast cuts it.
  std::uint64_t exact = 0xFFull * full.size();
  EXPECT_EQ(sum(full.data(), full.size(), 0), static_cast<std::uint32_t>(exact));
}

TEST_P(ByteSum, MatchesTheBytewiseSumAtAnyLengthAndAlignment) {
  SumFunction sum = GetParam().sum;
  std::mt19937 random(20261222);
  std::vector<unsigned char> buffer(20000);
  for (auto& byte : buffer) byte = static_cast<unsigned char>(random());
  for (int trial = 0; trial < 500; ++trial) {
    std::size_t start = random() % 64;
    // The count stays below what is left after start, so the range ends inside the buffer. It may
    // be zero.
    std::size_t count = random() % (buffer.size() - start);
    std::uint32_t running = static_cast<std::uint32_t>(random());
    ASSERT_EQ(sum(buffer.data() + start, count, running), reference_sum(buffer.data() + start, count, running))
        << "start " << start << " count " << count;
  }
}

TEST_P(ByteSum, CombinesAndSumsTheWorkedExample) {
  // "ABC" with "AB" and one fill byte: the XOR data of the mend file that
  // turns "AB" into "ABC".
  unsigned char out[3];
  BlockSums sums;
  ZeroRecord zeros;
  zeros.start(0, 3);
  // 0x41 and 0x42 cancel against themselves and 0x43 ^ 0xA5 = 0xE6. The first input sums to 0x41 +
  // 0x42 + 0x43 = 0xC6, the second to 0x41 + 0x42 + 0xA5 = 0x128.
  GetParam().combine(bytes_of("ABC"), bytes_of("AB\xA5"), out, 3, sums, zeros);
  // The explicit length is needed because the expected bytes begin with NULs, which would end a C
  // string at once.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), std::string("\x00\x00\xE6", 3));
  EXPECT_EQ(sums.first, 0xC6u);
  EXPECT_EQ(sums.second, 0x128u);
  EXPECT_EQ(sums.output, 0xE6u);
}

TEST_P(ByteSum, CombinesAtAnyLengthAndAlignmentInPlaceOrNot) {
  std::mt19937 random(184);
  std::vector<unsigned char> a(5000), b(5000);
  for (auto& byte : a) byte = static_cast<unsigned char>(random());
  for (auto& byte : b) byte = static_cast<unsigned char>(random());
  for (int trial = 0; trial < 300; ++trial) {
    std::size_t start = random() % 40;
    std::size_t count = random() % (a.size() - start);
    bool in_place = trial % 2 == 1;
    // A fresh copy for each trial: an in-place run overwrites it, while a keeps the values that
    // the check below compares with.
    std::vector<unsigned char> first(a), out(a.size());
    unsigned char* target = in_place ? first.data() + start : out.data();
    // Starting values other than zero show that combine adds to the totals it is given and does
    // not reset them.
    BlockSums sums{7, 8, 9};
    ZeroRecord zeros;
    zeros.start(static_cast<std::int64_t>(start), count);
    GetParam().combine(first.data() + start, b.data() + start, target, count, sums, zeros);
    std::uint64_t sum_a = 7, sum_b = 8, sum_out = 9;
    for (std::size_t i = 0; i < count; ++i) {
      unsigned char expected = a[start + i] ^ b[start + i];
      ASSERT_EQ(target[i], expected) << "byte " << i << " of " << count;
      sum_a += a[start + i];
      sum_b += b[start + i];
      sum_out += expected;
    }
    EXPECT_EQ(sums.first, sum_a);
    EXPECT_EQ(sums.second, sum_b);
    EXPECT_EQ(sums.output, sum_out);
  }
}

// Runs of zeros of the first input and of the output (where the second
// input equals the first) that begin and end inside units, on them, and
// across blocks whose offsets lie anywhere in a unit: each unit the block
// touches is noted zero exactly where its bytes in the block are, and a
// range of units is zero exactly where each of them is.
TEST_P(ByteSum, NotesWhichUnitsAreZeros) {
  constexpr std::size_t unit = ZeroRecord::unit;
  std::mt19937 random(512);
  for (int trial = 0; trial < 300; ++trial) {
    std::size_t count = trial < 3 ? ZeroRecord::most_bytes : 1 + random() % (6 * unit);
    std::int64_t offset = static_cast<std::int64_t>(random() % (3 * unit));
    std::vector<unsigned char> first(count), second(count), out(count);
    for (std::size_t at = 0; at < count; ++at) {
      // Setting the low bit keeps each byte of the first input nonzero, so its zeros come only
      // from the runs written below.
      first[at] = static_cast<unsigned char>(random() | 1);
      second[at] = static_cast<unsigned char>(random());
    }
    for (int run = 0; run < 4; ++run) {
      std::size_t from = random() % count, length = random() % (2 * unit + 2);
      bool of_first = run % 2 == 0;
      for (std::size_t at = from; at < std::min(count, from + length); ++at) {
        // Even runs clear both inputs, so first input and output are zero there. Odd runs only
        // make the inputs equal, which zeroes the output alone unless an earlier run cleared the
        // first input.
        if (of_first) first[at] = 0;
        second[at] = first[at];
      }
    }
    BlockSums sums;
    ZeroRecord zeros;
    zeros.start(offset, count);
    GetParam().combine(first.data(), second.data(), out.data(), count, sums, zeros);
    auto zero_between = [](const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to) {
      return std::all_of(bytes.begin() + from, bytes.begin() + to, [](unsigned char b) { return b == 0; });
    };
    for (std::size_t at = 0; at < count;) {
      // Units are counted from offset zero, not from the block's start. If offset + at lies 5
      // bytes past a unit boundary, this piece ends after unit - 5 bytes, or at count if that
      // comes sooner.
      std::size_t end = std::min(count, at + unit - static_cast<std::size_t>((offset + at) % unit));
      // Asks about one, two and three units from the same start, cut at the block's end, so that a
      // nonzero unit behind a zero one must turn the answer false.
      for (std::size_t to : {end, std::min(count, end + unit), std::min(count, end + 2 * unit)}) {
        std::int64_t from_offset = offset + static_cast<std::int64_t>(at),
                     to_offset = offset + static_cast<std::int64_t>(to);
        ASSERT_EQ(zeros.first_zero(from_offset, to_offset), zero_between(first, at, to))
            << "first input from " << at << " to " << to << " of " << count << " at offset " << offset;
        ASSERT_EQ(zeros.output_zero(from_offset, to_offset), zero_between(out, at, to))
            << "output from " << at << " to " << to << " of " << count << " at offset " << offset;
      }
      at = end;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, ByteSum, ::testing::ValuesIn(implementations),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace xormend
