#include "pass.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"
#include "workers.h"

#ifndef _WIN32
#include <csignal>

#include <pthread.h>
#include <unistd.h>

#include "input_file.h"
#endif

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
  made.result = xor_streams(a, &b, &out, AfterFailure::stop);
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
  PassResult result = xor_streams(a, nullptr, &out, AfterFailure::keep_summing);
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
    PassResult result = xor_streams(a, &b, &out, c.after);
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
  PassResult result = xor_streams(a, &b, nullptr, AfterFailure::keep_summing);
  EXPECT_EQ(result.first_sum, sum_of("mend data"));
  EXPECT_EQ(result.second_sum, sum_of("old content, longer"));
  // The output's sum too, as a mend file streamed after its header needs.
  MemorySource c("mend data"), d("old content, longer");
  MemorySink out;
  EXPECT_EQ(result.output_sum, xor_streams(c, &d, &out, AfterFailure::keep_summing).output_sum);
  EXPECT_EQ(result.output_sum, sum_of(out.bytes()));
}

// Spread over threads.

// Where two outputs first differ, for a message shorter than the outputs.
std::string first_difference(const std::string& got, const std::string& expected) {
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  if (at == got.size() && at == expected.size()) return "the same";
  return "differs from byte " + std::to_string(at) + " (" + std::to_string(got.size()) + " bytes against " +
         std::to_string(expected.size()) + ")";
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// An input handed out a window at a time from copies of its bytes, as a
// file's mapped windows are. A window's copy is scribbled over and freed
// once a peek comes `kept` bytes past its end: a pass that used bytes for
// longer than the input keeps them would combine garbage (and
// AddressSanitizer would tell). From `later_from` on, the bytes are kept
// for `kept_later` instead (an input that can no longer be mapped and is
// read into a buffer: 0). From `by_position_from` on, the bytes it hands
// out can also be read by position, as those of a file read into a buffer
// (or on Windows) can: a pass on threads reads them so where they are not
// kept long enough for it, and uses them in place where they are. Where
// `gives_back` is set and the pass asks for it, the windows it leaves are
// handed to the pass to give back (scribbled over and freed wherever the
// pass does it), and counted.
class WindowedSource final : public ByteSource {
 public:
  struct Shape {
    std::size_t window = 65536 - 184;
    std::size_t kept = SIZE_MAX;
    std::size_t fail_after = SIZE_MAX;
    std::size_t later_from = SIZE_MAX;
    std::size_t kept_later = 0;
    std::size_t by_position_from = SIZE_MAX;
    bool parallel_reads = true;  // false: the pass reads it one block at a time
    bool gives_back = false;
  };
  WindowedSource(const std::string& bytes, Shape shape) : bytes_(bytes), shape_(shape) {}
  ~WindowedSource() override {
    for (auto& [index, window] : windows_) delete[] window.bytes;
    for (const PagesToGiveBack& pages : left_) give_back(pages.start, pages.length);
  }

  Bytes peek(std::size_t max) override {
    release();
    if (position_ >= shape_.fail_after) failed_ = true;
    if (failed_ || position_ >= bytes_.size()) return {};
    std::size_t index = position_ / shape_.window, start = index * shape_.window;
    std::size_t end = std::min({start + shape_.window, bytes_.size(), shape_.fail_after});
    Window& window = windows_[index];
    if (window.bytes == nullptr) {
      window.bytes = new unsigned char[shape_.window];
      std::memcpy(window.bytes, bytes_.data() + start, std::min(shape_.window, bytes_.size() - start));
      window.end = std::min(start + shape_.window, bytes_.size());
      window.kept = SIZE_MAX;
    }
    kept_ = position_ >= shape_.later_from ? shape_.kept_later : shape_.kept;
    window.kept = std::min(window.kept, kept_);
    last_ = &window;
    last_start_ = start;
    return {window.bytes + (position_ - start), std::min(max, end - position_)};
  }
  void advance(std::size_t count) override { position_ += count; }
  bool failed() const override { return failed_; }
  bool holds(const void*) const override { return false; }
  std::size_t kept_behind() const override { return kept_; }
  bool parallel_reads() const override { return shape_.parallel_reads; }
  bool can_hand_out_positions() const override { return shape_.by_position_from != SIZE_MAX; }
  std::int64_t position_of(const unsigned char* byte) const override {
    if (last_ == nullptr || byte < last_->bytes || byte >= last_->bytes + shape_.window) return -1;
    if (last_start_ < shape_.by_position_from) return -1;
    ++pieces_by_position_;
    return static_cast<std::int64_t>(last_start_ + (byte - last_->bytes));
  }
  bool read_at(std::int64_t at, unsigned char* bytes, std::size_t count) const override {
    auto from = static_cast<std::size_t>(at);
    if (from + count > std::min(bytes_.size(), shape_.fail_after)) return false;
    std::memcpy(bytes, bytes_.data() + from, count);
    return true;
  }
  void leave_giving_back() override { leaving_ = shape_.gives_back; }
  PagesToGiveBack pages_to_give_back() override {
    if (left_.empty()) return {};
    PagesToGiveBack pages = left_.front();
    left_.erase(left_.begin());
    return pages;
  }
  std::size_t position() const { return position_; }
  std::size_t pieces_by_position() const { return pieces_by_position_; }
  std::size_t windows_left() const { return windows_left_; }

  // Windows left and windows given back, counted by their first byte (a
  // later window may be made where one given back was): each window left
  // must be given back once.
  static std::mutex given_lock;
  static std::map<const void*, int> left, given;
  static void give_back(void* start, std::size_t length) {
    {
      std::lock_guard<std::mutex> held(given_lock);
      ++given[start];
    }
    std::memset(start, 0xEE, length);
    delete[] static_cast<unsigned char*>(start);
  }

 private:
  struct Window {
    unsigned char* bytes = nullptr;
    std::size_t end = 0;
    std::size_t kept = SIZE_MAX;
  };
  void release() {
    last_ = nullptr;
    for (auto at = windows_.begin(); at != windows_.end();) {
      if (position_ >= at->second.end && position_ - at->second.end >= at->second.kept) {
        if (leaving_) {
          left_.push_back({give_back, at->second.bytes, shape_.window});
          ++windows_left_;
          std::lock_guard<std::mutex> held(given_lock);
          ++left[at->second.bytes];
        } else {
          std::memset(at->second.bytes, 0xEE, shape_.window);
          delete[] at->second.bytes;
        }
        at = windows_.erase(at);
      } else {
        ++at;
      }
    }
  }

  const std::string& bytes_;
  Shape shape_;
  std::map<std::size_t, Window> windows_;
  std::size_t position_ = 0;
  std::size_t kept_ = 0;
  bool failed_ = false;
  const Window* last_ = nullptr;  // of the last peek
  std::size_t last_start_ = 0;
  mutable std::size_t pieces_by_position_ = 0;  // pieces read by position
  bool leaving_ = false;
  std::vector<PagesToGiveBack> left_;
  std::size_t windows_left_ = 0;
};
std::mutex WindowedSource::given_lock;
std::map<const void*, int> WindowedSource::left, WindowedSource::given;

// Collects what is written, like MemorySink, and notes how far ahead of the
// output the first input has been read.
class AheadSink final : public ByteSink {
 public:
  AheadSink(const WindowedSource& first, std::size_t room) : first_(first), room_(room) {}
  bool write(Bytes bytes) override {
    ahead_ = std::max(ahead_, first_.position() - bytes_.size());
    if (bytes_.size() + bytes.size() > room_) return false;
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  const std::string& bytes() const { return bytes_; }
  std::size_t ahead() const { return ahead_; }

 private:
  const WindowedSource& first_;
  std::size_t room_;
  std::string bytes_;
  std::size_t ahead_ = 0;
};

struct Threaded {
  std::string output;
  PassResult result;
  std::size_t first_read = 0, second_read = 0, ahead = 0;
  std::size_t pieces_by_position = 0;  // of both inputs
};

Threaded run_threaded(const std::string& first, const std::string& second, unsigned threads,
                      WindowedSource::Shape first_shape, WindowedSource::Shape second_shape,
                      AfterFailure after = AfterFailure::stop, std::size_t room = SIZE_MAX) {
  WindowedSource a(first, first_shape), b(second, second_shape);
  AheadSink out(a, room);
  Threaded made;
  made.result = xor_streams(a, &b, &out, after, nullptr, PassOptions{threads, 0});
  made.output = out.bytes();
  made.first_read = a.position();
  made.second_read = b.position();
  made.ahead = out.ahead();
  made.pieces_by_position = a.pieces_by_position() + b.pieces_by_position();
  return made;
}

void expect_same(const PassResult& a, const PassResult& b, const std::string& what) {
  EXPECT_EQ(a.first_sum, b.first_sum) << what;
  EXPECT_EQ(a.second_sum, b.second_sum) << what;
  EXPECT_EQ(a.output_sum, b.output_sum) << what;
  EXPECT_EQ(a.first_failed, b.first_failed) << what;
  EXPECT_EQ(a.second_failed, b.second_failed) << what;
  EXPECT_EQ(a.output_failed, b.output_failed) << what;
  EXPECT_EQ(a.stopped, b.stopped) << what;
}

// Inputs in windows that end elsewhere than the blocks (a mend file's data
// start at offset 184) and elsewhere than each other, kept in place for as
// long as reading ahead needs, or no longer than a window, or kept at
// first and then only until the next peek: on any number of threads the
// output and the sums are those of the simple definition, and the first
// input is never read more than a few blocks per thread ahead of the
// output, however long it is.
TEST(PassOnThreads, MatchesTheSimpleDefinitionOverWindowEdges) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::string first = random_bytes(5 * mib + 7, 1), longer = random_bytes(6 * mib + 333, 2);
  struct Case {
    const char* what;
    WindowedSource::Shape first, second;
  };
  const Case cases[] = {
      {"kept long, odd windows", {65536 - 184}, {3 * pass_block + 5}},
      {"kept long, large windows", {16 * mib - 184}, {16 * mib}},
      {"kept one window behind", {4 * mib - 184, 4 * mib}, {4 * mib, 4 * mib}},
      {"first read into a buffer from 2 MiB on", {65536 - 184, SIZE_MAX, SIZE_MAX, 2 * mib, 0}, {pass_block + 1}},
      {"second read into a buffer from 3 MiB on", {pass_block * 2}, {65536, SIZE_MAX, SIZE_MAX, 3 * mib, 0}},
      {"second kept only a little", {65536 - 184}, {65536, SIZE_MAX, SIZE_MAX, 0, 65536}},
      {"both read by position",
       {mib - 184, 0, SIZE_MAX, SIZE_MAX, 0, 0},
       {3 * pass_block + 5, 0, SIZE_MAX, SIZE_MAX, 0, 0}},
      {"both read by position, one block at a time",
       {mib - 184, 0, SIZE_MAX, SIZE_MAX, 0, 0, false},
       {3 * pass_block + 5, 0, SIZE_MAX, SIZE_MAX, 0, 0, false}},
      {"first read by position from 2 MiB on, second read into a buffer from 3 MiB on",
       {65536 - 184, 0, SIZE_MAX, SIZE_MAX, 0, 2 * mib},
       {65536, SIZE_MAX, SIZE_MAX, 3 * mib, 0}},
      {"second read by position from 1 MiB on", {4 * mib - 184, 4 * mib}, {mib, 0, SIZE_MAX, SIZE_MAX, 0, mib}},
      {"both kept long, and could be read by position",
       {mib - 184, SIZE_MAX, SIZE_MAX, SIZE_MAX, 0, 0},
       {3 * pass_block + 5, SIZE_MAX, SIZE_MAX, SIZE_MAX, 0, 0}},
  };
  for (const Case& c : cases) {
    for (std::size_t second_size : {std::size_t{0}, std::size_t{1} * mib + 3, first.size(), longer.size()}) {
      const std::string second = longer.substr(0, second_size);
      const std::string expected = reference_xor(first, second);
      for (unsigned threads : {1u, 2u, 3u, 8u}) {
        std::string what = std::string(c.what) + ", second of " + std::to_string(second_size) + " bytes, " +
                           std::to_string(threads) + " threads";
        Threaded made = run_threaded(first, second, threads, c.first, c.second);
        ASSERT_TRUE(made.output == expected) << what << ": output " << first_difference(made.output, expected);
        EXPECT_EQ(made.result.first_sum, sum_of(first)) << what;
        EXPECT_EQ(made.result.second_sum, sum_of(second)) << what;
        EXPECT_EQ(made.result.output_sum, sum_of(expected)) << what;
        EXPECT_FALSE(made.result.first_failed || made.result.second_failed || made.result.output_failed) << what;
        EXPECT_EQ(made.second_read, second_size) << what;
        EXPECT_LE(made.ahead, 4 * threads * pass_block) << what;
        // Only bytes not kept long enough are read by position.
        bool offered = (c.first.by_position_from != SIZE_MAX && c.first.kept == 0) ||
                       (c.second.by_position_from != SIZE_MAX && c.second.kept == 0 && second_size > mib);
        EXPECT_EQ(made.pieces_by_position > 0, threads > 1 && offered) << what << ": read by position";
      }
    }
  }
}

// Windows that the inputs leave while the pass runs on threads are given
// back by the pass (on its threads, between blocks), each once, and only
// once no block in flight uses them: a window given back too soon is
// scribbled over, and the output would show it. On one thread the inputs
// give them back themselves.
TEST(PassOnThreads, GivesBackEachWindowLeftOnce) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::string first = random_bytes(17 * mib + 11, 5), second = random_bytes(13 * mib + 3, 6);
  const std::string expected = reference_xor(first, second);
  WindowedSource::Shape first_shape{mib - 184, 4 * mib}, second_shape{mib, 4 * mib};
  first_shape.gives_back = second_shape.gives_back = true;
  for (unsigned threads : {1u, 2u, 8u}) {
    for (AfterFailure after : {AfterFailure::stop, AfterFailure::keep_summing}) {
      std::string what = std::to_string(threads) + " threads";
      WindowedSource::left.clear();
      WindowedSource::given.clear();
      std::size_t left = 0;
      {
        WindowedSource a(first, first_shape), b(second, second_shape);
        AheadSink out(a, SIZE_MAX);
        PassResult result = xor_streams(a, &b, &out, after, nullptr, PassOptions{threads, 0});
        ASSERT_TRUE(out.bytes() == expected) << what << ": output " << first_difference(out.bytes(), expected);
        EXPECT_EQ(result.output_sum, sum_of(expected)) << what;
        left = a.windows_left() + b.windows_left();
        // Given back by the pass while it ran, but for the few left since
        // its last block.
        if (threads > 1) {
          std::size_t given = 0;
          for (const auto& [start, times] : WindowedSource::given) given += static_cast<std::size_t>(times);
          EXPECT_GE(given + 4, left) << what;
          EXPECT_GT(left, std::size_t{8}) << what;
        } else {
          EXPECT_EQ(left, 0u) << what;
        }
      }
      EXPECT_TRUE(WindowedSource::given == WindowedSource::left) << what << ": a window given back twice, or never";
    }
  }
}

