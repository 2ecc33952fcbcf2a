// What the Windows rooms of the file layer share: the system's handle of a
// descriptor, the identity of the file that a handle is open on, and a
// file's attributes.
#pragma once

#include <optional>
#include <string>

#include <windows.h>

#include "fs_types.h"

namespace xormend::fs::sys {

HANDLE handle_of(int fd);
std::optional<FileId> identity_of_handle(HANDLE handle);

inline DWORD attributes_of(const std::string& path) { return GetFileAttributesA(path.c_str()); }
inline bool exists(DWORD attributes) { return attributes != INVALID_FILE_ATTRIBUTES; }
inline bool is_read_only(DWORD attributes) { return exists(attributes) && (attributes & FILE_ATTRIBUTE_READONLY) != 0; }

// Runs change on a name whose file may be read-only, making it writable
// for the while; then the attribute is put back, on the file's other name
// where the change took this name from it.
template <typename Change>
bool with_writable(const std::string& path, const std::string* other, Change change) {
  if (change()) return true;
  DWORD attributes = attributes_of(path);
  if (!is_read_only(attributes) || !SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return false;
  }
  bool changed = change();
  if (!changed) {
    SetFileAttributesA(path.c_str(), attributes);
  } else if (other != nullptr) {
    SetFileAttributesA(other->c_str(), attributes);
  }
  return changed;
}

}  // namespace xormend::fs::sys
