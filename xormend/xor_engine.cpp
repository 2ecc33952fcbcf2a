/*
 * Each block of the first input is combined in place with as many bytes of the second and written
 * out, so the output is as long as the first. Both byte sums are carried from block to block. What
 * the second holds beyond that length is read only for its sum.
 */
#include "xor_engine.h"

#include <cstring>

#include "byte_sum.h"
#include "messages.h"

namespace xormend {
namespace {

constexpr std::size_t kUnit = 8;

// Combines whole eight-byte units, then the last up to seven bytes one by one.
void xor_block(unsigned char* block_a, const unsigned char* block_b, std::size_t count) {
  // For a count of 20, two units cover bytes 0 to 15 and the last loop takes 16 to 19.
  std::size_t nunits = count / kUnit;
  for (std::size_t i = 0; i < nunits; ++i) {
    std::uint64_t a, b;
    std::memcpy(&a, block_a + kUnit * i, kUnit);
    std::memcpy(&b, block_b + kUnit * i, kUnit);
    a ^= b;
    std::memcpy(block_a + kUnit * i, &a, kUnit);
  }
  for (std::size_t i = kUnit * nunits; i < count; ++i) block_a[i] ^= block_b[i];
}

Status sum_rest(Input input, unsigned char* block, std::uint32_t& sum) {
  for (;;) {
    std::size_t nread;
    if (Status status = read_block(input, block, kBlockSize, nread); !status.ok()) return status;
    if (nread == 0) return success();
    sum = byte_sum(block, nread, sum);
  }
}

}  // namespace

Status xor_streams(Input first, Input second, std::FILE* output, std::uint32_t* second_sum,
                   std::uint32_t* output_sum) {
  alignas(kUnit) unsigned char block_a[kBlockSize];
  alignas(kUnit) unsigned char block_b[kBlockSize];
  std::uint32_t sum_of_second = 0;
  std::uint32_t sum_of_output = 0;
  for (;;) {
    std::size_t n, m;
    if (Status status = read_block(first, block_a, kBlockSize, n); !status.ok()) return status;
    if (n == 0) break;
    // Asking for n, not a whole block, keeps m from exceeding n, so n - m below cannot wrap.
    if (Status status = read_block(second, block_b, n, m); !status.ok()) return status;
    // Summed before the fill, so that only bytes really read count: with n 8192 and m 8000, the
    // 192 filled ones stay out.
    sum_of_second = byte_sum(block_b, m, sum_of_second);
    if (m < n) std::memset(block_b + m, kFillByte, n - m);
    xor_block(block_a, block_b, n);
    sum_of_output = byte_sum(block_a, n, sum_of_output);
    if (std::fwrite(block_a, 1, n, output) < n) return failure(msg::trouble_writing_file);
  }
  if (output_sum) *output_sum = sum_of_output;
  if (second_sum) {
    if (Status status = sum_rest(second, block_b, sum_of_second); !status.ok()) return status;
    *second_sum = sum_of_second;
  }
  return success();
}

}  // namespace xormend
