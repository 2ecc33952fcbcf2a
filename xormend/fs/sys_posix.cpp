// The system calls of the file layer on POSIX systems (Linux first:
// fallocate, SEEK_DATA, FICLONERANGE and sync_file_range where the kernel
// has them).
#include "sys.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <sys/stat.h>
#ifdef __linux__
#include <sys/statfs.h>
#endif
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace xormend::fs::sys {

bool write_all(int fd, const unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all_at(int fd, const unsigned char* bytes, std::size_t count, std::int64_t offset) {
  while (count > 0) {
    ssize_t n = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

bool write_two_at(int fd, const unsigned char* first, std::size_t first_count, const unsigned char* bytes,
                  std::size_t count, std::int64_t offset) {
  while (first_count > 0) {
    iovec pieces[2] = {{const_cast<unsigned char*>(first), first_count}, {const_cast<unsigned char*>(bytes), count}};
    ssize_t n = ::pwritev(fd, pieces, 2, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += n;
    auto written = static_cast<std::size_t>(n);
    if (written < first_count) {
      first += written;
      first_count -= written;
      continue;
    }
    written -= first_count;
    first_count = 0;
    bytes += written;
    count -= written;
  }
  return write_all_at(fd, bytes, count, offset);
}

std::int64_t read_at(int fd, unsigned char* bytes, std::size_t count, std::int64_t offset) {
  for (;;) {
    ssize_t n = pread(fd, bytes, count, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool set_size(int fd, std::int64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }

namespace {

// fallocate: room reserved for length bytes from offset, or (punch) given
// back as a hole, the file's size kept; 0, or the error. Not
// posix_fallocate, which writes zeros where the file system cannot reserve
// room; there the writes find out.
int allocate(int fd, bool punch, std::int64_t offset, std::int64_t length) {
  if (length <= 0) return 0;
#ifdef __linux__
  int mode = FALLOC_FL_KEEP_SIZE | (punch ? FALLOC_FL_PUNCH_HOLE : 0);
  return fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0 ? 0 : errno;
#else
  (void)fd;
  (void)punch;
  (void)offset;
  return EOPNOTSUPP;
#endif
}

}  // namespace

bool reserve_range(int fd, std::int64_t offset, std::int64_t length) {
  int error = allocate(fd, false, offset, length);
  return !(error == ENOSPC || error == EDQUOT || error == EFBIG);
}

bool punch_hole(int fd, std::int64_t offset, std::int64_t length) {
  int error = allocate(fd, true, offset, length);
  return error == 0 || error == EOPNOTSUPP;
}

bool kept_in_memory([[maybe_unused]] int fd) {
#ifdef __linux__
  constexpr long tmpfs_magic = 0x01021994;
  struct statfs kind;
  return fstatfs(fd, &kind) == 0 && kind.f_type == tmpfs_magic;
#else
  return false;
#endif
}

Region region_at(int fd, std::int64_t offset, std::int64_t end) {
  Region region{end, false};
#ifdef SEEK_DATA
  off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0 && errno == ENXIO) {
    region.hole = true;  // a hole to the end, or past it
  } else if (data > offset) {
    region = {std::min<std::int64_t>(data, end), true};
  } else if (data == offset) {
    off_t hole = lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
    if (hole > offset) region.end = std::min<std::int64_t>(hole, end);
  }
#else
  (void)fd;
  (void)offset;
#endif
  return region;
}

std::int64_t size_of(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
}

std::uint32_t block_size_of(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_blksize >= 512 ? static_cast<std::uint32_t>(status.st_blksize) : 0;
}

bool share_range(int to_fd, int from_fd, std::int64_t offset, std::int64_t length) {
#ifdef FICLONERANGE
  file_clone_range range{from_fd, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length),
                         static_cast<std::uint64_t>(offset)};
  return ioctl(to_fd, FICLONERANGE, &range) == 0;
#else
  (void)to_fd;
  (void)from_fd;
  (void)offset;
  (void)length;
  return false;
#endif
}

std::uint32_t allow_holes(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_blksize >= 512
             ? static_cast<std::uint32_t>(status.st_blksize)
             : 0;
}

// Neither call is there (ENOSYS), or the descriptor is no file (ESPIPE):
// the flush at the end still writes everything.
bool start_write_back([[maybe_unused]] int fd, [[maybe_unused]] std::int64_t offset,
                      [[maybe_unused]] std::int64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  return sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE) == 0 || errno == ENOSYS || errno == ESPIPE;
#else
  return true;
#endif
}

bool wait_written_back([[maybe_unused]] int fd, [[maybe_unused]] std::int64_t offset,
                       [[maybe_unused]] std::int64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  return sync_file_range(fd, offset, length,
                         SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0 ||
         errno == ENOSYS || errno == ESPIPE;
#else
  return true;
#endif
}

bool flush(int fd) { return fsync(fd) == 0; }

bool flush_data(int fd) { return fdatasync(fd) == 0; }

bool close_file(int fd) { return ::close(fd) == 0; }

// The child holds the file as its standard input and waits until the
// caller has closed its own descriptor (and so the gate pipe's end), so
// that the child's close is the last. It holds nothing else open, the
// caller's standard streams least of all: a reader of those does not wait
// for it. Where no child can be made, the file is closed here.
void close_in_background(int fd) {
  long most = sysconf(_SC_OPEN_MAX);
  int gate[2];
  pid_t child = pipe(gate) == 0 ? fork() : -2;
  if (child == 0) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    if (dup2(fd, 0) == 0 && dup2(gate[0], 1) == 1) {
#ifdef SYS_close_range
      if (syscall(SYS_close_range, 2u, ~0u, 0u) != 0)
#endif
        for (int other = 2; other < (most > 0 ? most : 1024); ++other) ::close(other);
      char byte;
      while (::read(1, &byte, 1) < 0 && errno == EINTR) {
      }
    }
    _exit(0);
  }
  ::close(fd);
  if (child != -2) {
    ::close(gate[0]);
    ::close(gate[1]);
  }
}

// A FIFO that nobody reads is not waited on: the open fails at once.
int open_for_writing(const char* name) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int open_for_reading(const char* name) { return ::open(name, O_RDONLY | O_CLOEXEC); }

std::int64_t read_on(int fd, unsigned char* bytes, std::size_t count) {
  for (;;) {
    ssize_t n = ::read(fd, bytes, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A descriptor left non-blocking by whoever handed it over is waited on
// here too.
bool wait_readable(int fd, int ms) {
  pollfd waited{fd, POLLIN, 0};
  int n = poll(&waited, 1, ms);
  if (n < 0) return errno != EINTR;  // any other failure is the read's to tell
  return n > 0;
}

namespace {

mode_t kind_of(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 ? status.st_mode & S_IFMT : 0;
}

}  // namespace

bool is_stream(int fd) {
  mode_t kind = kind_of(fd);
  return kind == S_IFIFO || kind == S_IFSOCK;
}

bool is_regular(int fd) { return kind_of(fd) == S_IFREG; }

bool is_terminal(int fd) { return isatty(fd) == 1; }

void widen_pipe([[maybe_unused]] int fd, [[maybe_unused]] int bytes) {
#ifdef F_SETPIPE_SZ
  fcntl(fd, F_SETPIPE_SZ, bytes);  // a pipe of another user's limit stays as it is
#endif
}

int duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

bool names_fifo(const char* name) {
  struct stat status;
  return stat(name, &status) == 0 && S_ISFIFO(status.st_mode);
}

std::int64_t position(int fd) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  return at < 0 ? -1 : at;
}

std::optional<FileId> id_of(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace xormend::fs::sys

namespace xormend::fs {

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void write_standard_error(const std::string& bytes) {
  sys::write_all(STDERR_FILENO, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void use_binary_mode(std::FILE*) {}

void write_each_line(std::FILE* stream) { std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ); }

int last_error() { return errno; }

}  // namespace xormend::fs
