// Names on POSIX systems: directories held open, and every step on a name
// made relative to one, so that no link in the path can be swapped in
// between two steps.
#include "place.h"
#include "place_posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace xormend::fs {
namespace {

#ifdef O_PATH
constexpr int directory_path = O_PATH;
#else
constexpr int directory_path = O_RDONLY;
#endif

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

}  // namespace

Opened why_not_opened(int dir_fd, const char* name) {
  int error = errno;
  if (error == ENOENT) return Opened::missing;
  if ((error == ELOOP || error == ENOTDIR) && is_link_at(dir_fd, name)) return Opened::link;
  return Opened::failed;
}

// Places.

Place::Place(Place&& other) noexcept : dir_(std::move(other.dir_)), base_(std::move(other.base_)) {
  other.dir_.fd = -1;
}

Place& Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (dir_.fd >= 0) ::close(dir_.fd);
    dir_ = std::move(other.dir_);
    base_ = std::move(other.base_);
    other.dir_.fd = -1;
  }
  return *this;
}

Place::~Place() {
  if (dir_.fd >= 0) ::close(dir_.fd);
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
          follow_links ? (errno == ENOENT ? Opened::missing : Opened::failed) : why_not_opened(fd, part.c_str());
      int error = errno;  // the reason, for the caller's line
      ::close(fd);
      errno = error;
      return why;
    }
    ::close(fd);
    fd = next;
  }
  if (dir_.fd >= 0) ::close(dir_.fd);
  dir_.fd = fd;
  dir_.path = directory;
  return Opened::ok;
}

// Names.

LinkResult link_no_replace(const Place& from, const Place& to) {
  if (linkat(from.directory().fd, from.base().c_str(), to.directory().fd, to.base().c_str(), 0) == 0)
    return LinkResult::done;
  if (errno == EEXIST) return LinkResult::exists;
  if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == ENOTSUP) return LinkResult::unsupported;
  return LinkResult::failed;
}

LinkResult move_no_replace(const Place& from, const Place& to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(from.directory().fd, from.base().c_str(), to.directory().fd, to.base().c_str(), RENAME_NOREPLACE) ==
      0) {
    return LinkResult::done;
  }
  if (errno == EEXIST) return LinkResult::exists;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return LinkResult::failed;
#else
  (void)from;
  (void)to;
