// Names on Windows: the system's (UTF-8 through the program's manifest),
// with a read-only file made writable for the while where a step needs it.
#include "place.h"
#include "sys_windows.h"

#include <sys/stat.h>

namespace xormend::fs {

using sys::attributes_of;
using sys::exists;
using sys::is_read_only;
using sys::with_writable;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_exists_error(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

std::optional<FileId> identity_of(const std::string& path, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileId> id = sys::identity_of_handle(handle);
  CloseHandle(handle);
  return id;
}

}  // namespace

// Places.

Place::Place(Place&& other) noexcept : dir_(std::move(other.dir_)), base_(std::move(other.base_)) {}

Place& Place::operator=(Place&& other) noexcept {
  dir_ = std::move(other.dir_);
  base_ = std::move(other.base_);
  return *this;
}

Place::~Place() = default;

Opened Place::open(const char* name, bool follow_links) {
  const char* last = nullptr;
  for (const char* c = name; *c != '\0'; ++c) {
    if (is_separator(*c)) last = c;
  }
  std::string directory = last ? std::string(name, static_cast<std::size_t>(last - name + 1)) : std::string();
  base_ = last ? last + 1 : name;
  // Each part of the directory, from the first on.
  for (std::size_t at = 0; at < directory.size(); ++at) {
    if (!is_separator(directory[at]) || at == 0) continue;
    std::string part = directory.substr(0, at);
    if (part.back() == ':' || part.back() == '.' || is_separator(part.back())) continue;
    DWORD attributes = attributes_of(part);
    if (!exists(attributes)) return Opened::missing;
    if (!follow_links && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Opened::link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Opened::failed;
  }
  dir_.path = directory;
  return Opened::ok;
}

// Names.

LinkResult link_no_replace(const Place& from, const Place& to) {
  if (CreateHardLinkA(to.path().c_str(), from.path().c_str(), nullptr)) return LinkResult::done;
  DWORD error = GetLastError();
  if (is_exists_error(error)) return LinkResult::exists;
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return LinkResult::unsupported;
  return LinkResult::failed;
}

// Without MOVEFILE_REPLACE_EXISTING the move itself fails when the new name
// exists; but names that differ in case only are one file, and moving it
// onto itself would succeed without moving anything.
LinkResult move_no_replace(const Place& from, const Place& to) {
  std::optional<FileId> a = identity_of(from.path(), false), b = identity_of(to.path(), false);
  if (a && b && *a == *b) return LinkResult::exists;
  if (MoveFileExA(from.path().c_str(), to.path().c_str(), 0)) return LinkResult::done;
  return is_exists_error(GetLastError()) ? LinkResult::exists : LinkResult::failed;
}

// The old file must let itself be deleted, as a replace does: another
// program that holds it open without sharing delete access (an editor, a
// running program) makes the replace fail, and a hard link made meanwhile
// could not be removed either.
bool can_replace(const Place& place, bool reading_it) {
  if (reading_it) return true;
  HANDLE handle =
      CreateFileA(place.path().c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_SHARING_VIOLATION;
  CloseHandle(handle);
  return true;
}

// A name of the old file can be removed wherever the old file can be
// replaced.
bool can_take_back(const Place&, const Place&) { return true; }

// Folders' permissions are the step's own to find out.
bool can_make_names_in(const Place&) { return true; }

// Volumes are the move's own to find out.
bool same_mount(const Place&, const Place&) { return true; }

// The free room is the writes' to find out.
std::optional<Room> room_in(const Place&) { return std::nullopt; }

bool names_file(const Place& place, const FileId& id) {
  std::optional<FileId> named = identity_of(place.path(), false);
  return named && *named == id;
}

// Windows spells a name in many ways (case, short names, separators): the
// system's own spelling of each, through the name opened, tells whether
// they are one entry.
bool second_name_of(const Place& place, const Place& other, const FileId& id) {
  auto final_name = [&](const std::string& path, DWORD& links) -> std::optional<std::string> {
    HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> name;
    BY_HANDLE_FILE_INFORMATION info;
    char text[4096];
    DWORD length = GetFinalPathNameByHandleA(handle, text, sizeof text, FILE_NAME_NORMALIZED);
    if (GetFileInformationByHandle(handle, &info) && sys::identity_of_handle(handle) == id && length > 0 &&
        length < sizeof text) {
      links = info.nNumberOfLinks;
      name = std::string(text, length);
    }
    CloseHandle(handle);
    return name;
  };
  DWORD links = 0, other_links = 0;
  std::optional<std::string> a = final_name(place.path(), links), b = final_name(other.path(), other_links);
  return a && b && links >= 2 && lstrcmpiA(a->c_str(), b->c_str()) != 0;
}

bool name_taken(const Place& place) { return exists(attributes_of(place.path())); }

bool is_link(const Place& place) {
  DWORD attributes = attributes_of(place.path());
  return exists(attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool remove_name(const Place& place, const Place* other) {
  std::string path = place.path();
  std::string other_path = other ? other->path() : std::string();
  return with_writable(path, other ? &other_path : nullptr, [&] { return DeleteFileA(path.c_str()) != 0; });
}

// The moves are written through; there is nothing more to flush.
bool rename_over(const Place& from, const Place& to) {
  return MoveFileExA(from.path().c_str(), to.path().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool flush_directory(const Place&) { return true; }

bool one_ordered_directory(const Place&, const Place&) { return false; }

NameInfo describe(const char* name) {
  struct _stati64 status;
  if (_stati64(name, &status) != 0) return {};
  std::optional<FileId> id = identity_of(name, true);
  if ((status.st_mode & _S_IFMT) != _S_IFREG || !id) return {Kind::other, id.value_or(FileId{}), 0};
  return {Kind::regular, *id, is_read_only(GetFileAttributesA(name)) ? 0444u : 0644u};
}

std::optional<std::string> resolved_name(const char*) { return std::nullopt; }

std::optional<std::string> dangling_link_target(const char*) { return std::nullopt; }

}  // namespace xormend::fs
