// Temporary files on Windows: always named; a read-only old file's
// attribute is given to the new one once it is closed.
#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "sys_windows.h"
#include "temp_file.h"

namespace xormend::fs {
namespace {

// The owner's write bit: a mode of 0444 has it clear and counts as read-only, 0644 does not.
constexpr unsigned owner_write = 0200;

}  // namespace

// A file is closed before its rename here, and nothing then tells it from
// a leftover: none is removed.
std::vector<std::string> remove_leftovers(const Place&, bool) { return {}; }

bool TempFile::create(const Place& target, const Carried* carried) {
  target_ = &target;
  int fd = open_named(target, [&](const std::string& name) {
    path_ = target.directory().path + name;
    return _open(path_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  });
  if (fd < 0) return false;
  exists_ = true;
  undo_.activate_removal(target.directory(), name_);
  output_.adopt(fd);
  read_only_ = carried && (carried->mode & owner_write) == 0;
  return true;
}

// A file on Windows is named from the start.
bool TempFile::give_name() { return true; }

bool TempFile::rename_over_target(const Place& target, const Place* backup, bool only_if_free) {
  bool closed = output_.close();
  if (closed && read_only_) SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_READONLY);
  std::string target_path = target.path();
  // Without MOVEFILE_REPLACE_EXISTING, a move to a name that is taken fails.
  if (only_if_free) return closed && MoveFileExA(path_.c_str(), target_path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  std::string backup_path = backup ? backup->path() : std::string();
  return closed && sys::with_writable(target_path, backup ? &backup_path : nullptr, [&] {
           return MoveFileExA(path_.c_str(), target_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
                  0;
         });
}

// A file is replaced by one move, which never keeps it.
void TempFile::release_replaced() {}
void TempFile::put_back(const Place&) {}

void TempFile::discard() {
  if (!exists_) return;
  output_.close();
  // After a successful replace the name is already empty, so nothing is deleted.
  if (!name_.empty()) {
    // A read-only file cannot be deleted, and a failed move may leave that attribute set.
    SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(path_.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) left_behind_ = name_;
  }
  undo_.deactivate();
  name_.clear();
  exists_ = false;
}

}  // namespace xormend::fs
