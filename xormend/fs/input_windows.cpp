// Inputs on Windows: read a block at a time, or by position on the pass's
// threads, not mapped; nothing watches for writers.
#include "input_file.h"
#include "sys.h"
#include "sys_windows.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <winioctl.h>

namespace xormend::fs {

using sys::attributes_of;
using sys::exists;
using sys::handle_of;

InputFile::~InputFile() { close(); }

void InputFile::close() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

Opened InputFile::open(const char* name) {
  close();
  DWORD attributes = GetFileAttributesA(name);
  if (exists(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Opened::not_regular;
  fd_ = _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd_ < 0) return errno == ENOENT ? Opened::missing : Opened::failed;
  return finish_open();
}

Opened InputFile::open_at(const Place& place) {
  DWORD attributes = attributes_of(place.path());
  if (exists(attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Opened::link;
  return open(place.path().c_str());
}

Opened InputFile::finish_open() {
  struct _stati64 status;
  if (_fstati64(fd_, &status) != 0) {
    close();
    return Opened::failed;
  }
  if ((status.st_mode & _S_IFMT) != _S_IFREG) {
    close();
    return Opened::not_regular;
  }
  std::optional<FileId> id = sys::identity_of_handle(handle_of(fd_));
  if (!id) {
    close();
    return Opened::not_regular;  // a device the runtime takes for a file
  }
  size_ = status.st_size;
  id_ = *id;
  BY_HANDLE_FILE_INFORMATION info;
  bool read_only =
      GetFileInformationByHandle(handle_of(fd_), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  permissions_ = read_only ? 0444 : 0644;
  return Opened::ok;
}

Carried InputFile::carried() const {
  Carried carried;
  carried.mode = permissions_;
  return carried;
}

InputFile::Writers InputFile::watch_writers() { return Writers::not_told; }
InputFile::Writers InputFile::look_for_writers() { return Writers::not_told; }

bool InputFile::unchanged() const {
  struct _stati64 status;
  return _fstati64(fd_, &status) == 0 && status.st_size == size_;
}

// Nothing is mapped: an input is read into a buffer, or by position on the
// pass's threads, whose reads of one handle wait for each other.
const std::size_t MappedWindows::kept = 0;
const bool MappedWindows::parallel_reads = false;
MappedWindows::MappedWindows(int fd, std::int64_t, std::int64_t end) : fd_(fd), end_(end) {}
MappedWindows::~MappedWindows() = default;
Bytes MappedWindows::at(std::int64_t, std::size_t) { return {}; }
bool MappedWindows::holds(const void*) const { return false; }
PagesToGiveBack MappedWindows::left() { return {}; }

struct RegionAhead::Asked {};
RegionAhead::~RegionAhead() = default;
void RegionAhead::start(int, std::int64_t, std::int64_t) {}
bool RegionAhead::take(std::int64_t, std::int64_t&, bool&) { return false; }
std::int64_t MappedWindows::position_of(const unsigned char*) const { return -1; }

bool run_guarded(void (*work)(void*), void* context, const void*&) {
  work(context);
  return true;
}

}  // namespace xormend::fs
