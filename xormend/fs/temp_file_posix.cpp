// Temporary files on POSIX systems: unnamed (O_TMPFILE) where the kernel
// can make them and name them later through /proc, named otherwise.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys.h"
#include "temp_file.h"

namespace xormend::fs {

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
#endif
  if (fd < 0) {
    fd = open_named(target, [&](const std::string& name) {
      return openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    });
  }
  if (fd < 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
    return false;
  }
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

}  // namespace

bool TempFile::rename_over_target(const Place& target, const Place* backup) {
  // A file not finished has no name yet: named here, it is flushed with its
  // name, as finish does (btrfs logs nothing of a file flushed while it has
  // no name). It is closed before the rename, so that an error that the
  // close reports still stops it.
  bool unnamed = name_.empty();
  if (!give_name() || (unnamed && !output_.flush()) || !output_.close()) return false;
  if (backup == nullptr) {
    int error = exchange_names(dir_fd_, name_, target);
    if (error == 0) {
      holds_replaced_ = true;
      return true;
    }
    if (!cannot_exchange(error)) return false;
  }
  return renameat(dir_fd_, name_.c_str(), target.directory().fd, target.base().c_str()) == 0;
}

// Held open while its name goes, the file replaced is freed when a child
// process closes it, which nobody waits for.
void TempFile::release_replaced() {
  if (!holds_replaced_) return;
  holds_replaced_ = false;
  int fd = openat(dir_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  ::close(dir_fd_);
  dir_fd_ = -1;
  exists_ = false;
}

}  // namespace xormend::fs
