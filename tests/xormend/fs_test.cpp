// The POSIX file layer on real files.
#include "input_file.h"
#include "input_stream.h"
#include "place.h"
#include "temp_file.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_update.h"
#include "mend_header.h"
#include "mend_input.h"
#include "pass.h"
#include "stop_signals.h"
#include "test_files.h"

// The writes by position that the program makes to one descriptor, logged
// where a test asks for it (the file layer's own calls, made here rather
// than in the C library); the nth of them may be made to fail.
namespace {
struct Write {
  std::int64_t at;
  std::size_t count;
};
struct WriteLog {
  int fd = -1;
  std::vector<Write> writes;
  std::size_t fail_nth = 0;
};
WriteLog* write_log = nullptr;

bool logged_fails(int fd, std::int64_t at, std::size_t count) {
  if (write_log == nullptr || fd != write_log->fd) return false;
  write_log->writes.push_back({at, count});
  return write_log->writes.size() == write_log->fail_nth;
}
}  // namespace

extern "C" ssize_t pwrite64(int fd, const void* bytes, std::size_t count, off64_t at) {
  static auto next =
      reinterpret_cast<ssize_t (*)(int, const void*, std::size_t, off64_t)>(dlsym(RTLD_NEXT, "pwrite64"));
  if (logged_fails(fd, at, count)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, bytes, count, at);
}

extern "C" ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off64_t at) {
  static auto next =
      reinterpret_cast<ssize_t (*)(int, const struct iovec*, int, off64_t)>(dlsym(RTLD_NEXT, "pwritev64"));
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (logged_fails(fd, at, total)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, pieces, count, at);
}

namespace xormend {
namespace {

using testing::file_contents;
using testing::write_file;
namespace stdfs = std::filesystem;

// The view borrows the characters and stops at the first NUL, so it suits literals and strings
// that outlive it, not binary data.
Bytes text(const char* characters) {
  return {reinterpret_cast<const unsigned char*>(characters), std::strlen(characters)};
}

// Makes the scratch directory the working directory for each test, so that the tests can use short
// relative names, including bare ones with no directory part.
class FileLayer : public testing::ScratchDir {
 protected:
  // Whether the file system here makes and tells holes, asked of a file made
  // for the purpose with a hole before its one byte, not of the code under
  // test.
  static bool file_system_makes_holes() {
    int fd = open("hole-probe", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    // One byte is written at 8 MiB. If the system tells holes, the first hole at or after position
    // 0 is at 0 itself. The fsync comes first because some file systems settle a file's blocks
    // only when it is flushed.
    bool holes = pwrite(fd, "x", 1, 8 << 20) == 1 && fsync(fd) == 0 && lseek(fd, 0, SEEK_HOLE) == 0;
    struct stat status;
    // st_blocks counts units of 512 bytes. A file system that filled the gap would show about 8
    // MiB here, far over the limit of 1 MiB.
    holes = holes && fstat(fd, &status) == 0 && status.st_blocks * 512 < (1 << 20);
    close(fd);
    unlink("hole-probe");
    return holes;
  }
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Steps out of the scratch directory before the base class tears it down, so the process is
    // not left in a directory that may be gone.
    ASSERT_EQ(chdir("/"), 0);
    ScratchDir::TearDown();
  }
  static std::string read_all(fs::InputFile& file) {
    std::unique_ptr<ByteSource> bytes = file.bytes_from(0);
    std::string all;
    // An empty piece ends the loop, and peek gives one after a failure as well as at the end, so a
    // test compares the whole content to tell them apart.
    for (Bytes piece; !(piece = bytes->peek(SIZE_MAX)).empty(); bytes->advance(piece.size())) {
      all.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    return all;
  }
};

TEST_F(FileLayer, PlacesRefuseALinkInTheDirectoryPartUnlessAskedToFollow) {
  stdfs::create_directories("real/sub");
  stdfs::create_directory_symlink("real", "link");
  fs::Place place;
  // Nothing called "file" exists yet. Opening a place resolves only the directory part and keeps
  // the last name for later, so it succeeds.
  EXPECT_EQ(place.open("file", false), fs::Opened::ok);
  EXPECT_EQ(place.base(), "file");
  EXPECT_EQ(place.open("real/sub/file", false), fs::Opened::ok);
  EXPECT_EQ(place.open("./real//sub/file", false), fs::Opened::ok);
  EXPECT_EQ(place.open("link/sub/file", false), fs::Opened::link);
  // The link is met after climbing back out of real/sub, so each part of the path has to be
  // checked, not just the first.
  EXPECT_EQ(place.open("real/sub/../../link/file", false), fs::Opened::link);
  EXPECT_EQ(place.open("link/sub/file", true), fs::Opened::ok);
  EXPECT_EQ(place.open("none/file", false), fs::Opened::missing);
}

TEST_F(FileLayer, InputsAreRegularFilesAndNeverWaitOnAPipe) {
  write_file("file", "some bytes");
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  stdfs::create_directory("dir");
  stdfs::create_symlink("file", "link");
  fs::InputFile file;
  EXPECT_EQ(file.open("fifo"), fs::Opened::not_regular);  // a reader would block here
  EXPECT_EQ(file.open("dir"), fs::Opened::not_regular);
  EXPECT_EQ(file.open("/dev/null"), fs::Opened::not_regular);
  EXPECT_EQ(file.open("none"), fs::Opened::missing);
  ASSERT_EQ(file.open("link"), fs::Opened::ok);  // a name the user gave
  EXPECT_EQ(read_all(file), "some bytes");

  fs::Place place;
  // The same four names through a Place: opening the place succeeds even for "none" and "link",
  // and it is open_at that judges the last name. There a link is refused, while open above
  // followed it.
  for (const char* name : {"link", "fifo", "dir", "none"}) {
    ASSERT_EQ(place.open(name, false), fs::Opened::ok);
    fs::Opened expected = std::strcmp(name, "link") == 0   ? fs::Opened::link
                          : std::strcmp(name, "none") == 0 ? fs::Opened::missing
                                                           : fs::Opened::not_regular;
    EXPECT_EQ(file.open_at(place), expected) << name;
  }
  chmod("file", 0640);
  ASSERT_EQ(place.open("file", false), fs::Opened::ok);
  ASSERT_EQ(file.open_at(place), fs::Opened::ok);
  // "some bytes" is 10 bytes long.
  EXPECT_EQ(file.size(), 10);
  EXPECT_EQ(file.permissions(), 0640u);
  EXPECT_EQ(fs::describe("file").id, file.id());
}

// Unnamed while it is written, where the file system has such files; named
// before its one flush, which makes its bytes and its name durable at once.
TEST_F(FileLayer, ATemporaryFileHasNoNameUntilItIsFinished) {
  write_file("target", "old content");
  fs::Place target;
  ASSERT_EQ(target.open("target", false), fs::Opened::ok);
  fs::TempFile temp;
  ASSERT_TRUE(temp.create(target, nullptr));
  ASSERT_TRUE(temp.output().write(text("new content")));
  EXPECT_EQ(listing(), "target") << "an unnamed file, where the file system has them";
  ASSERT_TRUE(temp.finish());
  EXPECT_TRUE(std::regex_match(listing(), std::regex("\\.target\\.xormend-[A-Za-z0-9]{6} target"))) << listing();
  ASSERT_TRUE(temp.replace(target));
  EXPECT_EQ(file_contents("target"), "new content");
  temp.release_replaced();
  EXPECT_EQ(listing(), "target");
  EXPECT_EQ(file_contents("target"), "new content");
}

// The file that a temporary file replaces, where no second name keeps it,
// is not freed by the rename: the names are exchanged, and it stays under
// the temporary name until the rename is durable. Then it goes, or, where
// the rename could not be made durable, it takes its name back.
TEST_F(FileLayer, AFileReplacedStaysUntilItIsReleasedOrPutBack) {
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "put back");
    write_file("target", "old content");
    fs::Place target;
    ASSERT_EQ(target.open("target", false), fs::Opened::ok);
    fs::TempFile temp;
    ASSERT_TRUE(temp.create(target, nullptr));
    ASSERT_TRUE(temp.output().write(text("new content")));
    ASSERT_TRUE(temp.finish());
    std::string temporary = listing().substr(0, listing().find(' '));
    ASSERT_TRUE(temp.replace(target));
    EXPECT_EQ(file_contents("target"), "new content");
    EXPECT_EQ(file_contents(temporary), "old content");
    if (released) {
      temp.release_replaced();
      EXPECT_EQ(file_contents("target"), "new content");
    } else {
      temp.put_back(target);
      EXPECT_EQ(file_contents("target"), "old content");
    }
    EXPECT_EQ(listing(), "target");
    EXPECT_TRUE(temp.left_behind().empty());
  }
}

TEST(TemporaryNames, AreToldFromEveryOtherName) {
  struct Case {
    const char* name;
    const char* base;
    bool temporary;
  };
  const std::string long_base(250, 'b');
  const std::string long_name = "." + long_base.substr(0, 200) + ".xormend-Ab12Cd";
  for (const Case& c : std::initializer_list<Case>{
           {".old.xormend-Ab12Cd", "old", true},
           {".old.xormend-000000", "old", true},
           {".old.xormend-Ab12C", "old", false},    // too short
           {".old.xormend-Ab12Cde", "old", false},  // too long
           {".old.xormend-Ab12C!", "old", false},   // not a letter it makes
           {".old.xormend-Ab12C.", "old", false},
           {"old.xormend-Ab12Cd", "old", false},
           {".old.xormend-Ab12Cd", "ol", false},  // another file's
           {".old.xormend-Ab12Cd", "old.bak", false},
           {".xormend.dat.xormend-zzzzzz", "xormend.dat", true},
           {long_name.c_str(), long_base.c_str(), true},
       }) {
    SCOPED_TRACE(std::string(c.name) + " beside " + c.base);
    EXPECT_EQ(fs::is_temporary_name(c.name, c.base), c.temporary);
  }
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::is_temporary_name(fs::temporary_name(long_base), long_base));
}

