// The file layer on POSIX systems (Linux first: unnamed temporary files,
// no-replace renames and early write-back where the kernel has them).
#include "fs.h"
#include "fs_detail.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#endif
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xormend::fs {
namespace {

#ifdef O_PATH
constexpr int directory_path = O_PATH;
#else
constexpr int directory_path = O_RDONLY;
#endif

// Inputs are mapped this much at a time: few mappings for a large file,
// and a bounded share of the address space.
constexpr std::int64_t mapping_window = std::int64_t{16} << 20;
// Write-back of the output is started each time this much more is written.
constexpr std::int64_t write_back_step = std::int64_t{16} << 20;
FileId id_from(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool is_link_at(int dir_fd, const char* name) {
  struct stat status;
  return fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// A directory is held open for reading where that is allowed, so that it
// can be flushed; by path alone where it may only be searched.
int open_directory(int dir_fd, const char* name, bool follow_links) {
  int no_follow = follow_links ? 0 : O_NOFOLLOW;
  int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow);
  if (fd < 0 && errno == EACCES) fd = openat(dir_fd, name, directory_path | O_DIRECTORY | O_CLOEXEC | no_follow);
  return fd;
}

Opened opened_from_errno(int dir_fd, const char* name) {
  int error = errno;
  if (error == ENOENT) return Opened::missing;
  if ((error == ELOOP || error == ENOTDIR) && is_link_at(dir_fd, name)) return Opened::link;
  return Opened::failed;
}

}  // namespace

// The primitives that the part shared by both systems (fs_common.cpp)
// stands on.
namespace detail {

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

// A file of many small pieces is told as one range after this many: the
// room reserved for it is then an upper bound.
constexpr std::size_t max_ranges = 4096;

std::vector<Range> data_between(int fd, std::int64_t start, std::int64_t end) {
  std::vector<Range> ranges;
  std::int64_t at = start;
  while (at < end) {
#ifdef SEEK_DATA
    off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    off_t hole = data < 0 ? -1 : lseek(fd, data, SEEK_HOLE);
    if (data < 0 || hole < 0 || ranges.size() == max_ranges) {
      ranges.push_back({at, end});
      break;
    }
    if (data >= end) break;
    ranges.push_back({data, std::min<std::int64_t>(hole, end)});
    at = hole;
#else
    ranges.push_back({at, end});
    break;
#endif
  }
  return ranges;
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

}  // namespace detail

namespace {

// Zeros that stand in for the holes of a sparse input, which are never
// read: a mapped hole costs a page of memory (on tmpfs, of the file itself).
// Handed out a MiB at a time, so that a large hole is few pieces for the
// pass (in 64 KiB pieces the pass's threads cost more than they gave). Not
// const: in zeroed memory rather than in the program file, and never
// written, so its pages stay the system's one page of zeros.
unsigned char hole_bytes[std::size_t{1} << 20];

// The bytes of a file from an offset on: its data mapped a window at a
// time (or read into a buffer where the file cannot be mapped), its holes
// handed out as zeros. The window before the current one stays mapped, so
// that mapped bytes stay in place until the position is a window past them.
class FileBytes final : public ByteSource {
 public:
  FileBytes(int fd, std::int64_t from, std::int64_t end) : fd_(fd), position_(from), end_(end), reader_(fd, end) {
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd, from, 0, POSIX_FADV_SEQUENTIAL);
#endif
  }
  ~FileBytes() override { unmap(); }

  Bytes peek(std::size_t max) override {
    if (failed_ || position_ >= end_) return {};
    if (position_ < region_start_ || position_ >= region_end_) find_region();
    if (failed_) return {};
    max = std::min(max, static_cast<std::size_t>(region_end_ - position_));
    if (region_is_hole_) return {hole_bytes, std::min(max, sizeof hole_bytes)};
    if (mapping_ && !in_map() && !map_window()) mapping_ = false;
    if (mapping_) {
      auto at = static_cast<std::size_t>(position_ - map_start_);
      return {map_ + at, std::min(max, map_length_ - at)};
    }
    Bytes read = reader_.at(position_, max);
    if (reader_.failed()) failed_ = true;
    return read;
  }

  void advance(std::size_t count) override { position_ += static_cast<std::int64_t>(count); }
  bool failed() const override { return failed_; }
  bool holds(const void* address) const override {
    auto* byte = static_cast<const unsigned char*>(address);
    return (map_ != nullptr && byte >= map_ && byte < map_ + map_length_) ||
           (previous_map_ != nullptr && byte >= previous_map_ && byte < previous_map_ + previous_length_);
  }
  std::size_t kept_behind() const override { return mapping_ ? static_cast<std::size_t>(mapping_window) : 0; }
  std::int64_t position_of(const unsigned char* byte) const override {
    if (map_ == nullptr || byte < map_ || byte >= map_ + map_length_) return -1;
    return map_start_ + (byte - map_);
  }
  bool read_at(std::int64_t at, unsigned char* bytes, std::size_t count) const override {
    while (count > 0) {
      std::int64_t n = detail::read_at(fd_, bytes, count, at);
      if (n <= 0) return false;
      bytes += n;
      count -= static_cast<std::size_t>(n);
      at += n;
    }
    return true;
  }

 private:
  // The run of data or of hole that the position is in. Where the file
  // system cannot tell, everything is data.
  void find_region() {
    region_start_ = position_;
    region_end_ = end_;
    region_is_hole_ = false;
#ifdef SEEK_DATA
    off_t data = lseek(fd_, static_cast<off_t>(position_), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      // A hole to the end; or past the end, where the file has shrunk.
      struct stat status;
      if (fstat(fd_, &status) != 0 || status.st_size < end_) failed_ = true;
      region_is_hole_ = true;
    } else if (data > position_) {
      region_is_hole_ = true;
      region_end_ = std::min<std::int64_t>(data, end_);
    } else if (data == position_) {
      off_t hole = lseek(fd_, static_cast<off_t>(position_), SEEK_HOLE);
      if (hole > position_) region_end_ = std::min<std::int64_t>(hole, end_);
    }
#endif
  }

  bool in_map() const {
    return map_ != nullptr && position_ >= map_start_ &&
           position_ < map_start_ + static_cast<std::int64_t>(map_length_);
  }
  bool map_window() {
    if (previous_map_ != nullptr) munmap(const_cast<unsigned char*>(previous_map_), previous_length_);
    previous_map_ = map_;
    previous_length_ = map_length_;
    map_ = nullptr;
    std::int64_t start = position_ / mapping_window * mapping_window;
    auto length = static_cast<std::size_t>(std::min(mapping_window, end_ - start));
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
    if (map == MAP_FAILED) return false;
    map_ = static_cast<const unsigned char*>(map);
    map_start_ = start;
    map_length_ = length;
    return true;
  }

  void unmap() {
    if (map_ != nullptr) munmap(const_cast<unsigned char*>(map_), map_length_);
    if (previous_map_ != nullptr) munmap(const_cast<unsigned char*>(previous_map_), previous_length_);
    map_ = previous_map_ = nullptr;
  }

  int fd_;
  std::int64_t position_;
  std::int64_t end_;
  std::int64_t region_start_ = 0;
  std::int64_t region_end_ = 0;
  bool region_is_hole_ = false;
  bool mapping_ = true;
  bool failed_ = false;
  const unsigned char* map_ = nullptr;
  std::int64_t map_start_ = 0;
  std::size_t map_length_ = 0;
  const unsigned char* previous_map_ = nullptr;
  std::size_t previous_length_ = 0;
  detail::BlockReader reader_;  // where the file cannot be mapped
};

// Signals.
const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
volatile std::sig_atomic_t noted_signal = 0;
volatile std::sig_atomic_t change_pending = 0;
pid_t own_pid = 0;

// What the handler removes before the run ends at once, kept ready where it
// needs nothing but async-signal-safe calls (fstatat, unlinkat, renameat):
// a directory held open and a name in it.
struct NameAt {
  int dir_fd = -1;
  char name[256] = {};
  bool set(int fd, const std::string& text) {
    if (text.size() >= sizeof name) return false;
    text.copy(name, text.size());
    name[text.size()] = '\0';
    dir_fd = fd;
    return true;
  }
};
volatile std::sig_atomic_t temporary_noted = 0;
NameAt temporary_at;
volatile std::sig_atomic_t backup_noted = 0;  // 1: a second name; 2: the old file moved there
NameAt backup_at, target_at;
dev_t backup_device = 0;
ino_t backup_inode = 0;

bool names_old_file(const NameAt& at) {
  struct stat status;
  return fstatat(at.dir_fd, at.name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == backup_device &&
         status.st_ino == backup_inode;
}

void remove_noted_names() {
  if (temporary_noted) unlinkat(temporary_at.dir_fd, temporary_at.name, 0);
  if (backup_noted == 1 && names_old_file(backup_at) && names_old_file(target_at)) {
    unlinkat(backup_at.dir_fd, backup_at.name, 0);
  } else if (backup_noted == 2 && names_old_file(backup_at)) {
    struct stat status;
    if (fstatat(target_at.dir_fd, target_at.name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      renameat(backup_at.dir_fd, backup_at.name, target_at.dir_fd, target_at.name);
    }
  }
  temporary_noted = 0;
  backup_noted = 0;
}

// The kernel raises SIGPIPE for the process's own write to a pipe without
// a reader as if the process had sent it itself; another process's kill
// carries that process's id.
bool raised_by_own_write([[maybe_unused]] const siginfo_t* info) {
#ifdef __linux__
  return info->si_code == SI_USER && info->si_pid == own_pid;
#else
  return true;  // not told apart here: a SIGPIPE never stops the run
#endif
}

void on_stop_signal(int signal_number, siginfo_t* info, void*) {
  if (signal_number == SIGPIPE && raised_by_own_write(info)) return;  // the write fails with EPIPE
  if (change_pending && noted_signal == 0) {
    noted_signal = signal_number;
    return;
  }
  // Nothing to undo, or asked a second time: end now, as the signal does,
  // once the names that the undo would remove are gone.
  int saved_errno = errno;
  remove_noted_names();
  errno = saved_errno;
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);  // delivered as the handler returns
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : stop_signals) sigaddset(&set, signal_number);
  return set;
}

// A page of a mapped input that cannot be read raises SIGBUS in the thread
// that touched it; the work guarded on that thread jumps back out of it.
// Initial-exec: the handler reads them without the lazy allocation that
// other thread-local storage may need.
[[gnu::tls_model("initial-exec")]] thread_local sigjmp_buf* volatile guard_jump = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local const void* volatile guard_fault = nullptr;

void on_bus_error(int signal_number, siginfo_t* info, void*) {
  if (guard_jump != nullptr) {
    guard_fault = info->si_addr;
    siglongjmp(*guard_jump, 1);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Once, whichever thread comes first.
void catch_bus_errors() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace

namespace {

// A read lease: granted only while no descriptor or mapping can write the
// file, and broken, with a signal to the holder, as soon as someone opens it
// for writing (or truncates it). The holder gives it up at once, so that the
// writer does not wait; what is left is the note that it was broken.
volatile std::sig_atomic_t leased_fd = -1;
volatile std::sig_atomic_t lease_broken = 0;

void on_lease_break(int) {
  lease_broken = 1;
  if (leased_fd >= 0) fcntl(leased_fd, F_SETLEASE, F_UNLCK);
}

}  // namespace

// Places.

Place::Place(Place&& other) noexcept : dir_fd_(other.dir_fd_), base_(std::move(other.base_)) { other.dir_fd_ = -1; }

Place& Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = other.dir_fd_;
    base_ = std::move(other.base_);
    other.dir_fd_ = -1;
  }
  return *this;
}

Place::~Place() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Opened Place::open(const char* name, bool follow_links) {
  const char* slash = std::strrchr(name, '/');
  base_ = slash ? slash + 1 : name;
  std::string directory = slash ? std::string(name, static_cast<std::size_t>(slash - name + 1)) : std::string();
  int fd = open_directory(AT_FDCWD, directory.empty() || directory[0] != '/' ? "." : "/", true);
  if (fd < 0) return Opened::failed;
  // One part at a time, so that no part can be a link that is followed.
  for (std::size_t at = 0; at < directory.size();) {
    std::size_t end = directory.find('/', at);
    std::string part = directory.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    int next = open_directory(fd, part.c_str(), follow_links);
    if (next < 0) {
      Opened why =
          follow_links ? (errno == ENOENT ? Opened::missing : Opened::failed) : opened_from_errno(fd, part.c_str());
      ::close(fd);
      return why;
    }
    ::close(fd);
    fd = next;
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = fd;
  return Opened::ok;
}

// Inputs.

InputFile::~InputFile() { close(); }

void InputFile::close() {
  if (watched_) {
    leased_fd = -1;  // the lease goes with the descriptor
    watched_ = false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Opened InputFile::open(const char* name) {
  close();
  fd_ = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return errno == ENOENT ? Opened::missing : Opened::failed;
  return finish_open();
}

Opened InputFile::open_at(const Place& place) {
  close();
  fd_ = openat(place.directory(), place.base().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return opened_from_errno(place.directory(), place.base().c_str());
  return finish_open();
}

Opened InputFile::finish_open() {
  struct stat status;
  if (fstat(fd_, &status) != 0) {
    close();
    return Opened::failed;
  }
  if (!S_ISREG(status.st_mode)) {
    close();
    return Opened::not_regular;
  }
  size_ = status.st_size;
  id_ = id_from(status);
  permissions_ = status.st_mode & 0777;
  modified_ns_ = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
  changed_ns_ = status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
  return Opened::ok;
}

Carried InputFile::carried() const { return detail::carried_by(fd_); }

bool InputFile::watch_writers() {
#ifdef F_SETLEASE
  if (watched_) return true;
  if (leased_fd >= 0) return false;  // one file at a time
  struct sigaction action {};
  action.sa_handler = on_lease_break;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGIO, &action, nullptr) != 0) return false;
  lease_broken = 0;
  leased_fd = fd_;
  if (fcntl(fd_, F_SETLEASE, F_RDLCK) != 0) {
    leased_fd = -1;
    return false;
  }
  watched_ = true;
  return true;
#else
  return false;
#endif
}

bool InputFile::unchanged() const {
  struct stat status;
  if (watched_ && (lease_broken != 0 || fcntl(fd_, F_GETLEASE) != F_RDLCK)) return false;
  return fstat(fd_, &status) == 0 && status.st_size == size_ &&
         status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec == modified_ns_ &&
         status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec == changed_ns_;
}

std::unique_ptr<ByteSource> InputFile::bytes_from(std::int64_t offset) {
  return std::make_unique<FileBytes>(fd_, offset, size_);
}

// Outputs.

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A FIFO that nobody reads is not waited on: the open fails at once.
bool OutputFile::open_direct(const char* name) {
  fd_ = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd_ < 0) return false;
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  off_t at = lseek(fd_, 0, SEEK_CUR);
  start_ = at < 0 ? -1 : at;
  buffer_ = std::make_unique<unsigned char[]>(detail::direct_buffer);
  return true;
}

// Each step's write-back is started once it is written, and the step before
// is waited for: the disk works while the next bytes are computed, and no
// more than two steps of the output wait in memory, so the flush at the end
// is short and the rest of the system keeps its page cache. A write-back
// error is reported to one caller only, and the file's flush after it may
// then succeed: each wait's error fails the output here.
bool OutputFile::start_write_back() {
#ifdef SYNC_FILE_RANGE_WRITE
  if (buffer_ || written_ - written_back_ < write_back_step) return true;
  if (last_step_ < written_back_ &&
      sync_file_range(fd_, start_ + last_step_, written_back_ - last_step_,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0 &&
      errno != ENOSYS && errno != ESPIPE) {
    return false;
  }
  if (sync_file_range(fd_, start_ + written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE) != 0 &&
      errno != ENOSYS && errno != ESPIPE) {
    return false;
  }
  last_step_ = written_back_;
  written_back_ = written_;
#endif
  return true;
}

std::optional<FileId> OutputFile::id() const {
  struct stat status;
  if (fstat(fd_, &status) != 0) return std::nullopt;
  return id_from(status);
}

void OutputFile::leave_holes() {
  struct stat status;
  if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && status.st_blksize >= 512) {
    block_size_ = static_cast<std::uint32_t>(status.st_blksize);
  }
  holes_ = true;
}

bool OutputFile::complete() {
  if (!finish_writing()) return false;
  return !holes_ || ftruncate(fd_, static_cast<off_t>(start_ + written_)) == 0;
}

bool OutputFile::sync() { return fsync(fd_) == 0; }

bool OutputFile::close() {
  bool ok = push();
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok && !failed_;
}

// Temporary files.

TempFile::~TempFile() { discard(); }

bool TempFile::create(const Place& target, const Carried* carried) {
  dir_fd_ = fcntl(target.directory(), F_DUPFD_CLOEXEC, 0);
  if (dir_fd_ < 0) return false;
  mode_t mode = carried ? S_IRUSR | S_IWUSR : 0666;
  int fd = -1;
#ifdef O_TMPFILE
  // Unnamed: a run that dies leaves nothing of it. It is named at the end
  // through /proc, so it is used only where that is there.
  if (access("/proc/self/fd", X_OK) == 0) fd = openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
#endif
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    name_ = detail::temporary_name(target.base());
    fd = openat(dir_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    name_.clear();
    ::close(dir_fd_);
    dir_fd_ = -1;
    return false;
  }
  exists_ = true;
  output_.fd_ = fd;
  if (carried) carried_ = *carried;
  not_kept_.clear();
  return true;
}

bool TempFile::finish() {
  if (!output_.complete()) return false;
  if (carried_) not_kept_ = detail::give_carried(output_.fd_, *carried_);
  return output_.sync();
}

bool TempFile::give_name(const Place& target) {
  if (!name_.empty()) return true;
  std::string fd_path = "/proc/self/fd/" + std::to_string(output_.fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = detail::temporary_name(target.base());
    if (linkat(AT_FDCWD, fd_path.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool TempFile::replace(const Place& target, const Place*) {
  // btrfs logs nothing of a file flushed while it has no name: after a power
  // cut the name it is given later would hold an empty file. Once named, it
  // is flushed again. It is closed before the rename, so that an error that
  // the close reports still stops it.
  bool unnamed = name_.empty();
  bool replaced = give_name(target) && (!unnamed || fsync(output_.fd_) == 0) && output_.close() &&
                  renameat(dir_fd_, name_.c_str(), target.directory(), target.base().c_str()) == 0;
  if (replaced) name_.clear();
  discard();
  return replaced;
}

void TempFile::discard() {
  if (!exists_) return;
  if (!name_.empty() && unlinkat(dir_fd_, name_.c_str(), 0) != 0 && errno != ENOENT) left_behind_ = name_;
  name_.clear();
  if (output_.fd_ >= 0) ::close(output_.fd_);
  output_.fd_ = -1;
  ::close(dir_fd_);
  dir_fd_ = -1;
  exists_ = false;
}

// Names.

LinkResult link_no_replace(const Place& from, const Place& to) {
  if (linkat(from.directory(), from.base().c_str(), to.directory(), to.base().c_str(), 0) == 0) return LinkResult::done;
  if (errno == EEXIST) return LinkResult::exists;
  if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == ENOTSUP) return LinkResult::unsupported;
  return LinkResult::failed;
}

LinkResult move_no_replace(const Place& from, const Place& to) {
  const char* from_name = from.base().c_str();
  const char* to_name = to.base().c_str();
#ifdef RENAME_NOREPLACE
  if (renameat2(from.directory(), from_name, to.directory(), to_name, RENAME_NOREPLACE) == 0) return LinkResult::done;
  if (errno == EEXIST) return LinkResult::exists;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return LinkResult::failed;
#endif
  // A file system with neither hard links nor a no-replace rename: look,
  // then move.
  if (name_taken(to)) return LinkResult::exists;
  return renameat(from.directory(), from_name, to.directory(), to_name) == 0 ? LinkResult::done : LinkResult::failed;
}

namespace {

bool has_fowner_capability() {
#ifdef __linux__
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
#else
  return geteuid() == 0;
#endif
}

// The inode flags (chattr) of the file open at fd, or 0 where they cannot
// be read.
unsigned inode_flags(int fd) {
#ifdef FS_IOC_GETFLAGS
  int flags = 0;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return static_cast<unsigned>(flags);
#else
  (void)fd;
#endif
  return 0;
}

bool immutable_or_append_only([[maybe_unused]] unsigned flags) {
#ifdef FS_IOC_GETFLAGS
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#else
  return false;
#endif
}

// Whether a name in the directory open at dir_fd, of a file that owner
// owns, may be removed or replaced by this runner.
bool directory_lets_go(int dir_fd, uid_t owner) {
  struct stat status;
  if (fstat(dir_fd, &status) != 0) return true;
  // The directory may be held by path alone: its flags are read through a
  // descriptor for reading, where that can be had.
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  unsigned flags = inode_flags(fd);
  if (fd >= 0) ::close(fd);
  if (immutable_or_append_only(flags)) return false;
  uid_t runner = geteuid();
  return !(status.st_mode & S_ISVTX) || runner == owner || runner == status.st_uid || has_fowner_capability();
}

}  // namespace

bool can_replace(const Place& place, bool) {
  struct stat status;
  if (fstatat(place.directory(), place.base().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // A free name: the temporary file's own name goes when it is renamed.
    return errno != ENOENT || directory_lets_go(place.directory(), geteuid());
  }
  if (S_ISREG(status.st_mode)) {
    int fd = openat(place.directory(), place.base().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    unsigned flags = inode_flags(fd);
    if (fd >= 0) ::close(fd);
    if (immutable_or_append_only(flags)) return false;
  }
  return directory_lets_go(place.directory(), status.st_uid);
}

bool can_take_back(const Place& to, const Place& from) {
  struct stat status;
  if (fstatat(from.directory(), from.base().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return true;
  return directory_lets_go(to.directory(), status.st_uid);
}

bool rename_over(const Place& from, const Place& to) {
  return renameat(from.directory(), from.base().c_str(), to.directory(), to.base().c_str()) == 0;
}

bool names_file(const Place& place, const FileId& id) {
  struct stat status;
  return fstatat(place.directory(), place.base().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && id_from(status) == id;
}

bool name_taken(const Place& place) {
  struct stat status;
  return fstatat(place.directory(), place.base().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool remove_name(const Place& place, const Place*) { return unlinkat(place.directory(), place.base().c_str(), 0) == 0; }

// A directory held by path alone cannot be flushed (EBADF), nor can some
// file systems' directories (EINVAL): there the names are as durable as the
// file system makes them. Any other error is the disk's.
bool flush_directory(const Place& place) {
  if (fsync(place.directory()) == 0) return true;
  return errno == EBADF || errno == EINVAL || errno == EROFS;
}

NameInfo describe(const char* name) {
  struct stat status;
  if (stat(name, &status) != 0) {
    bool dangling = errno == ENOENT && lstat(name, &status) == 0 && S_ISLNK(status.st_mode);
    return {dangling ? Kind::dangling_link : Kind::missing, {}, 0};
  }
  return {S_ISREG(status.st_mode) ? Kind::regular : Kind::other, id_from(status), status.st_mode & 0777u};
}

std::optional<Carried> carried_by_name(const char* name) { return detail::carried_by_name(name); }

std::optional<std::string> resolved_name(const char* name) {
  char* resolved = realpath(name, nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result = resolved;
  std::free(resolved);
  return result;
}

std::optional<std::string> dangling_link_target(const char* name) {
  std::string at = name;
  for (int step = 0; step < 40; ++step) {
    struct stat status;
    if (lstat(at.c_str(), &status) != 0) return errno == ENOENT ? std::optional<std::string>(at) : std::nullopt;
    if (!S_ISLNK(status.st_mode)) return std::nullopt;  // not dangling after all
    char text[PATH_MAX];
    ssize_t length = readlink(at.c_str(), text, sizeof text - 1);
    if (length <= 0) return std::nullopt;
    std::string next(text, static_cast<std::size_t>(length));
    std::size_t slash = at.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) next = at.substr(0, slash + 1) + next;
    at = next;
  }
  return std::nullopt;  // a loop of links
}

// Signals.

void watch_stop_signals() {
  own_pid = getpid();
  for (int signal_number : stop_signals) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
      continue;  // ignored by whoever started us (nohup): stays so
    struct sigaction action {};
    action.sa_sigaction = on_stop_signal;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    action.sa_mask = stop_signal_set();  // one handler at a time: a second signal waits for the first
    sigaction(signal_number, &action, nullptr);
  }
  // Past the file size limit a write fails (EFBIG) and is reported, and the
  // temporary file removed, instead of the signal ending the run.
  std::signal(SIGXFSZ, SIG_IGN);
}

void set_change_pending(bool pending) { change_pending = pending ? 1 : 0; }

bool stop_requested() { return noted_signal != 0; }

void end_by_noted_signal() {
  int signal_number = noted_signal;
  std::signal(signal_number, SIG_DFL);
  sigset_t set = stop_signal_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}

void remove_on_signal(const TempFile* temp) {
  temporary_noted = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (temp != nullptr && temp->exists_ && !temp->name_.empty() && temporary_at.set(temp->dir_fd_, temp->name_)) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    temporary_noted = 1;
  }
}

void undo_on_signal(const Place* backup, const Place* target, const FileId& old, bool moved) {
  backup_noted = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (backup == nullptr || target == nullptr) return;
  if (!backup_at.set(backup->directory(), backup->base()) || !target_at.set(target->directory(), target->base()))
    return;
  backup_device = static_cast<dev_t>(old.device);
  backup_inode = static_cast<ino_t>(old.inode);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  backup_noted = moved ? 2 : 1;
}

// Held regions may nest: the outermost one blocks and unblocks.
namespace {
int held_depth = 0;
}

SignalsHeld::SignalsHeld() {
  if (held_depth++ > 0) return;
  sigset_t set = stop_signal_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

SignalsHeld::~SignalsHeld() {
  if (--held_depth > 0) return;
  sigset_t set = stop_signal_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool run_guarded(void (*work)(void*), void* context, const void*& fault) {
  catch_bus_errors();
  sigjmp_buf jump;
  // The signal mask is not saved: SA_NODEFER leaves SIGBUS unblocked when
  // the handler jumps out of it.
  if (sigsetjmp(jump, 0) != 0) {
    guard_jump = nullptr;
    fault = guard_fault;
    return false;
  }
  guard_jump = &jump;
  work(context);
  guard_jump = nullptr;
  return true;
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void write_standard_error(const std::string& bytes) {
  detail::write_all(STDERR_FILENO, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void use_binary_mode(std::FILE*) {}

}  // namespace xormend::fs