// The failures of the one-thread table, on inputs long enough that reading
// ahead could not reach their ends: on threads the pass reports, sums and
// writes exactly what it does on one, and stops reading soon after a
// failure that stops it.
TEST(PassOnThreads, FailsExactlyAsOnOneThread) {
  const std::size_t mib = std::size_t{1} << 20, at = 3 * mib + 1000;
  const std::string first = random_bytes(9 * mib, 3), second = random_bytes(10 * mib + 5, 4);
  struct Case {
    const char* what;
    std::size_t first_fails, second_fails, room;
    AfterFailure after;
  };
  const Case cases[] = {
      {"first input fails", at, SIZE_MAX, SIZE_MAX, AfterFailure::keep_summing},
      {"second input fails, stop", SIZE_MAX, at, SIZE_MAX, AfterFailure::stop},
      {"second input fails, read on", SIZE_MAX, at, SIZE_MAX, AfterFailure::keep_summing},
      {"output full, stop", SIZE_MAX, SIZE_MAX, at, AfterFailure::stop},
      {"output full, read on", SIZE_MAX, SIZE_MAX, at, AfterFailure::keep_summing},
      {"second fails after the first ends", SIZE_MAX, 9 * mib + 77, SIZE_MAX, AfterFailure::keep_summing},
  };
  for (const Case& c : cases) {
    WindowedSource::Shape first_shape{mib - 184, SIZE_MAX, c.first_fails}, second_shape{mib, SIZE_MAX, c.second_fails};
    Threaded one = run_threaded(first, second, 1, first_shape, second_shape, c.after, c.room);
    EXPECT_TRUE(one.result.first_failed || one.result.second_failed || one.result.output_failed) << c.what;
    for (auto [threads, by_position] : {std::pair{2u, 0}, {8u, 0}, {2u, 1}, {8u, 1}, {8u, 2}}) {
      std::string what = std::string(c.what) + ", " + std::to_string(threads) + " threads" +
                         (by_position == 0   ? ""
                          : by_position == 1 ? ", read by position"
                                             : ", read one at a time");
      WindowedSource::Shape first_read = first_shape, second_read = second_shape;
      if (by_position > 0) first_read.by_position_from = second_read.by_position_from = 0;
      if (by_position == 2) first_read.parallel_reads = second_read.parallel_reads = false;
      Threaded made = run_threaded(first, second, threads, first_read, second_read, c.after, c.room);
      expect_same(made.result, one.result, what);
      EXPECT_TRUE(made.output == one.output) << what << ": output " << first_difference(made.output, one.output);
      if (c.after == AfterFailure::stop || c.first_fails != SIZE_MAX) {
        EXPECT_LE(made.first_read, at + 4 * threads * pass_block + mib) << what;
      }
    }
  }
}