// A temporary file is locked from the moment it exists: a later run
// removes what runs killed at once left beside the same target, and never
// a file that a live run holds, nor the file that an exchange of names
// keeps under a temporary name until it is released or put back.
TEST_F(FileLayer, OnlyLeftoversThatNoLiveRunHoldsAreRemoved) {
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "put back");
    write_file("target", "old content");
    write_file(".target.xormend-Stale1", "left by a run killed");
    write_file("elsewhere", "a file of the user's");
    ASSERT_EQ(symlink("elsewhere", ".target.xormend-Link01"), 0);
    ASSERT_EQ(link("elsewhere", ".target.xormend-Second"), 0);
    ASSERT_EQ(mkdir(".target.xormend-Folder", 0700), 0);
    write_file(".other.xormend-Stale2", "another target's");
    fs::Place target;
    ASSERT_EQ(target.open("target", false), fs::Opened::ok);
    fs::TempFile live;
    ASSERT_TRUE(live.create(target, nullptr));
    ASSERT_TRUE(live.output().write(text("new content")));
    ASSERT_TRUE(live.finish());  // named now
    std::string before = listing();

    EXPECT_EQ(fs::remove_leftovers(target, true), std::vector<std::string>{".target.xormend-Stale1"});
    EXPECT_EQ(listing(), before) << "a look removes nothing";
    EXPECT_EQ(fs::remove_leftovers(target, false), std::vector<std::string>{".target.xormend-Stale1"});
    EXPECT_EQ(file_contents("elsewhere"), "a file of the user's");
    std::string left = listing();
    EXPECT_EQ(left.find("Stale1"), std::string::npos) << left;
    for (const char* kept : {"Link01", "Second", "Folder", "Stale2"}) EXPECT_NE(left.find(kept), std::string::npos);

    ASSERT_TRUE(live.replace(target));  // the old content now under the temporary name
    EXPECT_TRUE(fs::remove_leftovers(target, false).empty()) << "the file replaced is still held";
    if (released) {
      live.release_replaced();
      EXPECT_EQ(file_contents("target"), "new content");
    } else {
      live.put_back(target);
      EXPECT_EQ(file_contents("target"), "old content");
    }
    EXPECT_TRUE(live.left_behind().empty());
    std::filesystem::remove_all(".target.xormend-Folder");
    for (const char* name : {".target.xormend-Link01", ".target.xormend-Second", ".other.xormend-Stale2", "elsewhere"})
      unlink(name);
    EXPECT_EQ(listing(), "target");
  }
}

TEST_F(FileLayer, ADiscardedTemporaryFileLeavesNothing) {
  fs::Place target;
  ASSERT_EQ(target.open("target", false), fs::Opened::ok);
  {
    // The inner scope ends without finish or replace, so the destructor alone has to discard the
    // file.
    fs::TempFile temp;
    ASSERT_TRUE(temp.create(target, nullptr));
    ASSERT_TRUE(temp.output().write(text("x")));
  }
  EXPECT_EQ(listing(), "");
}

