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

NotKept give_carried(int fd, const Carried& carried) {
  NotKept not_kept;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    not_kept.add("the owner, the group, the permissions and the attributes", errno);
    return not_kept;
  }
  // The owner is given only by root; the group also by a member of it.
  bool owner_kept = status.st_uid == carried.owner;
  bool group_kept = status.st_gid == carried.group;
  int chown_error = 0;  // why the owner could not be given
  if (!owner_kept || !group_kept) {
    if (fchown(fd, carried.owner, carried.group) == 0) {
      owner_kept = group_kept = true;
    } else {
      chown_error = errno;
      if (!group_kept && fchown(fd, static_cast<uid_t>(-1), carried.group) == 0) group_kept = true;
    }
  }
  if (!owner_kept) not_kept.add("the owner", chown_error);
  if (!group_kept) not_kept.add("the group", chown_error);

  // Names that the new file got on its own (a default ACL of its directory)
  // and the old file did not have are taken away.
  std::vector<char> names;
  ssize_t length = read_growing(names, [&](char* list, std::size_t size) { return flistxattr(fd, list, size); });
  for (const std::string& name : split_names(names, length > 0 ? static_cast<std::size_t>(length) : 0)) {
    bool carried_too = false;
    for (const auto& attribute : carried.attributes) carried_too = carried_too || attribute.first == name;
    if (!carried_too) fremovexattr(fd, name.c_str());
  }
  // Attributes while the file is still the runner's to write; the ACL after
  // the permission bits, whose group bits it sets as its mask.
  auto give = [&](const std::pair<std::string, std::string>& attribute) {
    if (fsetxattr(fd, attribute.first.c_str(), attribute.second.data(), attribute.second.size(), 0) != 0) {
      not_kept.add(attribute.first == access_acl ? "the ACL" : "the attribute " + attribute.first, errno);
    }
  };
  for (const auto& attribute : carried.attributes) {
    if (attribute.first != access_acl) give(attribute);
  }
  // Set-ID bits are kept only with the owner and group they go with.
  unsigned mode = carried.mode;
  if (!owner_kept || !group_kept) {
    if ((mode & (S_ISUID | S_ISGID)) != 0) not_kept.add("the set-ID bits", chown_error);
    mode &= ~static_cast<unsigned>(S_ISUID | S_ISGID);
  }
  if (fchmod(fd, mode) != 0) not_kept.add("the permissions", errno);
  for (const auto& attribute : carried.attributes) {
    if (attribute.first == access_acl) give(attribute);
  }
  return not_kept;
}

}  // namespace xormend::fs
