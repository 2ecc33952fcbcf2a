// Inputs on Windows: read a block at a time, or by position on the pass's
// threads, not mapped; their holes found with FSCTL_QUERY_ALLOCATED_RANGES;
// nothing watches for writers.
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

namespace {

// Stand-ins for data to be read by position, never read where they lie.
unsigned char stand_ins[std::size_t{1} << 20];

// The bytes of a file from an offset on: its data read a block at a time,
// or, once the pass reads on several threads, handed out as stand-ins for
// the threads to read by position; its holes handed out as zeros that are
// never read, with the length of the hole beside them.
class FileBytes final : public ByteSource {
 public:
  FileBytes(int fd, std::int64_t from, std::int64_t end) : fd_(fd), position_(from), end_(end), reader_(fd, end) {}

  Bytes peek(std::size_t max) override {
    if (failed() || position_ >= end_) return {};
    if (position_ < region_start_ || position_ >= region_end_) find_region();
    if (failed_) return {};
    max = std::min(max, static_cast<std::size_t>(region_end_ - position_));
    if (region_is_hole_) return zeros(max);
    if (by_position_) return {stand_ins, std::min(max, sizeof stand_ins)};
    return reader_.at(position_, max);
  }
  void advance(std::size_t count) override { position_ += static_cast<std::int64_t>(count); }
  bool failed() const override { return failed_ || reader_.failed(); }
  bool holds(const void*) const override { return false; }
  std::int64_t position_of(const unsigned char* byte) const override {
    if (!by_position_ || byte < stand_ins || byte >= stand_ins + sizeof stand_ins) return -1;
    return position_ + (byte - stand_ins);
  }
  bool read_at(std::int64_t at, unsigned char* bytes, std::size_t count) const override {
    return read_exactly_at(fd_, at, bytes, count);
  }
  std::int64_t hole_ahead() const override {
    bool in_hole = region_is_hole_ && position_ >= region_start_ && position_ < region_end_;
    return in_hole ? region_end_ - position_ : 0;
  }
  bool can_hand_out_positions() const override { return true; }
  bool parallel_reads() const override { return false; }
  void hand_out_positions() override { by_position_ = true; }

 private:
  // The run of data or of hole that the position is in, as the file system
  // tells it now: the first range that it holds from there on.
  void find_region() {
    region_start_ = position_;
    region_end_ = end_;
    region_is_hole_ = false;
    FILE_ALLOCATED_RANGE_BUFFER ask{}, found{};
    ask.FileOffset.QuadPart = position_;
    ask.Length.QuadPart = end_ - position_;
    DWORD returned = 0;
    bool told = DeviceIoControl(handle_of(fd_), FSCTL_QUERY_ALLOCATED_RANGES, &ask, sizeof ask, &found, sizeof found,
                                &returned, nullptr) != 0 ||
                GetLastError() == ERROR_MORE_DATA;
    if (!told) return;  // all of it data
    if (returned < sizeof found) {
      // A hole to the end; or past the end, where the file has shrunk.
      struct _stati64 status;
      if (_fstati64(fd_, &status) != 0 || status.st_size < end_) failed_ = true;
      region_is_hole_ = true;
    } else if (found.FileOffset.QuadPart > position_) {
      region_is_hole_ = true;
      region_end_ = std::min(end_, found.FileOffset.QuadPart);
    } else {
      region_end_ = std::min(end_, found.FileOffset.QuadPart + found.Length.QuadPart);
    }
  }

  int fd_;
  std::int64_t position_;
  std::int64_t end_;
  std::int64_t region_start_ = 0;
  std::int64_t region_end_ = 0;
  bool region_is_hole_ = false;
  bool by_position_ = false;
  bool failed_ = false;
  BlockReader reader_;
};

}  // namespace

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

bool InputFile::watch_writers() { return false; }

bool InputFile::unchanged() const {
  struct _stati64 status;
  return _fstati64(fd_, &status) == 0 && status.st_size == size_;
}

std::unique_ptr<ByteSource> InputFile::bytes_from(std::int64_t offset) {
  return std::make_unique<FileBytes>(fd_, offset, size_);
}

bool run_guarded(void (*work)(void*), void* context, const void*&) {
  work(context);
  return true;
}

}  // namespace xormend::fs