// Checks each block's record against the bytes it tells of: its offset is
// the output's (which starts where the sink says), and each unit it touches
// is noted zero exactly where the first input's bytes, and the output's,
// are zeros there.
class RecordChecker final : public ByteSink {
 public:
  RecordChecker(const std::string& first, std::int64_t start) : first_(first), start_(start) {}
  bool write(Bytes bytes) override {
    ADD_FAILURE() << "a block of the pass written without its record";
    return write_made(bytes, ZeroRecord{});
  }
  bool write_made(Bytes bytes, const ZeroRecord& record) override {
    EXPECT_EQ(record.offset(), offset()) << "the record's offset";
    EXPECT_EQ(record.count(), bytes.size());
    auto zero = [](auto from, auto to) { return std::all_of(from, to, [](auto b) { return b == 0; }); };
    for (std::size_t at = 0; at < bytes.size();) {
      std::int64_t from = offset() + static_cast<std::int64_t>(at);
      std::size_t n = std::min(bytes.size() - at, ZeroRecord::unit - static_cast<std::size_t>(from % ZeroRecord::unit));
      auto in_first = first_.begin() + (from - start_);
      bool first_zero = zero(in_first, in_first + static_cast<std::ptrdiff_t>(n));
      bool output_zero = zero(bytes.begin() + at, bytes.begin() + at + n);
      if (record.first_zero(from, from + n) != first_zero || record.output_zero(from, from + n) != output_zero) {
        ++wrong_;
      }
      at += n;
    }
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  std::int64_t offset() const override { return start_ + static_cast<std::int64_t>(bytes_.size()); }
  const std::string& bytes() const { return bytes_; }
  std::size_t wrong() const { return wrong_; }

 private:
  const std::string& first_;
  std::int64_t start_;
  std::string bytes_;
  std::size_t wrong_ = 0;
};

// The one look at the inputs: the record of zeros that comes with each
// block, whatever the windows, the threads and the output's start (a mend
// file's data begin at 184), over runs of zeros in the first input and in
// the output (where the second input equals the first) that begin and end
// anywhere.
TEST(PassOnThreads, HandsTheOutputARecordOfItsZeros) {
  const std::size_t mib = std::size_t{1} << 20;
  std::string first = random_bytes(11 * mib + 99, 9), second = random_bytes(12 * mib, 10);
  std::mt19937 random(11);
  for (int run = 0; run < 400; ++run) {
    std::size_t from = random() % first.size(), length = random() % (run < 20 ? 3 * pass_block : 3000);
    for (std::size_t at = from; at < std::min(first.size(), from + length); ++at) {
      if (run % 2 == 0) first[at] = '\0';
      second[at] = first[at];
    }
  }
  for (std::int64_t start : {std::int64_t{0}, std::int64_t{184}}) {
    for (auto [threads, by_position] : {std::pair{1u, false}, {3u, false}, {3u, true}}) {
      std::string what = "output from " + std::to_string(start) + ", " + std::to_string(threads) + " threads" +
                         (by_position ? ", read by position" : "");
      WindowedSource::Shape first_shape{mib - 184}, second_shape{3 * pass_block + 5};
      if (by_position) first_shape.by_position_from = second_shape.by_position_from = 0;
      WindowedSource a(first, first_shape), b(second, second_shape);
      RecordChecker out(first, start);
      xor_streams(a, &b, &out, AfterFailure::stop, nullptr, PassOptions{threads, 0});
      EXPECT_TRUE(out.bytes() == reference_xor(first, second)) << what;
      EXPECT_EQ(out.wrong(), 0u) << what << ": units noted wrong";
    }
  }
}

// Holes.

struct Span {
  std::size_t start, end;
};

// An input whose holes are the given spans: handed out as zeros with their
// length, as a file's holes are, its data in place in pieces of `piece`
// bytes (also by position, from the start, where asked). What it stores in
// a hole is 0xEE, never zeros: a pass that read a hole by position would
// combine it, and one that summed a hole's bytes could only sum zeros, so
// each hole read is also counted.
class HoleSource final : public ByteSource {
 public:
  HoleSource(const std::string& bytes, std::vector<Span> holes, std::size_t piece, bool by_position)
      : stored_(bytes), holes_(std::move(holes)), piece_(piece), by_position_(by_position) {
    for (const Span& hole : holes_) {
      for (std::size_t i = hole.start; i < std::min(hole.end, stored_.size()); ++i) stored_[i] = '\xEE';
    }
  }
  Bytes peek(std::size_t max) override {
    if (position_ >= stored_.size()) return {};
    if (const Span* hole = hole_at(position_)) return zeros(std::min(max, hole->end - position_));
    std::size_t end = std::min(stored_.size(), (position_ / piece_ + 1) * piece_);
    for (const Span& hole : holes_) {
      if (hole.start > position_) end = std::min(end, hole.start);
    }
    return {reinterpret_cast<const unsigned char*>(stored_.data()) + position_, std::min(max, end - position_)};
  }
  void advance(std::size_t count) override { position_ += count; }
  bool failed() const override { return false; }
  bool holds(const void*) const override { return false; }
  std::size_t kept_behind() const override { return SIZE_MAX; }
  std::int64_t position_of(const unsigned char* byte) const override {
    auto* start = reinterpret_cast<const unsigned char*>(stored_.data());
    if (!by_position_ || byte < start || byte >= start + stored_.size()) return -1;
    return byte - start;
  }
  bool read_at(std::int64_t at, unsigned char* bytes, std::size_t count) const override {
    auto from = static_cast<std::size_t>(at);
    for (const Span& hole : holes_) {
      if (from < hole.end && from + count > hole.start) ++holes_read_;
    }
    std::memcpy(bytes, stored_.data() + from, count);
    return true;
  }
  std::int64_t hole_ahead() const override {
    const Span* hole = hole_at(position_);
    return hole != nullptr ? static_cast<std::int64_t>(hole->end - position_) : 0;
  }
  std::size_t holes_read() const { return holes_read_; }

