// Temporary files on POSIX systems: unnamed (O_TMPFILE) where the kernel
// can make them and name them later through /proc, named otherwise; each
// locked (flock) from the moment it exists, so that a later run tells a
// file of a live run from one that a run killed at once left.
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys.h"
#include "temp_file.h"

namespace xormend::fs {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether name in dir still names the file open at fd.
bool still_named(int dir_fd, const std::string& name, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(held, named);
}

// Locks the file just made at fd, under name (none for an unnamed file):
// false where another run holds it already, or has removed its name (a
// later run, removing leftovers, that opened it in the moment between its
// making and its lock). Where the file system locks nothing, the file goes
// unlocked, and no later run will remove it.
bool lock_made(int dir_fd, const std::string& name, int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK && errno != EAGAIN;
  return name.empty() || still_named(dir_fd, name, fd);
}

// The file that name holds, opened and locked where this runner can: the
// descriptor, or -1.
int open_locked(int dir_fd, const std::string& name) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

std::vector<std::string> remove_leftovers(const Place& target, bool look_only) {
  std::vector<std::string> found;
  int dir_fd = target.directory().fd;
  int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return found;
  DIR* dir = fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return found;
  }
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!is_temporary_name(name, target.base())) continue;
    // Locked, it is no live run's; one regular file of one name, still
    // under the name it was found by, it is what a run left.
    int fd = open_locked(dir_fd, name);
    if (fd < 0) continue;
    struct stat held;
    bool left = fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 && still_named(dir_fd, name, fd);
    if (left && (look_only || unlinkat(dir_fd, name.c_str(), 0) == 0)) found.push_back(name);
    ::close(fd);
  }
  closedir(dir);
  return found;
}

bool TempFile::create(const Place& target, const Carried* carried) {
  target_ = &target;
  dir_fd_ = fcntl(target.directory().fd, F_DUPFD_CLOEXEC, 0);
  if (dir_fd_ < 0) return false;
  mode_t mode = carried ? S_IRUSR | S_IWUSR : 0666;
  int fd = -1;
#ifdef O_TMPFILE
  // Unnamed: a run that dies leaves nothing of it. It is named at the end
  // through /proc, so it is used only where that is there.
  if (access("/proc/self/fd", X_OK) == 0) fd = openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) flock(fd, LOCK_EX | LOCK_NB);  // nobody else can reach it
#endif
  if (fd < 0) {
    // A name that another run took, or whose file another run found
    // unlocked in the moment before its lock, is passed over.
    fd = open_named(target, [&](const std::string& name) {
      int made = openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (made >= 0 && !lock_made(dir_fd_, name, made)) {
        ::close(made);
        errno = EEXIST;
        return -1;
      }
      return made;
    });
  }
  if (fd < 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
    return false;
  }
  // The lock stays while the descriptor written is closed before the
  // rename, held by a second one.
  lock_fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  exists_ = true;
  undo_.activate_removal(Directory{dir_fd_, {}}, name_);
  output_.adopt(fd);
  if (carried) carried_ = *carried;
  not_kept_ = {};
  return true;
}

bool TempFile::give_name() {
  if (!name_.empty()) return true;
  std::string fd_path = "/proc/self/fd/" + std::to_string(output_.descriptor());
  bool named = open_named(*target_, [&](const std::string& name) {
                 return linkat(AT_FDCWD, fd_path.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW);
               }) == 0;
  if (named) undo_.activate_removal(Directory{dir_fd_, {}}, name_);
  return named;
}

namespace {

// Exchanges the names from and to: 0, or the error (EINVAL, ENOSYS and the
// like where the system or the file system cannot, ENOENT where to is free).
int exchange_names(int from_dir, const std::string& from, const Place& to) {
#ifdef RENAME_EXCHANGE
  return renameat2(from_dir, from.c_str(), to.directory().fd, to.base().c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
  (void)from_dir;
  (void)from;
  (void)to;
  return ENOSYS;
#endif
}

bool cannot_exchange(int error) {
  return error == ENOENT || error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Renames from to the name to, which must be free: 0, or the error
// (EEXIST where a file took it).
int rename_to_free_name(int from_dir, const std::string& from, const Place& to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(from_dir, from.c_str(), to.directory().fd, to.base().c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
#endif
  // No such rename here: looked at, then renamed.
  struct stat status;
  if (fstatat(to.directory().fd, to.base().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(from_dir, from.c_str(), to.directory().fd, to.base().c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool TempFile::rename_over_target(const Place& target, const Place* backup, bool only_if_free) {
  // A file not finished has no name yet: named here, it is flushed with its
  // name, as finish does (btrfs logs nothing of a file flushed while it has
  // no name). It is closed before the rename, so that an error that the
  // close reports still stops it.
  bool unnamed = name_.empty();
  if (!give_name() || (unnamed && !output_.flush()) || !output_.close()) return false;
  if (only_if_free) {
    int error = rename_to_free_name(dir_fd_, name_, target);
    errno = error;
    return error == 0;
  }
  if (backup == nullptr) {
    // The file replaced, kept under the temporary name by the exchange, is
    // locked from before it has that name: no later run removes it while
    // this one may still put it back.
    int replaced = open_locked(target.directory().fd, target.base());
    int error = exchange_names(dir_fd_, name_, target);
    if (error == 0) {
      holds_replaced_ = true;
      if (lock_fd_ >= 0) ::close(lock_fd_);
      lock_fd_ = replaced;
      return true;
    }
    if (replaced >= 0) ::close(replaced);
    if (!cannot_exchange(error)) return false;
  }
  return renameat(dir_fd_, name_.c_str(), target.directory().fd, target.base().c_str()) == 0;
}

// Held open while its name goes, the file replaced is freed when a child
// process closes it, which nobody waits for.
void TempFile::release_replaced() {
  if (!holds_replaced_) return;
  holds_replaced_ = false;
  int fd = lock_fd_;
  lock_fd_ = -1;
  if (fd < 0) fd = openat(dir_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  discard();
  if (fd >= 0) sys::close_in_background(fd);
}

void TempFile::put_back(const Place& target) {
  if (!holds_replaced_) return;
  holds_replaced_ = false;
  if (exchange_names(dir_fd_, name_, target) != 0) {
    left_behind_ = name_;
    undo_.deactivate();
    name_.clear();
  }
  discard();
}

void TempFile::discard() {
  if (!exists_) return;
  if (!name_.empty() && unlinkat(dir_fd_, name_.c_str(), 0) != 0 && errno != ENOENT) left_behind_ = name_;
  undo_.deactivate();
  name_.clear();
  output_.close();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  ::close(dir_fd_);
  dir_fd_ = -1;
  exists_ = false;
}

}  // namespace xormend::fs
