// The region writers against a real file: sector counts, accounting, the
// assertions, and the image output's holes, batches and failures.
#include "check.h"
#include "hfsmint.h"
#include "image_output.h"
#include "messages.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace hfsmint {
namespace {

// Gives each test an empty temporary file with an ImageOutput on it. A test builds a record with
// volume(), passes it to the writers, which lower its nsecs_left as they write, and reads the
// image back with sectors(). The fixture owns the descriptor: tests replace output_ and go on
// using fd_.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir ? dir : "/tmp") + "/hfsmint-writer.XXXXXX";
    // mkstemp puts the real name in place of the X's in path_ itself, so the output made below and
    // the unlink in TearDown get that name.
    fd_ = ::mkstemp(path_.data());
    ASSERT_GE(fd_, 0);
    output_ = std::make_unique<ImageOutput>(fd_, path_.c_str());
  }
  void TearDown() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // A record as write_mdb would leave it for S sectors a block, T blocks a
  // tree (D = T + 1, as always) and M bitmap sectors, with nsecs_left given:
  // sizes that need not come from one sector count.
  VolumeInfo volume(std::int32_t s, std::int32_t t, std::int32_t m, std::int32_t nsecs_left) {
    Geometry geometry{};
    geometry.nsecs_in_alblock = s;
    geometry.nalblocks_in_tree = t;
    geometry.nalblocks_in_desktop = t + 1;
    geometry.nsecs_in_map = m;
    VolumeInfo info = test::record_after_mdb(geometry, nsecs_left);
    info.output = output_.get();
    return info;
  }

  std::vector<Sector> sectors() {
    struct stat st;
    ::fstat(fd_, &st);
    std::vector<Sector> all(static_cast<std::size_t>(st.st_size) / SECSIZE);
    EXPECT_EQ(st.st_size % SECSIZE, 0);
    // pread leaves the file offset alone, so looking at the image does not disturb later writes.
    // Holes read back as zeros.
    EXPECT_EQ(::pread(fd_, all.data(), static_cast<std::size_t>(st.st_size), 0), st.st_size);
    return all;
  }

  off_t file_size() {
    struct stat st;
    ::fstat(fd_, &st);
    return st.st_size;
  }

  std::string path_;
  int fd_ = -1;
  std::unique_ptr<ImageOutput> output_;
};

bool all_zero_from(const std::vector<Sector>& all, std::size_t first) {
  for (std::size_t i = first; i < all.size(); ++i)
    if (!test::all_zero(all[i], 0, SECSIZE)) return false;
  return true;
}

TEST_F(WriterTest, CatalogFileIsTimesSSectorsWhateverTheBlockSize) {
  for (std::int32_t s : {1, 2, 3}) {
    SCOPED_TRACE(s);
    // Cutting the file does not move its offset, so without the seek the next image would start
    // behind a hole. The new ImageOutput starts its count of sectors afresh.
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    output_ = std::make_unique<ImageOutput>(fd_, path_.c_str());
    // The room is exactly the 12 * s sectors of the tree, so the count must end at 0. A node is
    // one sector, which makes that the node count too.
    VolumeInfo info = volume(s, 12, 1, 12 * s);
    write_catalog_file(&info);
    EXPECT_EQ(info.nsecs_left, 0);
    const auto all = sectors();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(12 * s));
    EXPECT_EQ(all[0], build_tree_header(catalog_tree_kind, 12 * s));
    EXPECT_EQ(all[1], build_root_leaf_node(info));
    EXPECT_TRUE(all_zero_from(all, 2));
  }
}

TEST_F(WriterTest, ExtentsFileIsItsHeaderNodeThenFreeNodes) {
  VolumeInfo info = volume(2, 255, 8, 600);
  write_extents_file(&info);
  EXPECT_EQ(info.nsecs_left, 600 - 510);
  const auto all = sectors();
  ASSERT_EQ(all.size(), 510u);
  EXPECT_EQ(all[0], build_tree_header(extents_tree_kind, 510));
  EXPECT_TRUE(all_zero_from(all, 1));
}

TEST_F(WriterTest, BitmapSetsBitsInItsFirstSectorOnly) {
  // T = 13 gives 2 * 13 + 14 = 40 blocks in use, five bytes of ones. All three bitmap sectors
  // count against the room, though two hold zeros.
  VolumeInfo info = volume(1, 13, 3, 100);
  write_bitmap(&info);
  EXPECT_EQ(info.nsecs_left, 97);
  const auto all = sectors();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(test::slice(all[0], 0, 6), test::hex("FF FF FF FF FF 00"));
  EXPECT_TRUE(all_zero_from(all, 1));
}