TEST_F(FileLayer, ATemporaryFileHasExactlyThePermissionBitsAskedForWhateverTheUmask) {
  // 0606 gives others more than the group and 0400 denies the owner writing, so a mode built from
  // the usual defaults would not match.
  for (unsigned mode : {0755u, 0664u, 0606u, 0400u}) {
    fs::Place target;
    ASSERT_EQ(target.open("target", false), fs::Opened::ok);
    fs::TempFile temp;
    // Left in force, this umask would strip the group and other bits, turning 0664 into 0600.
    mode_t saved = umask(077);
    fs::Carried carried;
    carried.mode = mode;
    // The process's own user and group, so that setting the owner needs no privilege.
    carried.owner = getuid();
    carried.group = getgid();
    bool created = temp.create(target, &carried);
    umask(saved);
    ASSERT_TRUE(created);
    ASSERT_TRUE(temp.finish());
    ASSERT_TRUE(temp.replace(target));
    struct stat status;
    ASSERT_EQ(stat("target", &status), 0);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits in the comparison, so a stray
    // one of them fails the test too.
    EXPECT_EQ(status.st_mode & 07777, mode);
  }
  // Without bits asked for, a new file's: 0666 less the umask.
  fs::Place target;
  ASSERT_EQ(target.open("fresh", false), fs::Opened::ok);
  fs::TempFile temp;
  // 0666 without the bits of 027 is 0640: the group loses writing and others lose everything.
  mode_t saved = umask(027);
  ASSERT_TRUE(temp.create(target, nullptr));
  umask(saved);
  ASSERT_TRUE(temp.replace(target));
  struct stat status;
  ASSERT_EQ(stat("fresh", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(FileLayer, BlocksOfZerosAreLeftAsHoles) {
  fs::Place target;
  ASSERT_EQ(target.open("sparse", false), fs::Opened::ok);
  fs::TempFile temp;
  ASSERT_TRUE(temp.create(target, nullptr));
  // Must be asked for before the first write, so that the blocks of zeros in it can be skipped.
  temp.output().leave_holes();
  // 8 MiB of zeros with single bytes at 100, 5000000 and the very end, so three separate blocks
  // hold data and long runs between them can become holes.
  std::string bytes(std::size_t{8} << 20, '\0');
  bytes[100] = 'a';
  bytes[5000000] = 'b';
  bytes.back() = 'c';
  std::string tail(3000, '\0');  // ends in a hole: the size is set at the end
  for (const std::string* piece : {&bytes, &tail}) {
    Bytes bytes_of_piece(reinterpret_cast<const unsigned char*>(piece->data()), piece->size());
    ASSERT_TRUE(temp.output().write(bytes_of_piece));
  }
  ASSERT_TRUE(temp.finish());
  ASSERT_TRUE(temp.replace(target));
  // The content must be right on any file system, so it is checked before the test may be skipped
  // for want of holes.
  EXPECT_EQ(file_contents("sparse"), bytes + tail);
  struct stat status;
  ASSERT_EQ(stat("sparse", &status), 0);
  if (!file_system_makes_holes()) GTEST_SKIP() << "this file system makes no holes";
  EXPECT_LE(status.st_blocks * 512, 64 * 1024) << "three blocks of data, a few of metadata";
}

// A hole is handed out as zeros, never mapped: a mapped hole takes a page of
// memory, and on tmpfs a page of the file itself.
TEST_F(FileLayer, TheHolesOfASparseInputAreNotRead) {
  const off_t mib = 1 << 20;
  int fd = open("sparse", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "middle", 6, 9 * mib), 6);
  // Extends the file from just past 9 MiB to 20 MiB without writing, which leaves a hole at the
  // end as well as the one in the middle.
  ASSERT_EQ(ftruncate(fd, 20 * mib), 0);
  close(fd);
  fs::InputFile file;
  ASSERT_EQ(file.open("sparse"), fs::Opened::ok);
  std::unique_ptr<ByteSource> bytes = file.bytes_from(0);
  std::string all, by_position;
  std::size_t data_bytes = 0;
  for (Bytes piece; !(piece = bytes->peek(SIZE_MAX)).empty(); bytes->advance(piece.size())) {
    all.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    // Its data can also be read by position, its holes not.
    std::int64_t at = bytes->position_of(piece.data());
    // A piece that lies in a hole has no position in the file, so position_of is negative for it
    // exactly where holds is false.
    EXPECT_EQ(at >= 0, bytes->holds(piece.data()));
    if (at < 0) {
      by_position.append(piece.size(), '\0');
      continue;
    }
    data_bytes += piece.size();
    // by_position has grown by the length of each earlier piece, holes included, so its size is
    // the file position of this one.
    EXPECT_EQ(at, static_cast<std::int64_t>(by_position.size()));
    EXPECT_EQ(bytes->position_of(piece.data() + piece.size() - 1), at + static_cast<std::int64_t>(piece.size()) - 1);
    // Filled with question marks so that bytes read_at left untouched would show up in the
    // comparison.
    std::string read(piece.size(), '?');
    ASSERT_TRUE(bytes->read_at(at, reinterpret_cast<unsigned char*>(read.data()), read.size()));
    by_position += read;
  }
  std::string expected(20 * mib, '\0');
  expected.replace(0, 4, "head");
  expected.replace(9 * mib, 6, "middle");
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(by_position == expected);
  unsigned char beyond[2];
  // One of the two bytes asked for exists, at 20 MiB - 1. A partial read counts as a failure.
  EXPECT_FALSE(bytes->read_at(20 * mib - 1, beyond, 2)) << "bytes past the end cannot all be read";
  if (!file_system_makes_holes()) GTEST_SKIP() << "this file system tells no holes";
  EXPECT_LE(data_bytes, std::size_t{2} << 20) << "only the blocks with data are mapped";
}

TEST_F(FileLayer, AnInputThatShrinksUnderItsMappingFailsAsARead) {
  write_file("big", std::string(std::size_t{40} << 20, 'x'));
  write_file("other", std::string(std::size_t{40} << 20, 'y'));
  fs::InputFile big, other;
  ASSERT_EQ(big.open("big"), fs::Opened::ok);
  ASSERT_EQ(other.open("other"), fs::Opened::ok);
  // The file that shrinks is the first input in one round and the second in the other, and the
  // failure must be charged to the right one each time.
  for (bool big_first : {true, false}) {
    std::unique_ptr<ByteSource> a = big_first ? big.bytes_from(0) : other.bytes_from(0);
    std::unique_ptr<ByteSource> b = big_first ? other.bytes_from(0) : big.bytes_from(0);
    // Both sources hand out a piece before the truncation, so their windows are already set up
    // when the file shrinks to 1000 bytes. Touching mapped pages beyond the new end raises SIGBUS,
    // which has to come back as a failed read instead of ending the process.
    ASSERT_FALSE(a->peek(1).empty());
    ASSERT_FALSE(b->peek(1).empty());
    ASSERT_EQ(truncate("big", 1000), 0);
    testing::MemorySink out;
    PassResult result = xor_streams(*a, b.get(), &out, AfterFailure::stop);
    EXPECT_EQ(result.first_failed, big_first);
    EXPECT_EQ(result.second_failed, !big_first);
    write_file("big", std::string(std::size_t{40} << 20, 'x'));
  }
}

// Bytes that make a pattern no window edge lines up with.
std::string stream_bytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  // About one byte in seven is forced to zero and the others are random. The fixed seed gives the
  // same bytes for the same arguments.
  for (char& byte : bytes) byte = static_cast<char>(random() % 7 == 0 ? 0 : random());
  return bytes;
}

// A pipe whose far end a thread writes bytes into, in uneven pieces, and
// then closes (or, cut, leaves with the pipe's end closed early).
class Piped {
 public:
  explicit Piped(std::string bytes) {
    // With the signal ignored, writing to a pipe that has no reader returns an error, and the loop
    // below can stop. By default it would end the whole test process. The setting stays in force
    // for the process.
    std::signal(SIGPIPE, SIG_IGN);  // a reader that gave up ends the writer
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe");
    read_end = ends[0];
    // The thread owns its copy of the bytes and the write end, so it depends on nothing that the
    // constructor's caller may destroy.
    writer_ = std::thread([bytes = std::move(bytes), fd = ends[1]] {
      std::size_t at = 0, piece = 1;
      while (at < bytes.size()) {
        std::size_t n = std::min(piece, bytes.size() - at);
        if (write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
        at += n;
        // The sizes go 1, 4, 13, 40, 121 and so on, and never pass 300007, so the reader meets
        // both tiny and large pieces at odd positions.
        piece = piece * 3 % 300007 + 1;
      }
      // Closing the write end is what gives the reader its end of file.
      close(fd);
    });
  }
  ~Piped() {
    // Must come before the join. A writer blocked on a full pipe wakes with an error once the read
    // end is closed; otherwise the join could wait forever.
    close(read_end);
    writer_.join();
  }
  int read_end;

 private:
  std::thread writer_;
};

// Standard input stands in for the pipe while f runs.
template <typename F>
void with_standard_input(int fd, F f) {
  // Keeps the real standard input to put back. A failed ASSERT inside f returns from f only, so
  // the restoring lines still run after it.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, 0), 0);
  f();
  dup2(saved, 0);
  close(saved);
}

// A stream's bytes come in order, the first of them read as a header, and
// each piece stays in place until the stream has moved a window past it.
TEST_F(FileLayer, AStreamKeepsAWindowOfBytesInPlaceBehindItsPosition) {
  const std::size_t mib = std::size_t{1} << 20;
  // More than two whole windows and not a round number, so the stream has to reuse its room, and
  // it ends partway through a block.
  const std::string all = stream_bytes(2 * fs::stream_window + 5 * mib + 3, 7);
  Piped piped(all);
  with_standard_input(piped.read_end, [&] {
    fs::InputStream stream;
    ASSERT_EQ(stream.open_standard_input(), fs::Opened::ok);
    unsigned char header[184];
    std::size_t nread = 0;
    ASSERT_TRUE(stream.read(header, sizeof header, nread));
    // The writer's first pieces are 1, 4 and 13 bytes, so read has to go back to the pipe until
    // the header is full, not return the first short piece.
    ASSERT_EQ(nread, sizeof header);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), nread), all.substr(0, nread));
    std::unique_ptr<ByteSource> bytes = stream.bytes();
    ASSERT_EQ(bytes->kept_behind(), fs::stream_window);

    struct Held {
      Bytes piece;
      std::size_t at;
    };
    std::vector<Held> held;
    std::string got;
    for (Bytes piece; !(piece = bytes->peek(SIZE_MAX)).empty();) {
      // The position in the whole stream, header included, since got starts after the header while
      // the offsets in held count from the stream's first byte.
      std::size_t position = sizeof header + got.size();
      // Every piece handed out less than a window ago is as it was.
      std::erase_if(held, [&](const Held& h) { return position - (h.at + h.piece.size()) >= fs::stream_window; });
      // Compares the views themselves again, not copies of them, so a window that was moved or
      // overwritten too early is noticed.
      for (const Held& h : held) {
        ASSERT_EQ(std::memcmp(h.piece.data(), all.data() + h.at, h.piece.size()), 0) << "piece at " << h.at;
      }
      // Takes at most 300001 bytes of a piece even where more is on offer, so that peek must also
      // continue correctly from the middle of what it gave before.
      std::size_t taken = std::min(piece.size(), std::size_t{300001});
      held.push_back({piece.first(taken), position});
      got.append(reinterpret_cast<const char*>(piece.data()), taken);
      bytes->advance(taken);
    }
    EXPECT_FALSE(bytes->failed());
    // Compared inside EXPECT_TRUE so that a difference does not print megabytes of bytes.
    EXPECT_TRUE(got == all.substr(sizeof header)) << "the stream's bytes differ";
  });
}

