// What a file carries besides its bytes, for the file that replaces it to
// keep: its permission bits (the set-ID bits among them), owner and group,
// and its extended attributes (its ACL among them). On Windows, whether it
// is read-only, in the owner's write bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace xormend::fs {

struct Carried {
  unsigned mode = 0644;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// What the file that a name leads to carries, where it can be read.
std::optional<Carried> carried_by_name(const char* name);

// What the file open at fd carries; and what is given to it, returning what
// could not be given, in words ("owner", "ACL" ...).
Carried carried_by(int fd);
std::vector<std::string> give_carried(int fd, const Carried& carried);

}  // namespace xormend::fs