 private:
  const Span* hole_at(std::size_t at) const {
    for (const Span& hole : holes_) {
      if (at >= hole.start && at < hole.end) return &hole;
    }
    return nullptr;
  }
  std::string stored_;
  std::vector<Span> holes_;
  std::size_t piece_;
  bool by_position_;
  std::size_t position_ = 0;
  mutable std::size_t holes_read_ = 0;
};

// The bytes of an input as the simple definition sees them: zeros in its
// holes.
std::string with_holes(std::string bytes, const std::vector<Span>& holes) {
  for (const Span& hole : holes) {
    for (std::size_t i = hole.start; i < std::min(hole.end, bytes.size()); ++i) bytes[i] = '\0';
  }
  return bytes;
}

// How many bytes of the first input's length lie in holes of both.
std::size_t both_holes(const std::vector<Span>& a, const std::vector<Span>& b, std::size_t end) {
  std::size_t both = 0;
  for (const Span& x : a) {
    for (const Span& y : b) {
      std::size_t from = std::max(x.start, y.start), to = std::min({x.end, y.end, end});
      if (from < to) both += to - from;
    }
  }
  return both;
}

// Holes and data that interleave at odd offsets in both inputs, a hole in
// one where the other holds data, the second input shorter, as long and
// longer (a hole of the first input past its end meets the fill byte), on
// one thread and several, in place and by position: the output and the
// sums are those of the simple definition, where both inputs are holes the
// output is told zeros and nothing is read, and no hole is ever read.
TEST(PassOverHoles, MatchesTheSimpleDefinitionAndReadsNoHole) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::string first_bytes = random_bytes(3 * mib + 4099, 5), second_bytes = random_bytes(4 * mib + 17, 6);
  const std::vector<Span> first_holes = {
      {0, 4097}, {300001, 1200003}, {2 * mib + 5, 2 * mib + 900000}, {3 * mib, 3 * mib + 4099}};
  const std::vector<Span> second_holes = {{1000, 520007}, {1100000, 2 * mib + 77}, {3 * mib - 11, 4 * mib}};
  for (std::size_t second_size : {std::size_t{0}, 2 * mib + 300, first_bytes.size(), second_bytes.size()}) {
    const std::string first = with_holes(first_bytes, first_holes);
    const std::string second = with_holes(second_bytes.substr(0, second_size), second_holes);
    const std::string expected = reference_xor(first, second);
    for (unsigned threads : {1u, 3u, 8u}) {
      for (bool by_position : {false, true}) {
        std::string what = "second of " + std::to_string(second_size) + " bytes, " + std::to_string(threads) +
                           " threads" + (by_position ? ", by position" : "");
        HoleSource a(first_bytes, first_holes, 65536 - 184, by_position);
        HoleSource b(second_bytes.substr(0, second_size), second_holes, 3 * pass_block + 5, by_position);
        testing::ZeroCountingSink out;
        PassResult result = xor_streams(a, &b, &out, AfterFailure::stop, nullptr, PassOptions{threads, 0});
        ASSERT_TRUE(out.bytes() == expected) << what << ": output " << first_difference(out.bytes(), expected);
        EXPECT_EQ(result.first_sum, sum_of(first)) << what;
        EXPECT_EQ(result.second_sum, sum_of(second)) << what;
        EXPECT_EQ(result.output_sum, sum_of(expected)) << what;
        EXPECT_FALSE(result.first_failed || result.second_failed || result.output_failed) << what;
        EXPECT_EQ(out.zeros(), both_holes(first_holes, second_holes, second_size)) << what;
        EXPECT_EQ(a.holes_read() + b.holes_read(), 0u) << what;
      }
    }
  }
}