// The pass reads a stream ahead on several threads, as it reads a file:
// the output and the sums are those of one thread.
TEST_F(FileLayer, APassOverAStreamOnThreadsMatchesOneThread) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::string first = stream_bytes(3 * fs::stream_window + 77, 1), second = stream_bytes(20 * mib, 2);
  testing::MemorySource one_a(first), one_b(second);
  testing::MemorySink one_out;
  // The reference run reads from memory, so a difference below may come from the stream or from
  // the threads.
  PassResult one = xor_streams(one_a, &one_b, &one_out, AfterFailure::stop, nullptr, PassOptions{1, 0});
  Piped piped(first);
  with_standard_input(piped.read_end, [&] {
    fs::InputStream stream;
    ASSERT_EQ(stream.open_standard_input(), fs::Opened::ok);
    std::unique_ptr<ByteSource> a = stream.bytes();
    testing::MemorySource b(second);
    testing::MemorySink out;
    PassResult many = xor_streams(*a, &b, &out, AfterFailure::stop, nullptr, PassOptions{4, 0});
    EXPECT_EQ(many.first_sum, one.first_sum);
    EXPECT_EQ(many.second_sum, one.second_sum);
    EXPECT_EQ(many.output_sum, one.output_sum);
    EXPECT_FALSE(many.first_failed);
    EXPECT_TRUE(out.bytes() == one_out.bytes()) << "the output differs";
  });
}

