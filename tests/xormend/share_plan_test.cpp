// The rule of what is shared, on made-up files: whatever the pieces the
// bytes come in, the same blocks are shared, blocks of zeros elsewhere are
// holes, and every other byte is written, with the new file's bytes. The
// rule sees only the records of zeros, as the pass makes them.
#include "share_plan.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace xormend {
namespace {

constexpr std::uint32_t block = 4096;
constexpr std::int64_t min_run = 4 * block;

// What a plan did, writes that follow each other joined, and what it left
// out, a hole: "w0-4096 h4096-8192 s8192-24576".
class Recorder final : public PlanSteps {
 public:
  explicit Recorder(const std::vector<unsigned char>& expected, SharePlan* refuse_in = nullptr)
      : expected_(expected), refuse_in_(refuse_in) {}
  bool write(std::int64_t offset, const unsigned char* bytes, std::size_t count) override {
    EXPECT_TRUE(std::equal(bytes, bytes + count, expected_.begin() + offset)) << "the bytes written at " << offset;
    add('w', offset, offset + static_cast<std::int64_t>(count));
    return true;
  }
  bool share(std::int64_t offset, std::int64_t length) override {
    add('s', offset, offset + length);
    if (refuse_in_ != nullptr) refuse_in_->stop_sharing();  // as the file system's refusal does
    return true;
  }
  // The end of the file: what the plan did not reach is a hole.
  std::string steps(std::int64_t size) {
    if (covered_ < size) steps_.push_back({'h', covered_, size});
    covered_ = size;
    std::string all;
    for (const Step& step : steps_) {
      all += (all.empty() ? "" : " ") + std::string(1, step.kind) + std::to_string(step.start) + "-" +
             std::to_string(step.end);
    }
    return all;
  }

 private:
  struct Step {
    char kind;
    std::int64_t start, end;
  };
  void add(char kind, std::int64_t start, std::int64_t end) {
    EXPECT_GE(start, covered_) << "steps in the order of the file";
    if (start > covered_) steps_.push_back({'h', covered_, start});
    covered_ = end;
    if (kind == 'w' && !steps_.empty() && steps_.back().kind == 'w') {
      steps_.back().end = end;
    } else {
      steps_.push_back({kind, start, end});
    }
  }
  const std::vector<unsigned char>& expected_;
  SharePlan* refuse_in_;
  std::vector<Step> steps_;
  std::int64_t covered_ = 0;
};

struct Case {
  const char* name;
  // A letter a block of the new file: u unchanged (zero XOR data), c
  // changed, h changed in its first byte only, z changed to zeros, 0
  // unchanged zeros.
  const char* blocks;
  std::int64_t new_size;
  std::int64_t old_size;
  const char* expected;
  bool refuse = false;        // the file system refuses the first share
  bool zero_changes = false;  // changed blocks hold zeros but where the XOR data are not
};

const Case cases[] = {
    {"a run of the shortest length shared", "uuuu", 4 * block, 4 * block, "s0-16384"},
    {"a run too short is written", "uuu", 3 * block, 3 * block, "w0-12288"},
    {"changes around a run", "cuuuuc", 6 * block, 6 * block, "w0-4096 s4096-20480 w20480-24576"},
    {"two runs", "uuuucuuuuu", 10 * block, 10 * block, "s0-16384 w16384-20480 s20480-40960"},
    {"a block changed in its first byte only", "uuuuhuuuu", 9 * block, 9 * block, "s0-16384 w16384-20480 s20480-36864"},
    {"the last part block shared where both files end with it", "uuuuu", 4 * block + 1000, 4 * block + 1000,
     "s0-17384"},
    {"the last part block written where the old file is longer", "uuuuu", 4 * block + 1000, 5 * block,
     "s0-16384 w16384-17384"},
    {"a block across the old file's end is never shared", "uuuuuu", 6 * block, 4 * block + 1000,
     "s0-16384 w16384-24576"},
    {"past the old file's end nothing is shared", "uuuuuuuu", 8 * block, 2 * block + 100, "w0-32768"},
    {"a new file shorter than a block", "u", 1000, 2 * block, "w0-1000"},
    {"once refused, nothing more is shared", "uuuucuuuuu", 10 * block, 10 * block, "s0-16384 w16384-40960", true},
    {"blocks changed to zeros are holes", "czzcuuuuz", 9 * block, 9 * block,
     "w0-4096 h4096-12288 w12288-16384 s16384-32768 h32768-36864"},
    {"unchanged zeros are shared inside a run", "uu00uu", 6 * block, 6 * block, "s0-24576"},
    {"and are holes in a run too short to share", "u0u", 3 * block, 3 * block, "w0-4096 h4096-8192 w8192-12288"},
    {"a run too short that is all zeros is a hole", "c00c", 4 * block, 4 * block, "w0-4096 h4096-12288 w12288-16384"},
    {"zeros past the old file's end are holes", "uuuuzzc", 7 * block, 4 * block, "s0-16384 h16384-24576 w24576-28672"},
    {"a last part block of zeros is a hole", "cuuuuz", 5 * block + 100, 5 * block + 100,
     "w0-4096 s4096-20480 h20480-20580"},
    {"a block changed in its first byte only, the rest zeros, is written", "cuuuuh", 6 * block, 6 * block,
     "w0-4096 s4096-20480 w20480-24576", false, true},
};

// The record that the pass makes of count bytes from at.
ZeroRecord record_of(const std::vector<unsigned char>& first, const std::vector<unsigned char>& bytes, std::size_t at,
                     std::size_t count) {
  auto zero = [](auto from, auto to) { return std::all_of(from, to, [](unsigned char b) { return b == 0; }); };
  ZeroRecord record;
  record.start(static_cast<std::int64_t>(at), count);
  std::size_t index = 0;
  for (std::size_t from = at; from < at + count; ++index) {
    std::size_t to = std::min(at + count, (from / ZeroRecord::unit + 1) * ZeroRecord::unit);
    record.note(index, zero(first.begin() + from, first.begin() + to), zero(bytes.begin() + from, bytes.begin() + to));
    from = to;
  }
  return record;
}

class SharePlanTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SharePlanTable, TheSameStepsWhateverThePieces) {
  std::mt19937 random(7);
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(c.new_size)), first(bytes.size());
    for (std::size_t at = 0; at < first.size(); ++at) {
      char letter = c.blocks[at / block];
      bool changed = letter == 'c' || letter == 'z' || (letter == 'h' && at % block == 0);
      bool zeros = letter == 'z' || letter == '0' || (c.zero_changes && letter == 'h' && at % block != 0);
      bytes[at] = zeros ? 0 : static_cast<unsigned char>(1 + random() % 255);
      first[at] = changed ? static_cast<unsigned char>(1 + random() % 255) : 0;
    }
    SharePlan plan(block, min_run, c.old_size, c.new_size);
    Recorder recorder(bytes, c.refuse ? &plan : nullptr);
    std::size_t piece = GetParam() == 0 ? bytes.size() : GetParam();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      std::size_t n = std::min(piece, bytes.size() - at);
      ASSERT_TRUE(plan.take(bytes.data() + at, record_of(first, bytes, at, n), recorder));
    }
    ASSERT_TRUE(plan.finish(recorder));
    EXPECT_EQ(recorder.steps(c.new_size), c.expected) << c.name << ", in pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, SharePlanTable, ::testing::Values(0, 1, 1000, 4096, 5000, 16385),
                         [](const auto& pieces) { return "of_" + std::to_string(pieces.param); });

}  // namespace
}  // namespace xormend
