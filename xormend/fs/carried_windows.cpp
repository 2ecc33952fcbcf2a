// What a file carries on Windows. There are no permission bits: a file is
// read-only or not, and that attribute, in the owner's write bit, is what
// passes from the old file to the new one (given when the temporary file
// is closed, temp_file_windows.cpp). Owner, group and attributes stay the
// system's.
#include "carried.h"
#include "place.h"

namespace xormend::fs {

std::optional<Carried> carried_by_name(const char* name) {
  NameInfo info = describe(name);
  if (info.kind != Kind::regular) return std::nullopt;
  Carried carried;
  carried.mode = info.permissions;
  return carried;
}

NotKept give_carried(int, const Carried&) { return {}; }

}  // namespace xormend::fs