// Wherever the position stands in a hole, the input tells the bytes of the
// hole from there on, not from the hole's start: a pass that has moved into
// a hole part of the way (a MiB of its zeros at a time, say) and passes over
// what it is told would otherwise skip the data after the hole.
TEST_F(FileLayer, AHoleIsToldFromThePositionOn) {
  const off_t mib = 1 << 20;
  int fd = open("sparse", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "middle", 6, 5 * mib + 3 * 4096 + 17), 6);
  ASSERT_EQ(pwrite(fd, "late", 4, 9 * mib), 4);
  ASSERT_EQ(ftruncate(fd, 20 * mib), 0);
  close(fd);
  if (!file_system_makes_holes()) GTEST_SKIP() << "this file system tells no holes";
  std::string expected(20 * mib, '\0');
  expected.replace(0, 4, "head");
  expected.replace(5 * mib + 3 * 4096 + 17, 6, "middle");
  expected.replace(9 * mib, 4, "late");
  int probe = open("sparse", O_RDONLY);
  ASSERT_GE(probe, 0);
  for (std::size_t step : {std::size_t{4096}, std::size_t{300001}, std::size_t{3} * mib + 5}) {
    fs::InputFile file;
    ASSERT_EQ(file.open("sparse"), fs::Opened::ok);
    std::unique_ptr<ByteSource> bytes = file.bytes_from(0);
    std::string got;
    std::size_t holes_met = 0;
    for (Bytes piece; !(piece = bytes->peek(SIZE_MAX)).empty();) {
      auto at = static_cast<off_t>(got.size());
      std::int64_t hole = bytes->hole_ahead();
      std::size_t taken = std::min(piece.size(), step);
      if (hole > 0) {
        off_t data = lseek(probe, at, SEEK_DATA);
        EXPECT_EQ(at + hole, data < 0 ? 20 * mib : data) << "the hole told at " << at << ", steps of " << step;
        ++holes_met;
        taken = static_cast<std::size_t>(std::min<std::int64_t>(hole, static_cast<std::int64_t>(step)));
        got.append(taken, '\0');
      } else {
        got.append(reinterpret_cast<const char*>(piece.data()), taken);
      }
      bytes->advance(taken);
    }
    EXPECT_GT(holes_met, 3u) << "steps of " << step;
    EXPECT_TRUE(got == expected) << "steps of " << step << ": the bytes passed differ";
  }
  close(probe);
}

// A long file's first run is asked for on a thread of its own while the
// caller goes on: what the reader tells of it (a hole, or data, and how
// far) is what the file system tells, from the offset the reader starts
// at, whether the file begins with a hole or with data.
TEST_F(FileLayer, ALongFileTellsItsFirstRunAsTheFileSystemDoes) {
  const off_t mib = 1 << 20, size = 80 * mib;
  struct Case {
    const char* what;
    off_t data_at;  // the one run of data, of a MiB
    std::int64_t from;
  };
  const Case cases[] = {
      {"a hole first, read from the start", 70 * mib, 0},
      {"a hole first, read from a header on", 70 * mib, 184},
      {"data first, read from a header on", 0, 184},
  };
  for (const Case& c : cases) {
    std::remove("long");
    int fd = open("long", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data(static_cast<std::size_t>(mib), 'd');
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), c.data_at), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    if (!file_system_makes_holes()) GTEST_SKIP() << "this file system tells no holes";
    fs::InputFile file;
    ASSERT_EQ(file.open("long"), fs::Opened::ok);
    std::unique_ptr<ByteSource> bytes = file.bytes_from(c.from);
    Bytes piece = bytes->peek(SIZE_MAX);
    ASSERT_FALSE(piece.empty()) << c.what;
    std::int64_t hole = bytes->hole_ahead();
    if (c.data_at > c.from) {
      EXPECT_EQ(hole, c.data_at - c.from) << c.what << ": the hole told";
    } else {
      EXPECT_EQ(hole, 0) << c.what << ": data told as a hole";
      EXPECT_EQ(piece[0], 'd') << c.what;
      std::size_t run = 0;
      for (; !(piece = bytes->peek(SIZE_MAX)).empty() && bytes->hole_ahead() == 0; bytes->advance(piece.size())) {
        run += piece.size();
      }
      EXPECT_EQ(run, static_cast<std::size_t>(mib - c.from)) << c.what << ": the run of data told";
    }
  }
}

// The pass hands its output blocks that begin where its inputs' windows and
// holes begin: where the first input is the data of a mend file (after its
// header) and the second the old file, those are seldom pages of the new
// file. The new file's writes still begin on its pages wherever one goes on
// from the write before (part-way into a page, the kernel allocates its
// pages in smaller pieces: ext4 took 14 % more of the processor to write a
// file so), each byte written once: a write that the next goes on from ends
// on a page of the file.
TEST_F(FileLayer, TheNewFilesWritesBeginOnItsPagesWhereverThePassCutsItsBlocks) {
  const std::size_t mib = std::size_t{1} << 20, header = 184;
  const std::string data = stream_bytes(21 * mib, 8), old = stream_bytes(22 * mib, 9);
  int fd = open("xor-data", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // A hole from 64 KiB of the file to 20 MiB, where the old file's bytes
  // are the new file's.
  const std::size_t hole_start = 65536 - header, hole_end = 20 * mib - header;
  ASSERT_EQ(pwrite(fd, data.data(), header + hole_start, 0), static_cast<ssize_t>(header + hole_start));
  const std::size_t rest = header + hole_end;
  ASSERT_EQ(pwrite(fd, data.data() + rest, data.size() - rest, static_cast<off_t>(rest)),
            static_cast<ssize_t>(data.size() - rest));
  close(fd);
  write_file("old", old);
  std::string expected = data.substr(0, data.size() - header);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char first = i >= hole_start && i < hole_end ? '\0' : data[header + i];
    expected[i] = static_cast<char>(first ^ old[i]);
  }
  for (unsigned threads : {1u, 4u}) {
    std::string what = std::to_string(threads) + " threads";
    fs::InputFile first_file, old_file;
    ASSERT_EQ(first_file.open("xor-data"), fs::Opened::ok);
    ASSERT_EQ(old_file.open("old"), fs::Opened::ok);
    fs::Place target;
    ASSERT_EQ(target.open("new", false), fs::Opened::ok);
    fs::TempFile temp;
    ASSERT_TRUE(temp.create(target, nullptr));
    temp.output().leave_holes();
    std::unique_ptr<ByteSource> a = first_file.bytes_from(header), b = old_file.bytes_from(0);
    WriteLog log;
    log.fd = temp.output().descriptor();
    write_log = &log;
    PassResult result = xor_streams(*a, b.get(), &temp.output(), AfterFailure::stop, nullptr, PassOptions{threads, 0});
    bool finished = temp.finish();
    write_log = nullptr;
    ASSERT_TRUE(finished && !result.output_failed) << what;
    ASSERT_TRUE(temp.replace(target)) << what;
    ASSERT_TRUE(file_contents("new") == expected) << what << ": the new file differs";
    std::sort(log.writes.begin(), log.writes.end(), [](const Write& x, const Write& y) { return x.at < y.at; });
    std::int64_t end = 0;
    std::size_t written = 0, cut_short = 0;
    for (std::size_t i = 0; i < log.writes.size(); ++i) {
      const Write& write = log.writes[i];
      EXPECT_EQ(write.at, end) << what << ": write " << i << " of " << write.count << " bytes at " << write.at;
      end = write.at + static_cast<std::int64_t>(write.count);
      written += write.count;
      if (i + 1 < log.writes.size() && end % 4096 != 0) ++cut_short;
    }
    EXPECT_EQ(written, expected.size()) << what;
    EXPECT_EQ(cut_short, 0u) << what << ": writes that the next goes on from, ending part-way into a page";
    EXPECT_GT(log.writes.size(), expected.size() / pass_block) << what << ": the blocks' writes";
  }
}