// Collects what is written, with where each block handed to it begins and
// ends (offsets of the output).
class BlockLog final : public ByteSink {
 public:
  bool write(Bytes bytes) override {
    blocks_.push_back({bytes_.size(), bytes_.size() + bytes.size()});
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  bool write_zeros(std::int64_t count) override {
    bytes_.append(static_cast<std::size_t>(count), '\0');
    return true;
  }
  std::int64_t offset() const override { return static_cast<std::int64_t>(bytes_.size()); }
  const std::string& bytes() const { return bytes_; }
  const std::vector<Span>& blocks() const { return blocks_; }

 private:
  std::string bytes_;
  std::vector<Span> blocks_;
};

// An input that keeps no bytes in place past the next peek, read into a
// buffer of its own a piece at a time (a file on Windows), which can hand
// out its data to be read by position instead: each peek loads the buffer
// anew; once handed out, its pieces are stand-ins (0xEE) that are never to
// be read where they lie. It counts the bytes read by position.
class BufferedSource final : public ByteSource {
 public:
  BufferedSource(const std::string& bytes, std::size_t piece, bool parallel_reads)
      : bytes_(bytes), piece_(piece), parallel_reads_(parallel_reads), buffer_(new unsigned char[piece]) {}
  Bytes peek(std::size_t max) override {
    if (position_ >= bytes_.size()) return {};
    std::size_t n = std::min({max, piece_, bytes_.size() - position_});
    if (by_position_) {
      std::memset(buffer_.get(), 0xEE, n);
    } else {
      std::memcpy(buffer_.get(), bytes_.data() + position_, n);
    }
    start_ = position_;
    return {buffer_.get(), n};
  }
  void advance(std::size_t count) override { position_ += count; }
  bool failed() const override { return false; }
  bool holds(const void*) const override { return false; }
  std::int64_t position_of(const unsigned char* byte) const override {
    if (!by_position_ || byte < buffer_.get() || byte >= buffer_.get() + piece_) return -1;
    return static_cast<std::int64_t>(start_) + (byte - buffer_.get());
  }
  bool read_at(std::int64_t at, unsigned char* bytes, std::size_t count) const override {
    std::memcpy(bytes, bytes_.data() + at, count);
    read_by_position_ += count;
    return true;
  }
  bool can_hand_out_positions() const override { return true; }
  void hand_out_positions() override { by_position_ = true; }
  bool parallel_reads() const override { return parallel_reads_; }
  std::size_t position() const { return position_; }
  std::size_t read_by_position() const { return read_by_position_; }

