// The hashes that create mode keeps of its inputs between the two passes of
// a mend file written to a pipe: the same for the same bytes however the
// pass cuts and spreads its blocks, and a change of any input's data found,
// and told as that input's.
#include "input_hashes.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pass.h"
#include "test_files.h"

namespace xormend {
namespace {

using testing::MemorySink;

struct Hole {
  std::size_t start, end;
};

// Bytes that stay in place for the whole pass, handed out in pieces that
// end at multiples of `piece`, with holes (zeros that are never read, as a
// file's are), and readable by position where asked.
class PlacedSource final : public ByteSource {
 public:
  PlacedSource(const std::string& bytes, std::size_t piece, std::vector<Hole> holes, bool by_position)
      : bytes_(bytes), piece_(piece), holes_(std::move(holes)), by_position_(by_position) {}
  Bytes peek(std::size_t max) override {
    if (position_ >= bytes_.size()) return {};
    std::size_t end = std::min(bytes_.size(), (position_ / piece_ + 1) * piece_);
    for (const Hole& hole : holes_) {
      if (position_ >= hole.start && position_ < hole.end)
        return zeros(std::min({max, hole.end - position_, end - position_}));
      if (hole.start > position_) end = std::min(end, hole.start);
    }
    return {reinterpret_cast<const unsigned char*>(bytes_.data()) + position_, std::min(max, end - position_)};
  }
  void advance(std::size_t count) override { position_ += count; }
  bool failed() const override { return false; }
  bool holds(const void*) const override { return false; }
  std::size_t kept_behind() const override { return SIZE_MAX; }
  std::int64_t position_of(const unsigned char* byte) const override {
    auto* start = reinterpret_cast<const unsigned char*>(bytes_.data());
    if (!by_position_ || byte < start || byte >= start + bytes_.size()) return -1;
    return byte - start;
  }
  bool read_at(std::int64_t at, unsigned char* bytes, std::size_t count) const override {
    std::memcpy(bytes, bytes_.data() + at, count);
    return true;
  }
  std::int64_t hole_ahead() const override {
    for (const Hole& hole : holes_) {
      if (position_ >= hole.start && position_ < hole.end) return static_cast<std::int64_t>(hole.end - position_);
    }
    return 0;
  }

 private:
  const std::string& bytes_;
  std::size_t piece_;
  std::vector<Hole> holes_;
  bool by_position_;
  std::size_t position_ = 0;
};

// How a pass reads its inputs: threads, the pieces its inputs come in (a
// multiple of the hash unit, as mapping windows and the pass's blocks are),
// whether its threads read by position.
struct Shape {
  unsigned threads;
  std::size_t piece;
  bool by_position;
};

struct Inputs {
  std::string first, second;
  std::vector<Hole> first_holes, second_holes;
};

PassResult pass_over(const Inputs& inputs, const Shape& shape, InputHashes& hashes, std::string* output = nullptr) {
  PlacedSource a(inputs.first, shape.piece, inputs.first_holes, shape.by_position);
  PlacedSource b(inputs.second, shape.piece * 3, inputs.second_holes, shape.by_position);
  MemorySink sink;
  PassOptions options{shape.threads, 0};
  options.hashes = &hashes;
  PassResult result = xor_streams(a, &b, output != nullptr ? &sink : nullptr, AfterFailure::stop, nullptr, options);
  if (output != nullptr) *output = sink.bytes();
  return result;
}

std::string random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

constexpr std::size_t mib = std::size_t{1} << 20;

// Inputs with holes at odd offsets, the first longer than the second, both
// ending inside a unit.
Inputs sample() {
  return {random_bytes(5 * mib + 1001, 1),
          random_bytes(3 * mib + 333, 2),
          {{4097 * 3 + 5, 700001}, {4 * mib, 4 * mib + 9000}},
          {{2 * mib + 77, 2 * mib + 300000}}};
}

const Shape shapes[] = {{1, SIZE_MAX, false}, {3, 65536, true}, {8, std::size_t{16} << 20, false}, {2, 4096, true}};

TEST(InputHashes, AreTheSameForTheSameBytesHoweverThePassRuns) {
  Inputs inputs = sample();
  for (const Shape& recorded : shapes) {
    for (const Shape& compared : shapes) {
      InputHashes hashes(static_cast<std::int64_t>(inputs.first.size()),
                         static_cast<std::int64_t>(inputs.second.size()));
      PassResult first = pass_over(inputs, recorded, hashes);
      EXPECT_TRUE(hashes.finish());
      EXPECT_TRUE(hashes.comparing());
      std::string output;
      PassResult second = pass_over(inputs, compared, hashes, &output);
      EXPECT_FALSE(second.changed) << recorded.threads << " then " << compared.threads << " threads";
      EXPECT_TRUE(hashes.finish()) << recorded.threads << " then " << compared.threads << " threads";
      EXPECT_EQ(hashes.changed(), InputHashes::Changed::none);
      EXPECT_EQ(first.output_sum, second.output_sum);
      EXPECT_EQ(output.size(), inputs.first.size());
    }
  }
}

// A change that keeps every byte sum (two bytes swapped), early in an input
// (the pass ends there, at the end of that MiB) or in its last MiB (found
// as the pass ends), in either input; data written into a hole, even zeros.
TEST(InputHashes, FindEveryChangeOfDataAndTellWhichInput) {
  struct Change {
    const char* what;
    bool of_first;
    std::size_t at, other;  // swapped with; other == at: a hole at `at` becomes data of zeros
    bool ends_early;
  };
  const Change changes[] = {
      {"two bytes of the first input swapped early", true, 1000, 3000, true},
      {"two bytes of the first input swapped in its last MiB", true, 5 * mib + 10, 5 * mib + 1000, false},
      {"two bytes of the second input swapped early", false, 100, 1 * mib + 5, true},
      {"two bytes of the second input swapped in its last MiB", false, 3 * mib + 1, 3 * mib + 300, false},
      {"a hole of the first input now data of zeros", true, 4 * mib, 4 * mib, true},
  };
  for (const Change& change : changes) {
    for (const Shape& shape : {shapes[0], shapes[1]}) {
      Inputs inputs = sample();
      InputHashes hashes(static_cast<std::int64_t>(inputs.first.size()),
                         static_cast<std::int64_t>(inputs.second.size()));
      pass_over(inputs, shape, hashes);
      hashes.finish();
      std::string& bytes = change.of_first ? inputs.first : inputs.second;
      if (change.at == change.other) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(change.at), 9000, '\0');
        inputs.first_holes.pop_back();
      } else {
        ASSERT_NE(bytes[change.at], bytes[change.other]);
        std::swap(bytes[change.at], bytes[change.other]);
      }
      PassResult result = pass_over(inputs, shape, hashes);
      EXPECT_EQ(result.changed, change.ends_early) << change.what;
      EXPECT_FALSE(hashes.finish()) << change.what;
      EXPECT_EQ(hashes.changed(), change.of_first ? InputHashes::Changed::first : InputHashes::Changed::second)
          << change.what;
    }
  }
}

}  // namespace
}  // namespace xormend