// A part of a page held back from a write is written before anything else
// touches the file: the start written over (the mend header, once its sums
// are known), a run of zeros left as a hole, the file completed. A held
// part whose write fails fails the file.
TEST_F(FileLayer, APartOfAPageHeldBackIsWrittenOnceBeforeTheFileIsDone) {
  const std::string bytes = stream_bytes(300000, 10);
  auto piece = [&](std::size_t from, std::size_t count) {
    return Bytes(reinterpret_cast<const unsigned char*>(bytes.data()) + from, count);
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // data from, count; count 0: a hole of from bytes
    bool rewrite_start;
    std::size_t fail_nth;
  };
  const Case cases[] = {
      {"pieces within a page, then across pages", {{0, 184}, {184, 100}, {284, 5000}, {5284, 262144}}, false, 0},
      {"a piece ending on a page, then one beginning there", {{0, 4096 - 184}, {3912, 184}, {4096, 9000}}, false, 0},
      {"holes between pieces that end part-way into a page", {{0, 5000}, {3 * 4096 + 100, 0}, {5000, 7000}}, false, 0},
      {"the start written over while held", {{0, 184}, {184, 1000}}, true, 0},
      {"the held part's write failing", {{0, 184}, {184, 70000}}, false, 2},
      {"a held part written before a hole's far side, failing", {{0, 5000}, {8192, 0}, {5000, 7000}}, false, 2},
  };
  const std::string header(184, 'H');
  for (const Case& c : cases) {
    fs::Place target;
    ASSERT_EQ(target.open("held", false), fs::Opened::ok);
    fs::TempFile temp;
    ASSERT_TRUE(temp.create(target, nullptr));
    temp.output().leave_holes();
    WriteLog log;
    log.fd = temp.output().descriptor();
    log.fail_nth = c.fail_nth;
    write_log = &log;
    std::string expected;
    bool ok = true;
    for (auto [from, count] : c.pieces) {
      if (count == 0) {
        ok = ok && temp.output().write_zeros(static_cast<std::int64_t>(from));
        expected.append(from, '\0');
      } else {
        ok = ok && temp.output().write(piece(from, count));
        expected += bytes.substr(from, count);
      }
    }
    if (c.rewrite_start) {
      ok = ok && temp.output().rewrite_start(Bytes(reinterpret_cast<const unsigned char*>(header.data()), 184));
      expected.replace(0, 184, header);
    }
    ok = ok && temp.finish();
    write_log = nullptr;
    if (c.fail_nth != 0) {
      EXPECT_FALSE(ok) << c.what << ": a failed write taken for success";
      EXPECT_EQ(temp.output().error(), ENOSPC) << c.what;
      continue;
    }
    ASSERT_TRUE(ok) << c.what;
    ASSERT_TRUE(temp.replace(target)) << c.what;
    EXPECT_TRUE(file_contents("held") == expected) << c.what << ": the file differs";
    std::size_t written = 0;
    for (const Write& write : log.writes) written += write.count;
    std::size_t data = 0;
    for (auto [from, count] : c.pieces) data += count;
    EXPECT_EQ(written, data + (c.rewrite_start ? 184 : 0)) << c.what << ": bytes written, each once";
  }
}

// A mend file's data reach the pass with their holes told as holes, as an
// old file's do: where both are holes, nothing is combined, and the output
// is told zeros (a new file of 256 GiB of holes is made in a moment).
// Handed out as zeros of data instead, the holes would be combined byte by
// byte: the same bytes, in time that grows with the size.
TEST_F(FileLayer, TheHolesOfAMendFileReachThePassAsHoles) {
  const off_t mib = 1 << 20;
  const std::string head = stream_bytes(64 * 1024, 3), tail = stream_bytes(4096, 4), start = stream_bytes(4096, 5);
  int fd = open("mend", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 40 * mib), static_cast<ssize_t>(tail.size()));
  close(fd);
  fd = open("old", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
  ASSERT_EQ(ftruncate(fd, 48 * mib), 0);
  close(fd);
  if (!file_system_makes_holes()) GTEST_SKIP() << "this file system tells no holes";
  std::string data = file_contents("mend").substr(header_size), old = file_contents("old");
  std::string expected = data;
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(expected[i] ^ old[i]);
  for (unsigned threads : {1u, 4u}) {
    MendInput mend;
    ASSERT_TRUE(mend.open("mend", "mend").ok());
    fs::InputFile old_file;
    ASSERT_EQ(old_file.open("old"), fs::Opened::ok);
    std::unique_ptr<ByteSource> a = mend.data(), b = old_file.bytes_from(0);
    testing::ZeroCountingSink out;
    PassResult result = xor_streams(*a, b.get(), &out, AfterFailure::stop, nullptr, PassOptions{threads, 0});
    EXPECT_FALSE(result.first_failed || result.second_failed || result.output_failed);
    EXPECT_TRUE(out.bytes() == expected) << threads << " threads: the output differs";
    EXPECT_EQ(mend.data_passed(), static_cast<std::int64_t>(data.size()));
    EXPECT_GE(out.zeros(), static_cast<std::size_t>(39 * mib)) << threads << " threads: zeros told as holes";
  }
}

