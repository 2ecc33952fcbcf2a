#include "byte_sum.h"

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace xormend {
namespace {

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::uint32_t reference_sum(const unsigned char* bytes, std::size_t count, std::uint32_t sum) {
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

TEST(ByteSum, AddsByteValuesAsUnsigned) {
  EXPECT_EQ(byte_sum(bytes_of("abc"), 3, 0), 0x126u);
  EXPECT_EQ(byte_sum(bytes_of("\xff\x80"), 2, 0), 0x17Fu);
  EXPECT_EQ(byte_sum(bytes_of("abc"), 3, 0x1000), 0x1126u);
}

TEST(ByteSum, ZeroLengthAndZeroBytesLeaveTheSum) {
  EXPECT_EQ(byte_sum(nullptr, 0, 0x12345678), 0x12345678u);
  std::vector<unsigned char> zeros(100000, 0);
  EXPECT_EQ(byte_sum(zeros.data(), zeros.size(), 0x12345678), 0x12345678u);
}

TEST(ByteSum, WrapsModulo2To32) {
  EXPECT_EQ(byte_sum(bytes_of("\x01"), 1, 0xFFFFFFFF), 0u);
  // 17 MiB of 0xFF: every 16-bit lane of the fast path at its fullest, and
  // a total beyond 2^32.
  std::vector<unsigned char> full(17u << 20, 0xFF);
  std::uint64_t exact = 0xFFull * full.size();
  EXPECT_EQ(byte_sum(full.data(), full.size(), 0), static_cast<std::uint32_t>(exact));
}

TEST(ByteSum, FastPathMatchesBytewiseSumAtAnyLengthAndAlignment) {
  std::mt19937 random(20261222);
  std::vector<unsigned char> buffer(20000);
  for (auto& byte : buffer) byte = static_cast<unsigned char>(random());
  for (int trial = 0; trial < 500; ++trial) {
    std::size_t start = random() % 64;
    std::size_t count = random() % (buffer.size() - start);
    std::uint32_t running = static_cast<std::uint32_t>(random());
    ASSERT_EQ(byte_sum(buffer.data() + start, count, running), reference_sum(buffer.data() + start, count, running))
        << "start " << start << " count " << count;
  }
}

}  // namespace
}  // namespace xormend
