// The file layer on POSIX systems.
#include "fs_ops.h"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xormend::fs {

MoveResult move_by_link(const char* from, const char* to) {
  // link never replaces an existing name, so the test and the creation are one step; EEXIST also
  // covers both names denoting one file.
  if (link(from, to) != 0) return errno == EEXIST ? MoveResult::target_exists : MoveResult::failed;
  if (unlink(from) != 0) {
    unlink(to);  // leave the names as they were
    return MoveResult::failed;
  }
  return MoveResult::moved;
}

MoveResult move_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return MoveResult::moved;
  if (errno == EEXIST) return MoveResult::target_exists;
  // These errors mean that the kernel or file system lacks the no-replace rename, so the link
  // fallback gets its turn; any other error is final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return MoveResult::failed;
#endif
  return move_by_link(from, to);
}

std::FILE* create_exclusive(const char* name, unsigned permissions) {
  // Only the owner gets access until fchmod sets the requested bits, which, unlike open's mode,
  // the umask does not cut.
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  std::FILE* stream = nullptr;
  if (fchmod(fd, permissions & 0777) == 0) stream = fdopen(fd, "wb");
  // Once fdopen succeeds the stream owns the descriptor, so it is closed here only on failure.
  if (stream == nullptr) close(fd);
  return stream;
}

bool permission_bits(std::FILE* stream, unsigned& permissions) {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0) return false;
  // The mask drops the file type and the set-id and sticky bits: 0104755 gives 0755.
  permissions = status.st_mode & 0777;
  return true;
}

bool tell_position(std::FILE* stream, std::int64_t& position) {
  off_t at = ftello(stream);
  // A stream that cannot seek, such as a pipe, ends here with position untouched.
  if (at < 0) return false;
  position = at;
  return true;
}

bool seek_position(std::FILE* stream, std::int64_t position) {
  return fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
}

void use_binary_mode(std::FILE*) {}

}  // namespace xormend::fs