 private:
  const std::string& bytes_;
  std::size_t piece_;
  bool parallel_reads_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t start_ = 0, position_ = 0;
  bool by_position_ = false;
  mutable std::atomic<std::size_t> read_by_position_{0};
};

// Notes how far ahead of the output the pass has peeked the first input.
class AheadOf final : public ByteSink {
 public:
  explicit AheadOf(const BufferedSource& first) : first_(first) {}
  bool write(Bytes bytes) override {
    ahead_ = std::max(ahead_, first_.position() - bytes_.size());
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  const std::string& bytes() const { return bytes_; }
  std::size_t ahead() const { return ahead_; }

 private:
  const BufferedSource& first_;
  std::string bytes_;
  std::size_t ahead_ = 0;
};

// Inputs that keep nothing in place go on the threads by position: each
// block is read where it lies in the file by the thread that works on it,
// and the pass reads on several blocks ahead of the output. Used in place,
// each block would have to be taken before the next peek, and the threads
// would wait for the output.
TEST(PassOnThreads, InputsThatKeepNothingInPlaceAreReadByPosition) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::string first = random_bytes(12 * mib + 5, 14), second = random_bytes(13 * mib, 15);
  const std::string expected = reference_xor(first, second);
  for (bool parallel_reads : {true, false}) {
    std::string what = parallel_reads ? "read on the threads" : "read one at a time";
    BufferedSource a(first, pass_block - 184, parallel_reads), b(second, 300001, parallel_reads);
    AheadOf out(a);
    PassResult result = xor_streams(a, &b, &out, AfterFailure::stop, nullptr, PassOptions{4, 0});
    ASSERT_TRUE(out.bytes() == expected) << what << ": output " << first_difference(out.bytes(), expected);
    EXPECT_EQ(result.first_sum, sum_of(first)) << what;
    EXPECT_EQ(result.second_sum, sum_of(second)) << what;
    EXPECT_GE(a.read_by_position(), first.size() - mib) << what << ": the first input";
    EXPECT_GE(b.read_by_position(), second.size() - mib) << what << ": the second input";
    EXPECT_GE(out.ahead(), 3 * pass_block) << what << ": how far the pass reads ahead of the output";
  }
}

// An input handed out a window at a time from copies of its bytes, as a
// file's mapped windows are, its holes as zeros with their length. A
// window's copy is scribbled over and freed once a peek comes a window past
// its end (kept_behind), as a mapped window is unmapped; every block of the
// pass that used its bytes must have been taken by then, which a window
// that ends before checked_to checks by the output's offset.
class WindowsWithHoles final : public ByteSource {
 public:
  WindowsWithHoles(const std::string& bytes, std::vector<Span> holes, std::size_t window, const ByteSink& output,
                   std::size_t checked_to)
      : bytes_(bytes), holes_(std::move(holes)), window_(window), output_(output), checked_to_(checked_to) {}
  ~WindowsWithHoles() override {
    for (auto& [index, window] : windows_) delete[] window.bytes;
  }
  Bytes peek(std::size_t max) override {
    release();
    hole_ = 0;
    if (position_ >= bytes_.size()) return {};
    for (const Span& hole : holes_) {
      if (position_ >= hole.start && position_ < hole.end) {
        hole_ = std::min(hole.end, bytes_.size()) - position_;
        return zeros(std::min<std::size_t>(max, hole_));
      }
    }
    std::size_t index = position_ / window_, start = index * window_;
    std::size_t end = std::min(start + window_, bytes_.size());
    for (const Span& hole : holes_) {
      if (hole.start > position_) end = std::min(end, hole.start);
    }
    Window& window = windows_[index];
    if (window.bytes == nullptr) {
      window.bytes = new unsigned char[window_];
      std::memcpy(window.bytes, bytes_.data() + start, std::min(window_, bytes_.size() - start));
      window.end = std::min(start + window_, bytes_.size());
    }
    std::size_t n = std::min(max, end - position_);
    window.handed = std::max(window.handed, position_ + n);
    return {window.bytes + (position_ - start), n};
  }
  void advance(std::size_t count) override { position_ += count; }
  bool failed() const override { return false; }
  bool holds(const void*) const override { return false; }
  std::size_t kept_behind() const override { return window_; }
  std::int64_t hole_ahead() const override { return static_cast<std::int64_t>(hole_); }
  std::size_t released() const { return released_; }
  std::size_t released_early() const { return released_early_; }

