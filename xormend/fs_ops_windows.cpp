// The file layer on Windows. Windows has no permission bits: a file is
// read-only or not, and the read-only attribute is what passes from the old
// file to the new one.
#include "fs_ops.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace xormend::fs {

namespace {

constexpr unsigned owner_write = 0200;

bool is_exists_error(DWORD error) {
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

// The volume and index that tell one file from another, whatever the name.
bool file_identity(const char* name, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  return known;
}

// Names that differ in case only, or one a hard link of the other: moving
// one onto the other would succeed on Windows without moving anything.
bool is_same_file(const char* from, const char* to) {
  BY_HANDLE_FILE_INFORMATION a, b;
  return file_identity(from, a) && file_identity(to, b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

MoveResult move_by_link(const char* from, const char* to) {
  if (is_same_file(from, to)) return MoveResult::target_exists;
  if (!CreateHardLinkA(to, from, nullptr)) {
    return is_exists_error(GetLastError()) ? MoveResult::target_exists : MoveResult::failed;
  }
  if (!DeleteFileA(from)) {
    DeleteFileA(to);  // leave the names as they were
    return MoveResult::failed;
  }
  return MoveResult::moved;
}

// Without MOVEFILE_REPLACE_EXISTING the move itself fails when the new name
// exists; nothing is tested first but that both names are one file.
MoveResult move_no_replace(const char* from, const char* to) {
  if (is_same_file(from, to)) return MoveResult::target_exists;
  if (MoveFileExA(from, to, 0)) return MoveResult::moved;
  return is_exists_error(GetLastError()) ? MoveResult::target_exists : MoveResult::failed;
}

// _O_EXCL is CREATE_NEW: it fails on any existing name, a link included. A
// file created without _S_IWRITE is still written through this descriptor
// and is read-only once closed.
std::FILE* create_exclusive(const char* name, unsigned permissions) {
  int mode = _S_IREAD | ((permissions & owner_write) != 0 ? _S_IWRITE : 0);
  int fd = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, mode);
  if (fd < 0) return nullptr;
  std::FILE* stream = _fdopen(fd, "wb");
  if (stream == nullptr) _close(fd);
  return stream;
}

bool permission_bits(std::FILE* stream, unsigned& permissions) {
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (!GetFileInformationByHandle(handle, &info)) return false;
  permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
  return true;
}

bool tell_position(std::FILE* stream, std::int64_t& position) {
  __int64 at = _ftelli64(stream);
  if (at < 0) return false;
  position = at;
  return true;
}

bool seek_position(std::FILE* stream, std::int64_t position) {
  return _fseeki64(stream, position, SEEK_SET) == 0;
}

void use_binary_mode(std::FILE* stream) {
  _setmode(_fileno(stream), _O_BINARY);
}

}  // namespace xormend::fs