// A FIFO is a stream, opened once its writer comes; a file, a directory or
// a device is none. Standard input is read on as a stream where it is a
// regular file too, and refused where it is a device.
TEST_F(FileLayer, StreamsAreFifosPipesAndStandardInput) {
  write_file("file", "some bytes");
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  stdfs::create_directory("dir");
  EXPECT_TRUE(fs::InputStream::names_stream("fifo"));
  for (const char* name : {"file", "dir", "/dev/null", "none"}) EXPECT_FALSE(fs::InputStream::names_stream(name));

  // Opening a FIFO for writing waits for a reader, and opening it for reading waits for a writer,
  // so the two ends need separate threads.
  std::thread writer([] {
    int fd = open("fifo", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "through a fifo", 14), 14);
    close(fd);
  });
  fs::InputStream stream;
  ASSERT_EQ(stream.open("fifo"), fs::Opened::ok);
  unsigned char bytes[32];
  std::size_t nread = 0;
  // Asks for 32 bytes and gets 14. Reaching the end early is a success with a smaller nread, not a
  // failure.
  ASSERT_TRUE(stream.read(bytes, sizeof bytes, nread));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), nread), "through a fifo");
  writer.join();

  int file = open("file", O_RDONLY);
  // Standard input may already be partly read. From position 5 of "some bytes" the stream must
  // give "bytes", so it may not start again at the beginning of the file.
  ASSERT_EQ(lseek(file, 5, SEEK_SET), 5);
  with_standard_input(file, [&] {
    ASSERT_EQ(stream.open_standard_input(), fs::Opened::ok);
    ASSERT_TRUE(stream.read(bytes, sizeof bytes, nread));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), nread), "bytes");
  });
  close(file);
  int device = open("/dev/null", O_RDONLY);
  with_standard_input(device, [&] { EXPECT_EQ(stream.open_standard_input(), fs::Opened::not_regular); });
  close(device);
}

TEST_F(FileLayer, PositionsBeyond4GiB) {
  // Three bytes past 4 GiB, so an offset cut to 32 bits would be 3 and would read from the start
  // of the file instead.
  const off_t far = (off_t{1} << 32) + 3;
  int fd = open("sparse", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "abc", 3, far), 3);
  close(fd);
  fs::InputFile file;
  ASSERT_EQ(file.open("sparse"), fs::Opened::ok);
  // Starting one byte before the data gives four bytes: one zero of the hole, then "abc". The
  // start is no page boundary either, so the source has to align its window and skip to the right
  // byte.
  std::unique_ptr<ByteSource> tail = file.bytes_from(far - 1);
  Bytes piece = tail->peek(SIZE_MAX);
  ASSERT_EQ(piece.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece.data()), 4), std::string("\0abc", 4));
  unsigned char byte = 0;
  std::size_t nread = 0;
  ASSERT_TRUE(file.read_at(far + 2, &byte, 1, nread));
  EXPECT_EQ(nread, 1u);
  EXPECT_EQ(byte, 'c');
}

TEST_F(FileLayer, LinksAndMovesNeverReplaceAFile) {
  write_file("old", "old bytes");
  write_file("taken", "earlier");
  fs::Place old_place, taken, free_name, missing;
  ASSERT_EQ(old_place.open("old", false), fs::Opened::ok);
  ASSERT_EQ(taken.open("taken", false), fs::Opened::ok);
  ASSERT_EQ(free_name.open("free", false), fs::Opened::ok);
  ASSERT_EQ(missing.open("none", false), fs::Opened::ok);
  // Both operations must refuse in the same way. Neither leaves a trace after a refusal, so the
  // second round finds the same files as the first.
  for (auto operation : {&fs::link_no_replace, &fs::move_no_replace}) {
    EXPECT_EQ(operation(old_place, taken), fs::LinkResult::exists);
    EXPECT_EQ(operation(old_place, old_place), fs::LinkResult::exists);
    EXPECT_EQ(operation(missing, free_name), fs::LinkResult::failed);
    EXPECT_EQ(file_contents("old"), "old bytes");
    EXPECT_EQ(file_contents("taken"), "earlier");
  }
  EXPECT_EQ(fs::link_no_replace(old_place, free_name), fs::LinkResult::done);
  // Equal ids mean that both names belong to one file, so the link did not copy it.
  EXPECT_EQ(fs::describe("free").id, fs::describe("old").id);
  // The move needs a free name again. Removing this one leaves the file itself under "old".
  ASSERT_TRUE(fs::remove_name(free_name));
  EXPECT_EQ(fs::move_no_replace(old_place, free_name), fs::LinkResult::done);
  EXPECT_EQ(listing(), "free taken");
}

// The whole change: a backup name for the old file, then the new file in
// its place; or, short of the commit, nothing at all.
class Update : public FileLayer {
 protected:
  void SetUp() override {
    FileLayer::SetUp();
    write_file("file", "old content");
    ASSERT_EQ(target_.open("file", false), fs::Opened::ok);
    ASSERT_EQ(backup_.open("file.bak", false), fs::Opened::ok);
    old_ = fs::describe("file").id;
  }
  void write_new(FileUpdate& update) {
    fs::InputFile old;
    ASSERT_EQ(old.open("file"), fs::Opened::ok);
    // The bits change after the file is opened and before carried() is called, so the 0640 that
    // the commit test looks for must be read from the file at that call, not remembered from the
    // open.
    ASSERT_EQ(chmod("file", 0640), 0);
    fs::Carried carried = old.carried();
    ASSERT_EQ(update.begin(target_, &carried), FileUpdate::Begun::ready);
    ASSERT_TRUE(update.output().write(text("new content")));
    ASSERT_TRUE(update.finish());
  }
  fs::Place target_, backup_;
  // The identity of the file that was read as the old one. keep_backup is given it so that a
  // different file at the same name can be told apart.
  fs::FileId old_;
};

TEST_F(Update, CommitLeavesTheNewFileAndTheOldOneAsBackup) {
  FileUpdate update;
  write_new(update);
  // The backup comes after the new file is finished and before the commit, so the old content has
  // a name at each moment.
  ASSERT_EQ(update.keep_backup(backup_, old_), fs::LinkResult::done);
  EXPECT_EQ(file_contents("file"), "old content") << "nothing replaced before the commit";
  ASSERT_EQ(update.commit(), FileUpdate::Commit::done);
  EXPECT_EQ(file_contents("file"), "new content");
  EXPECT_EQ(file_contents("file.bak"), "old content");
  EXPECT_EQ(listing(), "file file.bak");
  EXPECT_EQ((stdfs::status("file").permissions() & stdfs::perms::all), stdfs::perms(0640));
}