 private:
  struct Window {
    unsigned char* bytes = nullptr;
    std::size_t end = 0;
    std::size_t handed = 0;  // the end of what was handed out of it
  };
  void release() {
    for (auto at = windows_.begin(); at != windows_.end();) {
      if (position_ < at->second.end + window_) {
        ++at;
        continue;
      }
      ++released_;
      if (at->second.handed <= checked_to_ && output_.offset() < static_cast<std::int64_t>(at->second.handed)) {
        ++released_early_;
      }
      std::memset(at->second.bytes, 0xEE, window_);
      delete[] at->second.bytes;
      at = windows_.erase(at);
    }
  }

  const std::string& bytes_;
  std::vector<Span> holes_;
  std::size_t window_;
  const ByteSink& output_;
  std::size_t checked_to_;
  std::map<std::size_t, Window> windows_;
  std::size_t position_ = 0, hole_ = 0;
  std::size_t released_ = 0, released_early_ = 0;
};

// A second input whose data and holes take turns, each hole longer than a
// window: where the first input is a hole there too, or has ended, the
// pass moves past the hole and its blocks in flight from before it are
// taken before the next peek gives up their window. Judged still in place
// (the second input's position left before the hole), they would be
// combined or summed from bytes that are gone.
TEST(PassOverHoles, BlocksInFlightAreTakenBeforeTheWindowPastAHoleIsGivenUp) {
  // Kept long enough for 8 threads to read ahead in place.
  const std::size_t mib = std::size_t{1} << 20, window = 4 * mib, turns = 6, turn = 6 * mib;
  const std::string second_bytes = random_bytes(turns * turn, 16);
  std::vector<Span> holes;
  for (std::size_t k = 0; k < turns; ++k) holes.push_back({k * turn + 3 * pass_block + 5, (k + 1) * turn});
  const std::string second = with_holes(second_bytes, holes);
  struct Case {
    const char* what;
    std::size_t first_size;
  };
  const Case cases[] = {{"both inputs holes", second.size()}, {"the first input ended", 2 * turn + 99}};
  for (const Case& c : cases) {
    const std::string first = with_holes(random_bytes(c.first_size, 17), holes);
    const std::string expected = reference_xor(first, second);
    for (unsigned threads : {4u, 8u}) {
      std::string what = std::string(c.what) + ", " + std::to_string(threads) + " threads";
      HoleSource a(first, holes, mib, false);
      BlockLog out;
      WindowsWithHoles b(second_bytes, holes, window, out, c.first_size);
      PassResult result = xor_streams(a, &b, &out, AfterFailure::keep_summing, nullptr, PassOptions{threads, 0});
      ASSERT_TRUE(out.bytes() == expected) << what << ": output " << first_difference(out.bytes(), expected);
      EXPECT_EQ(result.first_sum, sum_of(first)) << what;
      EXPECT_EQ(result.second_sum, sum_of(second)) << what;
      EXPECT_GE(b.released(), turns - 2) << what;
      EXPECT_EQ(b.released_early(), 0u) << what << ": windows given up before their blocks were taken";
    }
  }
}

TEST(Workers, RunEveryTaskStartedAndBlockTheStopSignals) {
  struct Note final : Task {
    int ran = 0;
    bool stop_signals_blocked = true, faults_open = true;
    std::thread::id caller;
    void run() override {
      ++ran;
      // The thread that waits runs tasks not yet begun itself.
      if (std::this_thread::get_id() == caller) return;
#ifndef _WIN32
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        stop_signals_blocked = stop_signals_blocked && sigismember(&mask, signal_number) == 1;
      }
      faults_open = sigismember(&mask, SIGBUS) == 0 && sigismember(&mask, SIGSEGV) == 0;
#endif
    }
  };
  std::vector<Note> notes(40);
  for (Note& note : notes) note.caller = std::this_thread::get_id();
  {
    Workers workers(4);
    for (Note& note : notes) workers.start(note);
    workers.wait(notes[7]);
    EXPECT_EQ(notes[7].ran, 1);
  }
  for (const Note& note : notes) {
    EXPECT_EQ(note.ran, 1);
    EXPECT_TRUE(note.stop_signals_blocked);
    EXPECT_TRUE(note.faults_open);
  }
#ifndef _WIN32
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGINT), 0) << "the thread that made them still takes the stop signals";
#endif
}

#ifndef _WIN32