// Every tree size that occurs, 12 to 511 blocks: the bits of the blocks in
// use, U = 2T + D of them, are set and no other, the first bit the most
// significant of the first byte.
TEST_F(WriterTest, BitmapMarksExactlyTheBlocksInUseForEveryTreeSize) {
  for (std::int32_t t = 12; t <= 511; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    output_ = std::make_unique<ImageOutput>(fd_, path_.c_str());
    VolumeInfo info = volume(1, t, 1, 100);
    write_bitmap(&info);
    const auto all = sectors();
    ASSERT_EQ(all.size(), 1u);
    const std::int32_t nalblocks_used = 2 * t + (t + 1);
    for (std::int32_t bit = 0; bit < 4096; ++bit) {
      // Bit 9, for example, is in byte 1 under the mask 0x40. The loop covers the whole sector, so
      // a bit set too far out fails as well.
      const bool set = (all[0][static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) != 0;
      ASSERT_EQ(set, bit < nalblocks_used) << "bit " << bit;
    }
  }
}

// Whole images through every writer: the layout and the copies agree.
TEST_F(WriterTest, WholeImageHasItsLayout) {
  for (std::int32_t n : {100, 65539, 200000}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    output_ = std::make_unique<ImageOutput>(fd_, path_.c_str());
    VolumeInfo info{};
    info.create_time = test::test_create_time;
    info.volname = "Layout";
    // write_volume starts from the full sector count and no geometry, unlike the records volume()
    // makes, and leaves the geometry in info, which build_root_leaf_node below relies on. The
    // expected geometry is worked out separately from n - 2.
    info.nsecs_left = n;
    info.output = output_.get();
    write_volume(&info);
    EXPECT_EQ(output_->nsecs_written(), static_cast<std::uint64_t>(n));
    const auto all = sectors();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
    const Geometry g = compute_geometry(n - 2);
    const std::size_t block0 = 3 + static_cast<std::size_t>(g.nsecs_in_map);
    // For 100 sectors the extents file starts at 4, the catalog at 16 with its leaf node at 17,
    // the Desktop fork at 28, and the alternate master directory block is at 98.
    const std::size_t tree_secs = static_cast<std::size_t>(g.nalblocks_in_tree * g.nsecs_in_alblock);
    EXPECT_TRUE(test::all_zero(all[0], 0, SECSIZE));
    EXPECT_TRUE(test::all_zero(all[1], 0, SECSIZE));
    EXPECT_EQ(all[2], bufu);
    EXPECT_EQ(all[static_cast<std::size_t>(n) - 2], all[2]);
    EXPECT_TRUE(test::all_zero(all.back(), 0, SECSIZE));
    EXPECT_EQ(all[3], build_bitmap_sector(3 * g.nalblocks_in_tree + 1));
    EXPECT_EQ(all[block0], build_tree_header(extents_tree_kind, static_cast<std::int32_t>(tree_secs)));
    EXPECT_EQ(all[block0 + tree_secs], build_tree_header(catalog_tree_kind, static_cast<std::int32_t>(tree_secs)));
    EXPECT_EQ(all[block0 + tree_secs + 1], build_root_leaf_node(info));
    EXPECT_EQ(all[block0 + 2 * tree_secs], desktop_fork_image);
    std::size_t nonzero = 0;
    for (const Sector& s : all) nonzero += !test::all_zero(s, 0, SECSIZE);
    EXPECT_EQ(nonzero, 7u);  // MDB, bitmap, two header nodes, leaf node, fork, alternate MDB
  }
}

TEST_F(WriterTest, ZeroRunsOnARegularFileAreHoles) {
  output_->write_zero_sectors(std::int64_t{1} << 22);  // 2 GiB
  output_->write_sector(desktop_fork_image);
  output_->write_zero_sectors(std::int64_t{1} << 22);
  struct stat st;
  ASSERT_EQ(::fstat(fd_, &st), 0);
  // The size is read while output_ still exists, so the final run must have lengthened the file
  // already, though no data follows it. st_blocks counts units of 512 bytes; the limit of 64 KiB
  // leaves slack beyond the one data sector.
  EXPECT_EQ(st.st_size, ((std::int64_t{1} << 23) + 1) * 512);
  EXPECT_LT(st.st_blocks * 512, 64 * 1024);
  Sector back{};
  ASSERT_EQ(::pread(fd_, back.data(), SECSIZE, (std::int64_t{1} << 22) * 512), 512);
  EXPECT_EQ(back, desktop_fork_image);
}

TEST(ImageOutput, ZeroRunsOnAPipeArriveWholeAndInOrder) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::uint64_t received = 0, nonzero = 0, marker_at = 0;
  // A pipe holds far less than these 5004 sectors, so something has to read while the output
  // writes, or the writes would block for good.
  std::thread reader([&] {
    std::uint8_t buffer[65536];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != 0 && nonzero++ == 0) marker_at = received + static_cast<std::uint64_t>(i);
      received += static_cast<std::uint64_t>(n);
    }
  });
  {
    ImageOutput output(pipe_fds[1], "pipe");
    output.write_zero_sectors(5000);
    output.write_sector(Sector{0x42});
    output.write_zero_sectors(3);
  }
  ::close(pipe_fds[1]);
  // The reader's loop ends when read returns 0, which takes the closing of the write end above;
  // joining before that would hang. After the join its counters can be read without a race.
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(received, 5004u * 512);
  EXPECT_EQ(nonzero, 1u);
  EXPECT_EQ(marker_at, 5000u * 512);
}

