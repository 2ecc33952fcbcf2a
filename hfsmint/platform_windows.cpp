// Windows: the C runtime's descriptors in binary mode, so that no byte of
// the image or of a message is translated; the image file marked sparse so
// that its zero runs take no disk space on NTFS.
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <io.h>
#include <limits>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

namespace hfsmint::platform {

namespace {

constexpr int image_fd = 1;

// Zero runs on anything but a regular file are written from this buffer,
// 64 KiB a call.
std::uint8_t zero_batch[std::size_t{64} << 10];

// Many calls take a 32-bit count.
constexpr std::uint64_t max_write = std::uint64_t{1} << 30;

void (*volatile run_before_end)() = nullptr;

// Called on a thread of its own. It ends the process as the system's own
// handler ends any console program on Ctrl-C, with STATUS_CONTROL_C_EXIT,
// which is also what a caller then sees under Wine, whose own handler
// ends it with status 0.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (run_before_end != nullptr) run_before_end();
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void use_raw_standard_streams() {
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

void write_standard_error(const char* text, std::size_t length) {
  while (length > 0) {
    const int done = ::_write(2, text, static_cast<unsigned>(length < max_write ? length : max_write));
    if (done <= 0) return;
    text += done;
    length -= static_cast<std::size_t>(done);
  }
}

int open_image(const char* name) {
  int fd = ::_open(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return errno;
  if (fd != image_fd) {
    if (::_dup2(fd, image_fd) < 0) return errno;
    ::_close(fd);
  }
  return ::_setmode(image_fd, _O_BINARY) != -1 ? 0 : errno;
}

bool can_leave_holes(int fd) {
  struct _stati64 st;
  return ::_fstati64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

// Where the file system cannot make sparse files (FAT), the request fails
// and the holes are still zeros: the system fills them in when the file is
// extended.
void make_sparse(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD returned = 0;
  ::DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
}

int leave_hole(int fd, std::uint64_t nbytes) {
  if (nbytes > static_cast<std::uint64_t>(std::numeric_limits<__int64>::max())) return EFBIG;
  const __int64 end = ::_lseeki64(fd, static_cast<__int64>(nbytes), SEEK_CUR);
  if (end < 0) return errno;
  return ::_chsize_s(fd, end);
}

std::int64_t write_bytes(int fd, const std::uint8_t* bytes, std::uint64_t nbytes) {
  return ::_write(fd, bytes, static_cast<unsigned>(nbytes < max_write ? nbytes : max_write));
}

std::int64_t write_zeros(int fd, std::uint64_t nbytes) {
  return write_bytes(fd, zero_batch, nbytes < sizeof zero_batch ? nbytes : sizeof zero_batch);
}

void on_stop_signals(void (*before_end)()) {
  run_before_end = before_end;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// A console, not merely a character device: the null device NUL is one too.
bool is_terminal(int fd) {
  DWORD mode = 0;
  return ::GetConsoleMode(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &mode) != 0;
}

std::uint64_t clock_ms() { return ::GetTickCount64(); }

std::tm utc_time(std::time_t time) {
  std::tm broken{};
  ::gmtime_s(&broken, &time);
  return broken;
}

// The C runtime reads TZ ("EST5EDT" and the like) and, without it, the
// system's time zone.
std::tm local_time(std::time_t time) {
  ::_tzset();
  std::tm broken{};
  ::localtime_s(&broken, &time);
  return broken;
}

}  // namespace hfsmint::platform