// A new file whose bytes the system refused (past the file size limit,
// EFBIG, as a full disk refuses them) gets no backup and never takes the old
// file's place, whatever is asked of the update after.
TEST_F(Update, ANewFileThatCouldNotBeFinishedIsNeverCommitted) {
  FileUpdate update;
  ASSERT_EQ(update.begin(target_, nullptr), FileUpdate::Begun::ready);
  // Twice the limit of 4096 bytes set below, so the write cannot complete.
  std::string bytes(8192, 'x');
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays, which lets an unprivileged process raise
  // the soft one again afterwards.
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  // Passing the limit sends SIGXFSZ, which ends the process by default. Ignored, it leaves the
  // write to fail with EFBIG.
  auto handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool written = update.output().write(text(bytes.c_str()));
  // Lifted before the checks, since the limit holds for the whole process and would also hit other
  // files it writes.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);
  EXPECT_FALSE(written);
  EXPECT_FALSE(update.finish());
  // The answer speaks only of the name: nothing stands in its way. The next check shows that no
  // link was made, so done here does not mean that a backup exists.
  EXPECT_EQ(update.keep_backup(backup_, old_), fs::LinkResult::done) << "the backup name is free";
  EXPECT_FALSE(stdfs::exists("file.bak")) << "no backup made for a new file that is not there";
  EXPECT_EQ(update.commit(), FileUpdate::Commit::failed);
  EXPECT_EQ(file_contents("file"), "old content");
}

TEST_F(Update, AnythingShortOfTheCommitIsUndone) {
  {
    FileUpdate update;
    write_new(update);
    ASSERT_EQ(update.keep_backup(backup_, old_), fs::LinkResult::done);
    EXPECT_TRUE(std::regex_match(listing(), std::regex("\\.file\\.xormend-[A-Za-z0-9]{6} file file\\.bak")))
        << listing();
  }
  EXPECT_EQ(listing(), "file");
  EXPECT_EQ(file_contents("file"), "old content");
}

TEST_F(Update, AnExistingBackupNameStopsTheChange) {
  write_file("file.bak", "earlier backup");
  FileUpdate update;
  write_new(update);
  EXPECT_EQ(update.keep_backup(backup_, old_), fs::LinkResult::exists);
  // Abandoning must remove only a backup that this update made. The name here belonged to an
  // earlier file, which has to survive.
  update.abandon();
  EXPECT_EQ(listing(), "file file.bak");
  EXPECT_EQ(file_contents("file"), "old content");
  EXPECT_EQ(file_contents("file.bak"), "earlier backup");
}

// A second stop signal ends the run at once, from the handler: what is on
// its list then is undone there, and nothing else. Each case runs in a
// child, which the signal ends.
TEST_F(Update, ASecondStopSignalUndoesWhatIsOnTheList) {
  // The fast style forks without starting the program again, so the child has the places, ids and
  // case functions just as they stand in the parent.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* what;
    std::function<void()> make;  // in the child, whose end leaks what it made
    const char* left;
  };
  const std::string temporary = ".file.xormend-AbCdEf";
  const Case cases[] = {
      {"an update backed up, its new file written",
       [&] {
         // Never deleted on purpose: a destructor would undo the change itself and hide whether
         // the signal handler did it.
         auto* update = new FileUpdate;
         write_new(*update);
         // An exit with status 2 is not a death by SIGTERM, so a setup that fails in the child
         // fails the case.
         if (update->keep_backup(backup_, old_) != fs::LinkResult::done) std::_Exit(2);
       },
       "file"},
      {"the old file moved to the backup name",
       [&] {
         if (std::rename("file", "file.bak") != 0) std::_Exit(2);
         (new fs::UndoOnStop)->activate_take_back(backup_, target_, old_, true);
       },
       "file"},
      {"a temporary file's name",
       [&] {
         write_file(temporary, "partial");
         (new fs::UndoOnStop)->activate_removal(target_.directory(), temporary);
       },
       "file"},
      {"an undo taken off the list",
       [&] {
         write_file(temporary, "partial");
         auto* undo = new fs::UndoOnStop;
         undo->activate_removal(target_.directory(), temporary);
         // Once off the list, the temporary file is no longer the handler's to remove, so it is
         // still there at the end.
         undo->deactivate();
       },
       ".file.xormend-AbCdEf file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, such as a file under its backup name, so that each
    // listing shows one case only.
    for (const auto& entry : stdfs::directory_iterator(dir_)) stdfs::remove(entry.path());
    write_file("file", "old content");
    // The file was just made anew and may have another identity. The children compare with this
    // value, so it must be read before the fork.
    old_ = fs::describe("file").id;
    // In the first three cases the first SIGTERM is only noted and the second undoes the change
    // and ends the child. With an empty list the first one already ends it. The _Exit(0) is
    // reached only if neither did, and then the case fails.
    EXPECT_EXIT(
        {
          fs::watch_stop_signals();
          c.make();
          std::raise(SIGTERM);  // noted, where anything is on the list
          std::raise(SIGTERM);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    // Checked in the parent, after the child has ended, so it shows what was really left on disk.
    EXPECT_EQ(listing(), c.left);
    EXPECT_EQ(file_contents("file"), "old content");
  }
}

// Another process puts a file of its own at the name after the old file
// was verified: that file is neither backed up nor replaced.
TEST_F(Update, AFileThatTookTheOldNameIsLeftAlone) {
  FileUpdate update;
  write_new(update);
  write_file("elsewhere", "someone else's");
  stdfs::rename("elsewhere", "file");
  EXPECT_EQ(update.keep_backup(backup_, old_), fs::LinkResult::failed);
  update.abandon();
  EXPECT_EQ(listing(), "file");
  FileUpdate second;
  write_new(second);
  write_file("file", "old content");
  old_ = fs::describe("file").id;
  ASSERT_EQ(second.keep_backup(backup_, old_), fs::LinkResult::done);
  write_file("elsewhere", "someone else's");
  stdfs::rename("elsewhere", "file");
  EXPECT_EQ(second.commit(), FileUpdate::Commit::failed);
  second.abandon();
  EXPECT_EQ(file_contents("file"), "someone else's");
  EXPECT_EQ(file_contents("file.bak"), "old content") << "the only name left of the old content is kept";
}

}  // namespace
}  // namespace xormend