// A failed write, of a sector or of a zero run, names the image and gives
// the system's reason.
TEST(ImageOutputDeathTest, FailedWriteNamesTheImageAndTheReason) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // the reader has gone
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  struct Case {
    const char* name;
    int fd;
    const char* reason;
  };
  const Case cases[] = {
      {"/dev/full", full, "No space left on device"},
      {"pipe", pipe_fds[1], "Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = std::string("^Could not write \"") + c.name + "\": " + c.reason + "\n$";
    // With SIGPIPE ignored, as a shell's trap '' PIPE leaves it.
    EXPECT_EXIT(
        {
          std::signal(SIGPIPE, SIG_IGN);
          ImageOutput output(c.fd, c.name);
          output.write_sector(desktop_fork_image);
        },
        ::testing::ExitedWithCode(status_output), message);
    // EXPECT_EXIT runs its block in a child process, so the signal setting above does not carry
    // over and this block has to make it again.
    EXPECT_EXIT(
        {
          std::signal(SIGPIPE, SIG_IGN);
          ImageOutput output(c.fd, c.name);
          output.write_zero_sectors(10);
        },
        ::testing::ExitedWithCode(status_output), message);
  }
  ::close(pipe_fds[1]);
  ::close(full);
}

std::string assertion_regex(const std::string& expression, const std::string& line = "[0-9]+") {
  // The expression goes into a pattern, so characters such as * and . need a backslash: "a * b"
  // becomes "a \* b". In the replacement, $& stands for the matched character.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return "^Assertion failed: " + std::regex_replace(expression, special, R"(\$&)") + ", file hfsmint, line " + line +
         "\nAbnormal program termination\r\n$";
}

// The message names the line of the check itself.
TEST(AssertionDeathTest, MessageGivesTheExpressionAndTheLineOfTheCheck) {
  VolumeInfo info{};
  info.nsecs_left = 1;
  // The check must stay on the very next line, so nothing may be put between the two. The lambda
  // fixes its line there, apart from the EXPECT_EXIT that calls it.
  const int line = __LINE__ + 1;  // the line of the check
  auto check = [&] { HFSMINT_ASSERT(info.nsecs_left >= 2); };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(status_assertion),
              assertion_regex("info.nsecs_left >= 2", std::to_string(line)));
}

using WriterDeathTest = WriterTest;

// Every room check fails before its writer writes anything.
TEST_F(WriterDeathTest, RoomChecksEndTheProgramWithStatus3) {
  const std::string tree_room = "infop->nsecs_left >= infop->nalblocks_in_tree * infop->nsecs_in_alblock";
  struct Case {
    const char* writer;
    std::int32_t nsecs_left;
    std::function<void(VolumeInfo*)> call;
    std::string expression;
  };
  // Apart from the tree kind case, each count is one short of what its writer asks for: 2 of 3
  // bitmap sectors, 11 of the 12 * 1 of a tree. For the tree kind, 5 sectors are room enough, so
  // what fails is the check of the unknown kind 2, whose asserted expression is 0.
  const Case cases[] = {
      {"boot blocks", 1, write_boot_blocks, "infop->nsecs_left >= 2"},
      {"mdb", 0, write_mdb, "infop->nsecs_left >= 1"},
      {"bitmap", 2, write_bitmap, "infop->nsecs_left >= infop->nsecs_in_map"},
      {"extents", 11, write_extents_file, tree_room},
      {"catalog", 11, write_catalog_file, tree_room},
      {"tree header", 0, [](VolumeInfo* i) { write_tree_header(i, catalog_tree_kind); }, "infop->nsecs_left >= 1"},
      {"tree kind", 5, [](VolumeInfo* i) { write_tree_header(i, 2); }, "0"},
      {"desktop fork", 0, write_desktop_fork, "infop->nsecs_left >= 1"},
      {"tail", 1, write_tail, "infop->nsecs_left >= 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    VolumeInfo info = volume(1, 12, 3, c.nsecs_left);
    EXPECT_EXIT(c.call(&info), ::testing::ExitedWithCode(status_assertion), assertion_regex(c.expression));
    // The child process shares this open file, so a size of 0 shows that it stopped before any
    // output reached the file.
    EXPECT_EQ(file_size(), 0);
  }
}

TEST_F(WriterTest, ExactRoomPassesTheChecks) {
  VolumeInfo info = volume(1, 12, 1, 12);
  write_extents_file(&info);
  EXPECT_EQ(info.nsecs_left, 0);
  // The count is set by hand for the second writer, which asks for two sectors and writes two but
  // takes one off the count. That leaves 1, with 12 + 2 = 14 sectors in the file.
  info.nsecs_left = 2;
  write_tail(&info);
  EXPECT_EQ(info.nsecs_left, 1);
  EXPECT_EQ(sectors().size(), 14u);
}

}  // namespace
}  // namespace hfsmint
