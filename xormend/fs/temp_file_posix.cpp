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

bool TempFile::rename_over_target(const Place& target, const Place*) {
  // A file not finished has no name yet: named here, it is flushed with its
  // name, as finish does (btrfs logs nothing of a file flushed while it has
  // no name). It is closed before the rename, so that an error that the
  // close reports still stops it.
  bool unnamed = name_.empty();
  return give_name() && (!unnamed || output_.flush()) && output_.close() &&
         renameat(dir_fd_, name_.c_str(), target.directory().fd, target.base().c_str()) == 0;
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
