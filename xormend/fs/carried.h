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

// One thing a file could not be given of what it was to carry; the words
// for it are the messages' (messages.cpp).
enum class Keep {
  everything,  // not even the file's own status could be read
  owner,
  group,
  attribute,  // an extended attribute, by its name
  set_id_bits,
  permissions,
  acl,
};

// What a file could not be given, in the order it was found, and the
// system's reason for the first of them (an errno value; 0 where none is
// known).
struct NotKept {
  struct Item {
    Keep what;
    std::string attribute;  // the attribute's name, for Keep::attribute
  };
  std::vector<Item> items;
  int error = 0;
  bool empty() const { return items.empty(); }
  void add(Keep what, int reason, std::string attribute = {}) {
    if (items.empty()) error = reason;
    items.push_back({what, std::move(attribute)});
  }
};

// What the file open at fd carries; and what is given to it, returning what
// could not be given.
Carried carried_by(int fd);
NotKept give_carried(int fd, const Carried& carried);

}  // namespace xormend::fs