// Truncates a file once the input over it has handed out its first bytes:
// its pages past the new end raise SIGBUS where they are touched, on
// whichever thread touches them, and its bytes past the new end cannot be
// read by position. by_position: the input keeps no bytes in place for the
// threads and hands them out to be read by position (as an input that
// cannot be mapped does); false: the threads use its mapped bytes.
class CutAfterFirstPeek final : public ByteSource {
 public:
  CutAfterFirstPeek(std::unique_ptr<ByteSource> bytes, std::string name, std::int64_t size, bool by_position,
                    bool parallel_reads = true)
      : bytes_(std::move(bytes)),
        name_(std::move(name)),
        size_(size),
        by_position_(by_position),
        parallel_reads_(parallel_reads) {}
  Bytes peek(std::size_t max) override {
    Bytes got = bytes_->peek(max);
    if (size_ >= 0 && truncate(name_.c_str(), size_) != 0) ADD_FAILURE() << "cannot truncate " << name_;
    size_ = -1;
    return got;
  }
  void advance(std::size_t count) override { bytes_->advance(count); }
  bool failed() const override { return bytes_->failed(); }
  bool holds(const void* address) const override { return bytes_->holds(address); }
  std::size_t kept_behind() const override { return by_position_ ? 0 : bytes_->kept_behind(); }
  bool can_hand_out_positions() const override { return by_position_; }
  bool parallel_reads() const override { return parallel_reads_; }
  std::int64_t position_of(const unsigned char* byte) const override {
    std::int64_t at = by_position_ ? bytes_->position_of(byte) : -1;
    if (at >= 0) ++pieces_by_position_;
    return at;
  }
  bool read_at(std::int64_t at, unsigned char* bytes, std::size_t count) const override {
    return bytes_->read_at(at, bytes, count);
  }
  std::size_t pieces_by_position() const { return pieces_by_position_; }

 private:
  std::unique_ptr<ByteSource> bytes_;
  std::string name_;
  std::int64_t size_;
  bool by_position_;
  bool parallel_reads_;
  mutable std::size_t pieces_by_position_ = 0;
};

class ShrinkingInput : public testing::ScratchDir {};

// A mend file's data (after a 184-byte header) and an old file, mapped
// window by window, one of them cut short under its mapping in the middle
// of a block of the second window (the old file also past the mend data's
// end, where only its sum is left to take): on threads, whether they touch
// its mapped pages or read it by position, the pass tells the same failure
// as on one thread, having written and summed the same.
TEST_F(ShrinkingInput, FailsAsARead) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::int64_t in_window = (std::int64_t{17} << 20) + 3 * 4096, past_data = (std::int64_t{23} << 20) + 3 * 4096;
  const std::string data = random_bytes(22 * mib, 5), old = random_bytes(24 * mib, 6);
  struct Case {
    const char* what;
    bool cut_first;
    AfterFailure after;
    std::int64_t cut;
  };
  const Case cases[] = {
      {"the old file cut, apply", false, AfterFailure::keep_summing, in_window},
      {"the old file cut, create", false, AfterFailure::stop, in_window},
      {"the mend file cut, apply", true, AfterFailure::keep_summing, in_window},
      {"the old file cut past the new file's end, create", false, AfterFailure::stop, past_data},
  };
  for (const Case& c : cases) {
    PassResult results[4];
    std::string outputs[4];
    const unsigned thread_counts[4] = {1, 4, 4, 4};
    const bool by_position[4] = {true, false, true, true};
    const bool parallel_reads[4] = {true, true, true, false};
    for (int k = 0; k < 4; ++k) {
      std::string what = std::string(c.what) + ", " + std::to_string(thread_counts[k]) + " threads" +
                         (by_position[k] ? "" : ", mapped") + (parallel_reads[k] ? "" : ", read one at a time");
      testing::write_file(path("mend"), std::string(184, 'h') + data);
      testing::write_file(path("old"), old);
      fs::InputFile mend, old_file;
      ASSERT_EQ(mend.open(path("mend").c_str()), fs::Opened::ok);
      ASSERT_EQ(old_file.open(path("old").c_str()), fs::Opened::ok);
      std::unique_ptr<ByteSource> a = mend.bytes_from(184), b = old_file.bytes_from(0);
      CutAfterFirstPeek* cut_input = nullptr;
      if (c.cut_first) {
        auto wrapped = std::make_unique<CutAfterFirstPeek>(std::move(a), path("mend"), 184 + c.cut, by_position[k],
                                                           parallel_reads[k]);
        cut_input = wrapped.get();
        a = std::move(wrapped);
      } else {
        auto wrapped =
            std::make_unique<CutAfterFirstPeek>(std::move(b), path("old"), c.cut, by_position[k], parallel_reads[k]);
        cut_input = wrapped.get();
        b = std::move(wrapped);
      }
      testing::MemorySink out;
      results[k] = xor_streams(*a, b.get(), &out, c.after, nullptr, PassOptions{thread_counts[k], 0});
      outputs[k] = out.bytes();
      EXPECT_EQ(cut_input->pieces_by_position() > 0, thread_counts[k] > 1 && by_position[k]) << what;
      EXPECT_EQ(results[k].first_failed, c.cut_first) << what;
      EXPECT_EQ(results[k].second_failed, !c.cut_first) << what;
      auto written_to = std::min(static_cast<std::size_t>(c.cut), data.size());
      EXPECT_LE(outputs[k].size(), written_to) << what;
      EXPECT_GE(outputs[k].size(), written_to - pass_block) << what;
      std::string expected = reference_xor(data, old).substr(0, outputs[k].size());
      EXPECT_TRUE(outputs[k] == expected) << what << ": output " << first_difference(outputs[k], expected);
      if (!c.cut_first && c.after == AfterFailure::keep_summing) {
        EXPECT_EQ(results[k].first_sum, sum_of(data)) << what << ": the mend data are summed to their end";
      }
    }
    for (int k = 1; k < 4; ++k) {
      std::string what = std::string(c.what) + (by_position[k] ? ", read by position" : ", mapped");
      expect_same(results[k], results[0], what);
      EXPECT_TRUE(outputs[k] == outputs[0]) << what << ": output " << first_difference(outputs[k], outputs[0]);
    }
  }
}

#endif

}  // namespace
}  // namespace xormend
