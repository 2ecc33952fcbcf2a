// What a file carries besides its bytes, read from the file that is to be
// replaced and given to the file that replaces it, as `cp -p` and GNU patch
// keep it: owner and group where the runner may give them, then every
// extended attribute that the runner may set (user.*, security.*, and
// trusted.* as root), then the permission bits, then the ACL.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "carried.h"

namespace xormend::fs {
namespace {

constexpr const char* access_acl = "system.posix_acl_access";

// The names in a list that listxattr filled: each ends with a zero byte.
std::vector<std::string> split_names(const std::vector<char>& list, std::size_t length) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < length;) {
    std::size_t end = at;
    while (end < length && list[end] != '\0') ++end;
    if (end > at) names.emplace_back(list.data() + at, end - at);
    at = end + 1;
  }
  return names;
}

// Calls fill(buffer, size) until the buffer is large enough: the size of
// what it filled, or -1. fill(nullptr, 0) tells the size needed, which can
// grow between two calls.
template <typename Fill>
ssize_t read_growing(std::vector<char>& buffer, Fill fill) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t needed = fill(nullptr, 0);
    if (needed <= 0) return needed;
    buffer.resize(static_cast<std::size_t>(needed));
    ssize_t got = fill(buffer.data(), buffer.size());
    if (got >= 0 || errno != ERANGE) return got;
  }
  return -1;
}

template <typename List, typename Get>
void read_attributes(Carried& carried, List list, Get get) {
  std::vector<char> names;
  ssize_t length = read_growing(names, list);
  if (length <= 0) return;
  for (const std::string& name : split_names(names, static_cast<std::size_t>(length))) {
    std::vector<char> value;
    ssize_t size = read_growing(value, [&](char* bytes, std::size_t count) { return get(name.c_str(), bytes, count); });
    if (size >= 0) carried.attributes.emplace_back(name, std::string(value.data(), static_cast<std::size_t>(size)));
  }
}

void take_status(Carried& carried, const struct stat& status) {
  carried.mode = status.st_mode & 07777;
  carried.owner = status.st_uid;
  carried.group = status.st_gid;
}

}  // namespace

Carried carried_by(int fd) {
  Carried carried;
  struct stat status;
  if (fstat(fd, &status) == 0) take_status(carried, status);
  read_attributes(
      carried, [&](char* list, std::size_t size) { return flistxattr(fd, list, size); },
      [&](const char* name, char* value, std::size_t size) { return fgetxattr(fd, name, value, size); });
  return carried;
}

std::optional<Carried> carried_by_name(const char* name) {
  Carried carried;
  struct stat status;
  if (stat(name, &status) != 0) return std::nullopt;
  take_status(carried, status);
  read_attributes(
      carried, [&](char* list, std::size_t size) { return listxattr(name, list, size); },
      [&](const char* attribute, char* value, std::size_t size) { return getxattr(name, attribute, value, size); });
  return carried;
}

namespace {

// Owner and group: both at once where the file's differ from the carried
// ones, and where that is refused (only root gives an owner) the group
// alone (a member of it may). Each that stays the runner's is noted, with
// the reason the first change was refused. True where both are the
// carried ones; error then, or else, holds that reason (0 for none).
bool give_owner_and_group(int fd, const struct stat& status, const Carried& carried, NotKept& not_kept, int& error) {
  bool owner_kept = status.st_uid == carried.owner;
  bool group_kept = status.st_gid == carried.group;
  error = 0;
  if (!owner_kept || !group_kept) {
    if (fchown(fd, carried.owner, carried.group) == 0) {
      owner_kept = group_kept = true;
    } else {
      error = errno;
      if (!group_kept && fchown(fd, static_cast<uid_t>(-1), carried.group) == 0) group_kept = true;
    }
  }
  if (!owner_kept) not_kept.add(Keep::owner, error);
  if (!group_kept) not_kept.add(Keep::group, error);
  return owner_kept && group_kept;
}

// Extended attributes that the new file got on its own (a default ACL of
// its directory) and the old file did not have are taken away; a removal
// that fails is not noted, as the attribute was never the old file's.
void drop_own_attributes(int fd, const Carried& carried) {
  std::vector<char> names;
  ssize_t length = read_growing(names, [&](char* list, std::size_t size) { return flistxattr(fd, list, size); });
  for (const std::string& name : split_names(names, length > 0 ? static_cast<std::size_t>(length) : 0)) {
    bool carried_too = false;
    for (const auto& attribute : carried.attributes) carried_too = carried_too || attribute.first == name;
    if (!carried_too) fremovexattr(fd, name.c_str());
  }
}

// Every carried attribute but the ACL (acl false), or the ACL alone (acl
// true); each one refused is noted with its reason. The attributes go
// while the file is still the runner's to write; the ACL after the
// permission bits, whose group bits it sets as its mask.
void give_attributes(int fd, const Carried& carried, bool acl, NotKept& not_kept) {
  for (const auto& [name, value] : carried.attributes) {
    if ((name == access_acl) != acl) continue;
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    if (acl) {
      not_kept.add(Keep::acl, errno);
    } else {
      not_kept.add(Keep::attribute, errno, name);
    }
  }
}

// The permission bits. The set-ID bits are kept only with the owner and
// group they go with (owner_and_group), as cp -p keeps them; dropped ones
// are noted with the reason the owner or group was refused.
void give_mode(int fd, unsigned mode, bool owner_and_group, int chown_error, NotKept& not_kept) {
  if (!owner_and_group) {
    if ((mode & (S_ISUID | S_ISGID)) != 0) not_kept.add(Keep::set_id_bits, chown_error);
    mode &= ~static_cast<unsigned>(S_ISUID | S_ISGID);
  }
  if (fchmod(fd, mode) != 0) not_kept.add(Keep::permissions, errno);
}

}  // namespace

NotKept give_carried(int fd, const Carried& carried) {
  NotKept not_kept;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    not_kept.add(Keep::everything, errno);
    return not_kept;
  }
  int chown_error = 0;
  bool owner_and_group = give_owner_and_group(fd, status, carried, not_kept, chown_error);
  drop_own_attributes(fd, carried);
  give_attributes(fd, carried, false, not_kept);
  give_mode(fd, carried.mode, owner_and_group, chown_error, not_kept);
  give_attributes(fd, carried, true, not_kept);
  return not_kept;
}

}  // namespace xormend::fs
