// The file layer on Windows. Files are the C runtime's descriptors in
// binary mode; names are the system's (UTF-8 through the program's
// manifest). Windows has no permission bits: a file is read-only or not,
// and that attribute is what passes from the old file to the new one.
// Inputs are read, not mapped.
#include "fs.h"
#include "fs_detail.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

namespace xormend::fs {
namespace {

constexpr unsigned owner_write = 0200;
// Many calls take a 32-bit count.
constexpr std::size_t max_call = std::size_t{1} << 30;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_exists_error(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

DWORD attributes_of(const std::string& path) { return GetFileAttributesA(path.c_str()); }
bool exists(DWORD attributes) { return attributes != INVALID_FILE_ATTRIBUTES; }
bool is_read_only(DWORD attributes) { return exists(attributes) && (attributes & FILE_ATTRIBUTE_READONLY) != 0; }

// The volume and index that tell one file from another, whatever the name.
std::optional<FileId> identity_of_handle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<FileId> identity_of(const std::string& path, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileId> id = identity_of_handle(handle);
  CloseHandle(handle);
  return id;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

// The primitives that the part shared by both systems (fs_common.cpp)
// stands on.
namespace detail {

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

std::int64_t read_at(int fd, unsigned char* bytes, std::size_t count, std::int64_t offset) {
  if (_lseeki64(fd, offset, SEEK_SET) != offset) return -1;
  return _read(fd, bytes, static_cast<unsigned>(std::min(count, max_call)));
}

bool set_size(int fd, std::int64_t size) { return _chsize_s(fd, size) == 0; }

// Room is not reserved ahead on Windows; holes are made only where zeros
// are skipped.
bool reserve_range(int, std::int64_t, std::int64_t) { return true; }
bool punch_hole(int, std::int64_t, std::int64_t) { return true; }

std::vector<Range> data_between(int, std::int64_t start, std::int64_t end) {
  if (end <= start) return {};
  return {{start, end}};
}

std::uint32_t block_size_of(int) { return 0; }

// Files on Windows share no blocks here.
bool share_range(int, int, std::int64_t, std::int64_t) { return false; }

}  // namespace detail

namespace {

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

// The bytes of a file from an offset on, read a block at a time.
class FileBytes final : public ByteSource {
 public:
  FileBytes(int fd, std::int64_t from, std::int64_t end) : position_(from), reader_(fd, end) {}

  Bytes peek(std::size_t max) override { return reader_.at(position_, max); }
  void advance(std::size_t count) override { position_ += static_cast<std::int64_t>(count); }
  bool failed() const override { return reader_.failed(); }
  bool holds(const void*) const override { return false; }

 private:
  std::int64_t position_;
  detail::BlockReader reader_;
};

volatile std::sig_atomic_t noted_signal = 0;
volatile std::sig_atomic_t change_pending = 0;
const int stop_signals[] = {SIGINT, SIGTERM, SIGBREAK};

// The temporary file's path, ready for the handler that ends the run at
// once: it cannot wait for the undo.
volatile std::sig_atomic_t temporary_noted = 0;
char temporary_path[4096];

void on_stop_signal(int signal_number) {
  if (change_pending && noted_signal == 0) {
    noted_signal = signal_number;
    std::signal(signal_number, on_stop_signal);  // the runtime resets it on each call
    return;
  }
  if (temporary_noted) DeleteFileA(temporary_path);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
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
  dir_ = directory;
  return Opened::ok;
}

// Inputs.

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
  std::optional<FileId> id = identity_of_handle(handle_of(fd_));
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

// Outputs.

OutputFile::~OutputFile() {
  if (fd_ >= 0) _close(fd_);
}

bool OutputFile::open_direct(const char* name) {
  fd_ = _open(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd_ < 0) return false;
  start_ = _telli64(fd_);
  buffer_ = std::make_unique<unsigned char[]>(detail::direct_buffer);
  return true;
}

bool OutputFile::start_write_back() { return true; }

std::optional<FileId> OutputFile::id() const { return identity_of_handle(handle_of(fd_)); }

// Where the file system cannot make sparse files (FAT), the skipped runs are
// still zeros: the system fills them in when the file is extended.
void OutputFile::leave_holes() {
  DWORD returned = 0;
  DeviceIoControl(handle_of(fd_), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  holes_ = true;
}

bool OutputFile::complete() {
  if (!push()) return false;
  return !holes_ || _chsize_s(fd_, start_ + written_) == 0;
}

bool OutputFile::sync() { return FlushFileBuffers(handle_of(fd_)) != 0; }

bool OutputFile::close() {
  bool ok = push();
  if (_close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok && !failed_;
}

// Temporary files.

TempFile::~TempFile() { discard(); }

bool TempFile::create(const Place& target, const Carried* carried) {
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    name_ = detail::temporary_name(target.base());
    path_ = target.directory() + name_;
    fd = _open(path_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    name_.clear();
    return false;
  }
  exists_ = true;
  output_.fd_ = fd;
  read_only_ = carried && (carried->mode & owner_write) == 0;
  return true;
}

bool TempFile::finish() { return output_.complete() && output_.sync(); }

bool TempFile::replace(const Place& target, const Place* backup) {
  bool closed = output_.close();
  if (closed && read_only_) SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_READONLY);
  std::string target_path = target.path();
  std::string backup_path = backup ? backup->path() : std::string();
  bool replaced =
      closed && with_writable(target_path, backup ? &backup_path : nullptr, [&] {
        return MoveFileExA(path_.c_str(), target_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      });
  if (replaced) name_.clear();
  discard();
  return replaced;
}

void TempFile::discard() {
  if (!exists_) return;
  if (output_.fd_ >= 0) _close(output_.fd_);
  output_.fd_ = -1;
  if (!name_.empty()) {
    SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(path_.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) left_behind_ = name_;
  }
  name_.clear();
  exists_ = false;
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

bool names_file(const Place& place, const FileId& id) {
  std::optional<FileId> named = identity_of(place.path(), false);
  return named && *named == id;
}

bool name_taken(const Place& place) { return exists(attributes_of(place.path())); }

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

NameInfo describe(const char* name) {
  struct _stati64 status;
  if (_stati64(name, &status) != 0) return {};
  std::optional<FileId> id = identity_of(name, true);
  if ((status.st_mode & _S_IFMT) != _S_IFREG || !id) return {Kind::other, id.value_or(FileId{}), 0};
  return {Kind::regular, *id, is_read_only(GetFileAttributesA(name)) ? 0444u : 0644u};
}

std::optional<std::string> resolved_name(const char*) { return std::nullopt; }

std::optional<Carried> carried_by_name(const char* name) {
  NameInfo info = describe(name);
  if (info.kind != Kind::regular) return std::nullopt;
  Carried carried;
  carried.mode = info.permissions;
  return carried;
}

std::optional<std::string> dangling_link_target(const char*) { return std::nullopt; }

// Signals: the runtime calls the handler on a thread of its own.

void watch_stop_signals() {
  for (int signal_number : stop_signals) std::signal(signal_number, on_stop_signal);
}

void set_change_pending(bool pending) { change_pending = pending ? 1 : 0; }

bool stop_requested() { return noted_signal != 0; }

void end_by_noted_signal() {
  int signal_number = noted_signal;
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  std::_Exit(3);
}

void remove_on_signal(const TempFile* temp) {
  temporary_noted = 0;
  if (temp == nullptr || !temp->exists_ || temp->name_.empty() || temp->path_.size() >= sizeof temporary_path) return;
  temp->path_.copy(temporary_path, temp->path_.size());
  temporary_path[temp->path_.size()] = '\0';
  temporary_noted = 1;
}

// The backup, a hard link, is left to the second run to report.
void undo_on_signal(const Place*, const Place*, const FileId&, bool) {}

SignalsHeld::SignalsHeld() {}
SignalsHeld::~SignalsHeld() {}

bool run_guarded(void (*work)(void*), void* context, const void*&) {
  work(context);
  return true;
}

// A console, not any character device (NUL is one too).
bool standard_error_is_terminal() {
  DWORD mode;
  return _isatty(2) && GetConsoleMode(handle_of(2), &mode);
}

void write_standard_error(const std::string& bytes) {
  detail::write_all(2, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void use_binary_mode(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

}  // namespace xormend::fs