#endif
  return LinkResult::unsupported;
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
  if (fstatat(place.directory().fd, place.base().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // A free name: the temporary file's own name goes when it is renamed.
    return errno != ENOENT || directory_lets_go(place.directory().fd, geteuid());
  }
  if (S_ISREG(status.st_mode)) {
    int fd = openat(place.directory().fd, place.base().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    unsigned flags = inode_flags(fd);
    if (fd >= 0) ::close(fd);
    if (immutable_or_append_only(flags)) return false;
  }
  return directory_lets_go(place.directory().fd, status.st_uid);
}

// As the runner's own identity, not the real one: what the steps will be
// allowed to do. A file system mounted read-only says no too.
bool can_make_names_in(const Place& place) {
  return faccessat(place.directory().fd, ".", W_OK | X_OK, AT_EACCESS) == 0 || errno == ENOSYS;
}

bool can_take_back(const Place& to, const Place& from) {
  struct stat status;
  if (fstatat(from.directory().fd, from.base().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return true;
  return directory_lets_go(to.directory().fd, status.st_uid);
}

namespace {

// Which mount the directory open at dir_fd lies on: its mount's number
// where the system tells it, its device's otherwise.
std::optional<std::uint64_t> mount_of(int dir_fd, bool& by_mount) {
#ifdef STATX_MNT_ID
  struct statx status;
  if (statx(dir_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) == 0 && (status.stx_mask & STATX_MNT_ID) != 0) {
    by_mount = true;
    return status.stx_mnt_id;
  }
#endif
  by_mount = false;
  struct stat status_of_device;
  if (fstat(dir_fd, &status_of_device) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status_of_device.st_dev);
}

}  // namespace

bool same_mount(const Place& from, const Place& to) {
  bool from_by_mount = false, to_by_mount = false;
  std::optional<std::uint64_t> a = mount_of(from.directory().fd, from_by_mount);
  std::optional<std::uint64_t> b = mount_of(to.directory().fd, to_by_mount);
  return !a || !b || from_by_mount != to_by_mount || *a == *b;
}

namespace {

bool has_resource_capability() {
#ifdef __linux__
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
#else
  return geteuid() == 0;
#endif
}

}  // namespace

std::optional<Room> room_in(const Place& place) {
  struct statvfs status;
  if (fstatvfs(place.directory().fd, &status) != 0 || status.f_frsize == 0) return std::nullopt;
  Room room;
  auto blocks = has_resource_capability() ? status.f_bfree : status.f_bavail;
  room.free = static_cast<std::int64_t>(blocks) * static_cast<std::int64_t>(status.f_frsize);
  if (status.f_bsize > 0 && status.f_bsize <= (1u << 20)) room.block_size = static_cast<std::uint32_t>(status.f_bsize);
#ifdef __linux__
  struct statfs kind;
  constexpr long xfs_magic = 0x58465342, btrfs_magic = 0x9123683E;
  room.may_share = fstatfs(place.directory().fd, &kind) != 0 || kind.f_type == xfs_magic || kind.f_type == btrfs_magic;
#else
  room.may_share = true;
#endif
  return room;
}

bool rename_over(const Place& from, const Place& to) {
  return renameat(from.directory().fd, from.base().c_str(), to.directory().fd, to.base().c_str()) == 0;
}

bool names_file(const Place& place, const FileId& id) {
  struct stat status;
  return fstatat(place.directory().fd, place.base().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         id_from(status) == id;
}

bool second_name_of(const Place& place, const Place& other, const FileId& id) {
  struct stat named, other_named, directory, other_directory;
  if (fstatat(place.directory().fd, place.base().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(other.directory().fd, other.base().c_str(), &other_named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode) || id_from(named) != id || id_from(other_named) != id || named.st_nlink < 2 ||
      fstat(place.directory().fd, &directory) != 0 || fstat(other.directory().fd, &other_directory) != 0) {
    return false;
  }
  if (directory.st_dev != other_directory.st_dev || directory.st_ino != other_directory.st_ino) return true;
  // In one directory: names that differ only in case may be one entry in a
  // directory that folds case, which no name can be trusted to tell.
  int fd = openat(place.directory().fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  unsigned flags = inode_flags(fd);
  if (fd >= 0) ::close(fd);
#ifdef FS_CASEFOLD_FL
  if ((flags & FS_CASEFOLD_FL) != 0) return false;
#else
  (void)flags;
#endif
  return strcasecmp(place.base().c_str(), other.base().c_str()) != 0;
}

bool name_taken(const Place& place) {
  struct stat status;
  return fstatat(place.directory().fd, place.base().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_link(const Place& place) { return is_link_at(place.directory().fd, place.base().c_str()); }

bool remove_name(const Place& place, const Place*) {
  return unlinkat(place.directory().fd, place.base().c_str(), 0) == 0;
}

// A directory held by path alone cannot be flushed (EBADF), nor can some
// file systems' directories (EINVAL): there the names are as durable as the
// file system makes them. Any other error is the disk's.
bool flush_directory(const Place& place) {
  if (fsync(place.directory().fd) == 0) return true;
  return errno == EBADF || errno == EINVAL || errno == EROFS;
}

bool one_ordered_directory(const Place& a, const Place& b) {
#ifdef __linux__
  constexpr unsigned long xfs_magic = 0x58465342, btrfs_magic = 0x9123683e;
  struct stat a_status, b_status;
  struct statfs file_system;
  if (fstat(a.directory().fd, &a_status) != 0 || fstat(b.directory().fd, &b_status) != 0 ||
      id_from(a_status) != id_from(b_status) || fstatfs(a.directory().fd, &file_system) != 0) {
    return false;
  }
  auto type = static_cast<unsigned long>(file_system.f_type);
  return type == xfs_magic || type == btrfs_magic;
#else
  (void)a;
  (void)b;
  return false;
#endif
}

NameInfo describe(const char* name) {
  struct stat status;
  if (stat(name, &status) != 0) {
    bool dangling = errno == ENOENT && lstat(name, &status) == 0 && S_ISLNK(status.st_mode);
    return {dangling ? Kind::dangling_link : Kind::missing, {}, 0};
  }
  return {S_ISREG(status.st_mode) ? Kind::regular : Kind::other, id_from(status), status.st_mode & 0777u};
}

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

}  // namespace xormend::fs
