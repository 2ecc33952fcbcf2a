// The system calls of the file layer on Windows. Files are the C runtime's
// descriptors in binary mode. Room is not reserved ahead, nothing is
// written back early, and no blocks are shared.
#include "sys.h"
#include "sys_windows.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <winioctl.h>

namespace xormend::fs::sys {
namespace {

// Many calls take a 32-bit count.
constexpr std::size_t max_call = std::size_t{1} << 30;

}  // namespace

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The volume and index that tell one file from another, whatever the name.
std::optional<FileId> identity_of_handle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool write_all(int fd, const unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    int n = _write(fd, bytes, static_cast<unsigned>(std::min(count, max_call)));
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all_at(int fd, const unsigned char* bytes, std::size_t count, std::int64_t offset) {
  return _lseeki64(fd, offset, SEEK_SET) == offset && write_all(fd, bytes, count);
}

bool write_two_at(int fd, const unsigned char* first, std::size_t first_count, const unsigned char* bytes,
                  std::size_t count, std::int64_t offset) {
  return write_all_at(fd, first, first_count, offset) && write_all(fd, bytes, count);
}

// A read at an offset of its own, so that several threads can read one
// file at once.
std::int64_t read_at(int fd, unsigned char* bytes, std::size_t count, std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD nread = 0;
  if (ReadFile(handle_of(fd), bytes, static_cast<DWORD>(std::min(count, max_call)), &nread, &at)) return nread;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

bool set_size(int fd, std::int64_t size) { return _chsize_s(fd, size) == 0; }

// Room is not reserved ahead on Windows; holes are made only where zeros
// are skipped.
bool reserve_range(int, std::int64_t, std::int64_t) { return true; }
bool punch_hole(int, std::int64_t, std::int64_t) { return true; }
bool kept_in_memory(int) { return false; }

// The file system's allocated ranges, asked for a few at a time.
// The first range that the file holds from offset on.
Region region_at(int fd, std::int64_t offset, std::int64_t end) {
  Region region{end, false};
  FILE_ALLOCATED_RANGE_BUFFER ask{}, found{};
  ask.FileOffset.QuadPart = offset;
  ask.Length.QuadPart = end - offset;
  DWORD returned = 0;
  bool told = DeviceIoControl(handle_of(fd), FSCTL_QUERY_ALLOCATED_RANGES, &ask, sizeof ask, &found, sizeof found,
                              &returned, nullptr) != 0 ||
              GetLastError() == ERROR_MORE_DATA;
  if (!told) return region;  // all of it data
  if (returned < sizeof found) {
    region.hole = true;  // a hole to the end, or past it
  } else if (found.FileOffset.QuadPart > offset) {
    region = {std::min(end, found.FileOffset.QuadPart), true};
  } else {
    region.end = std::min(end, found.FileOffset.QuadPart + found.Length.QuadPart);
  }
  return region;
}

std::int64_t size_of(int fd) {
  struct _stati64 status;
  return _fstati64(fd, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
}

std::uint32_t block_size_of(int) { return 0; }

// Files on Windows share no blocks here.
bool share_range(int, int, std::int64_t, std::int64_t) { return false; }

// Where the file system cannot make sparse files (FAT), the skipped runs are
// still zeros: the system fills them in when the file is extended.
std::uint32_t allow_holes(int fd) {
  DWORD returned = 0;
  DeviceIoControl(handle_of(fd), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  return 0;
}

bool start_write_back(int, std::int64_t, std::int64_t) { return true; }
bool wait_written_back(int, std::int64_t, std::int64_t) { return true; }

bool flush(int fd) { return FlushFileBuffers(handle_of(fd)) != 0; }

bool flush_data(int fd) { return flush(fd); }

bool close_file(int fd) { return _close(fd) == 0; }

void close_in_background(int fd) { _close(fd); }

int open_for_writing(const char* name) {
  return _open(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int open_for_reading(const char* name) { return _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

std::int64_t read_on(int fd, unsigned char* bytes, std::size_t count) {
  return _read(fd, bytes, static_cast<unsigned>(std::min(count, max_call)));
}

// A pipe's read waits as long as it must.
bool wait_readable(int, int) { return true; }

bool is_stream(int fd) { return GetFileType(handle_of(fd)) == FILE_TYPE_PIPE; }

bool is_regular(int fd) { return GetFileType(handle_of(fd)) == FILE_TYPE_DISK; }

bool is_terminal(int fd) {
  DWORD mode;
  return _isatty(fd) && GetConsoleMode(handle_of(fd), &mode);
}

// A pipe's buffer is its maker's to choose.
void widen_pipe(int, int) {}

int duplicate(int fd) { return _dup(fd); }

// Windows' named pipes are not asked for by name here.
bool names_fifo(const char*) { return false; }

std::int64_t position(int fd) { return _telli64(fd); }

std::optional<FileId> id_of(int fd) { return identity_of_handle(handle_of(fd)); }

}  // namespace xormend::fs::sys

namespace xormend::fs {

// A console, not any character device (NUL is one too).
bool standard_error_is_terminal() {
  DWORD mode;
  return _isatty(2) && GetConsoleMode(sys::handle_of(2), &mode);
}

void write_standard_error(const std::string& bytes) {
  sys::write_all(2, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void use_binary_mode(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

// The runtime buffers a stream asked for line buffering as a full one:
// each call writes at once instead.
void write_each_line(std::FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

// The system's errors that a change of names meets, in the runtime's terms.
int last_error() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return 0;
  }
}

}  // namespace xormend::fs
