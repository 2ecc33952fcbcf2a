#include "platform.h"

#include "bytes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace hfsmint::platform {

namespace {

constexpr int image_fd = 1;

// Every zero sector of every image is written from this one buffer.
const Sector zero_sector{};

// Sectors per writev call when zeros must really be written: 512 KiB a call,
// far fewer calls than sectors, and a fixed-size iovec table whatever N.
constexpr std::size_t zero_batch = std::min<std::size_t>(IOV_MAX, 1024);

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
void (*volatile run_before_end)() = nullptr;

void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  if (run_before_end != nullptr) run_before_end();
  errno = saved_errno;
  // With this handler still in place the raised signal would only run it again; the default action
  // ends the process, and the parent sees a death by that signal.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);  // delivered as the handler returns
}

}  // namespace

void use_raw_standard_streams() {}

void write_standard_error(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t done = ::write(2, text, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    text += done;
    length -= static_cast<std::size_t>(done);
  }
}

int open_image(const char* name) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return errno;
  if (fd != image_fd) {
    if (::dup2(fd, image_fd) < 0) return errno;
    ::close(fd);
  }
  std::signal(SIGXFSZ, SIG_IGN);
  return 0;
}

bool can_leave_holes(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void make_sparse(int) {}

int leave_hole(int fd, std::uint64_t nbytes) {
  if (nbytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  const off_t end = ::lseek(fd, static_cast<off_t>(nbytes), SEEK_CUR);
  // Seeking past the end leaves the size as it was; ftruncate makes the file reach the new offset
  // even if no data follows.
  if (end < 0 || ::ftruncate(fd, end) != 0) return errno;
  return 0;
}

std::int64_t write_bytes(int fd, const std::uint8_t* bytes, std::uint64_t nbytes) {
  return ::write(fd, bytes, static_cast<std::size_t>(nbytes));
}

std::int64_t write_zeros(int fd, std::uint64_t nbytes) {
  iovec table[zero_batch];
  std::size_t niov = 0;
  // 1300 bytes become entries of 512, 512 and 276; a run too long for the table is cut short, as
  // the returned count shows.
  for (std::uint64_t left = nbytes; left > 0 && niov < zero_batch; ++niov) {
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, SECSIZE));
    table[niov] = {const_cast<std::uint8_t*>(zero_sector.data()), length};
    left -= length;
  }
  return ::writev(fd, table, static_cast<int>(niov));
}

void on_stop_signals(void (*before_end)()) {
  // Set before the handlers go in, so that a signal during the loop finds the callback.
  run_before_end = before_end;
  for (int signal_number : stop_signals) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigfillset(&action.sa_mask);  // one handler, and nothing else, at a time
    ::sigaction(signal_number, &action, nullptr);
  }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::uint64_t clock_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::tm utc_time(std::time_t time) {
  std::tm broken{};
  ::gmtime_r(&time, &broken);
  return broken;
}

std::tm local_time(std::time_t time) {
  std::tm broken{};
  ::localtime_r(&time, &broken);
  return broken;
}

}  // namespace hfsmint::platform
