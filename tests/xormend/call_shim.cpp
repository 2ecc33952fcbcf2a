// A test helper preloaded into xormend (LD_PRELOAD): it makes chosen system
// calls slow, so that the moments between the steps of a change last long
// enough for a test to kill the program in them or to change an input while
// the program reads it; and it makes chosen calls fail, as a full disk, a
// file system without hard links or a failing device would.
//
//   XORMEND_SLOW="call:milliseconds,..."   each such call waits afterwards
//   XORMEND_SLOW_BEFORE="call:ms,..."      each such call waits before it
//                                          is made
//   XORMEND_MARK=FILE                      each slowed call appends a line
//                                          "call" to FILE before it waits,
//                                          so that a test knows the program
//                                          is inside it
//   XORMEND_FAIL="call:nth:error,..."      the nth such call (from 1; 0 for
//                                          every one) fails with the error
//                                          (EIO, ENOSPC, EPERM, EINVAL,
//                                          EOPNOTSUPP, EEXIST)
//   XORMEND_SHORT="call:nth,..."           the nth write or pwrite (0: every
//                                          one) of more than one byte writes
//                                          only the first half of its bytes
//   XORMEND_SKIP="call:nth+nth...,..."     the nth such calls (0 for every
//                                          one) are not made, and return 0
//                                          (success); fsync_file and
//                                          fsync_dir count the flushes of
//                                          files and of directories apart
//                                          (one skipped so is not counted
//                                          as an fsync)
//   XORMEND_FAIL_PATH=PATH                 only closes of PATH fail
//   XORMEND_DEFER="call:nth+nth...,..."    the nth fsyncs (0 for every one)
//                                          return at once, and are made only
//                                          after the next line written to
//                                          standard output (with
//                                          XORMEND_LINE_HOOK): a program that
//                                          prints its line before its flush
//   XORMEND_LINE_BUFFERED=1                standard output is written a
//                                          line at a time, as on a terminal
//   XORMEND_LINE_HOOK=COMMAND              standard output is written a
//                                          line at a time, and before the
//                                          first byte of each line leaves,
//                                          "sh -c COMMAND sh N LINE" runs (N
//                                          counts the lines from 1) and the
//                                          program waits for it: what the
//                                          command does (a power-cut test
//                                          marks its log) is in step with
//                                          the program's own lines
//   XORMEND_CALL_LOG=FILE                  at exit, how many times the
//                                          program asked to share blocks
//                                          (FICLONERANGE), as "share N"
//
// Calls: share (FICLONERANGE), mmap (of files: a failure is MAP_FAILED), linkat, renameat, renameat2, fsync,
// fdatasync (a flush behind the writes, on a thread of its own), sync_file_range (a write-back started),
// sync_file_range_wait (one waited for), unlinkat, write, pwrite (pwritev too) and pread (of files other than the
// standard streams), read (of a stream: any descriptor but standard output and error), close, and tmpfile (an openat
// of an unnamed temporary file, O_TMPFILE: its failure is a file system without them).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include <cstdarg>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The number after "call:" in a list of "call:...,call:...", or null.
const char* setting(const char* variable, const char* call) {
  const char* list = std::getenv(variable);
  std::size_t length = std::strlen(call);
  for (const char* at = list; at != nullptr && *at != '\0';) {
    if (std::strncmp(at, call, length) == 0 && at[length] == ':') return at + length + 1;
    at = std::strchr(at, ',');
    if (at != nullptr) ++at;
  }
  return nullptr;
}

// Written with raw system calls: the shim's own write and close would count.
void mark(const char* call) {
  const char* file = std::getenv("XORMEND_MARK");
  if (file == nullptr) return;
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd < 0) return;
  std::string line = std::string(call) + "\n";
  syscall(SYS_write, fd, line.data(), line.size());
  syscall(SYS_close, fd);
}

// Waits as long as the setting in variable says for call, if it names it.
void pause(const char* variable, const char* call) {
  if (const char* ms_text = setting(variable, call)) {
    mark(call);
    long ms = std::strtol(ms_text, nullptr, 10);
    // The whole wait, also where a signal handler interrupts it.
    timespec wait{ms / 1000, (ms % 1000) * 1000000};
    int saved_errno = errno;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    errno = saved_errno;
  }
}

void pause_after(const char* call) { pause("XORMEND_SLOW", call); }

int error_named(const char* name) {
  static const std::map<std::string, int> errors = {{"EIO", EIO},       {"ENOSPC", ENOSPC},         {"EPERM", EPERM},
                                                    {"EINVAL", EINVAL}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EEXIST", EEXIST}};
  auto found = errors.find(std::string(name, std::strcspn(name, ",")));
  return found == errors.end() ? EIO : found->second;
}

// The counts of calls, which the program's threads may reach at once.
std::mutex counting;

// The error this call is to fail with, or 0.
int failure_of(const char* call) {
  static std::map<std::string, long> counts;
  const char* rule = setting("XORMEND_FAIL", call);
  if (rule == nullptr) return 0;
  std::lock_guard<std::mutex> held(counting);
  char* rest;
  long nth = std::strtol(rule, &rest, 10);
  long count = ++counts[call];
  if (*rest != ':' || (nth != 0 && nth != count)) return 0;
  return error_named(rest + 1);
}

// How many of count bytes this call is to write: all, or half where it is
// made short.
std::size_t short_count(const char* call, std::size_t count) {
  static std::map<std::string, long> counts;
  const char* rule = setting("XORMEND_SHORT", call);
  if (rule == nullptr || count < 2) return count;
  std::lock_guard<std::mutex> held(counting);
  long nth = std::strtol(rule, nullptr, 10);
  long seen = ++counts[call];
  return nth == 0 || nth == seen ? count / 2 : count;
}

// Whether the variable's list picks this call: its count is one of the
// numbers ("1+3") after the call's name, or the number is 0.
bool picked(const char* variable, const char* call) {
  static std::map<std::string, long> counts;
  const char* rule = setting(variable, call);
  if (rule == nullptr) return false;
  std::lock_guard<std::mutex> held(counting);
  long count = ++counts[std::string(variable) + ' ' + call];
  for (char* rest = const_cast<char*>(rule);; ++rest) {
    long nth = std::strtol(rest, &rest, 10);
    if (nth == 0 || nth == count) return true;
    if (*rest != '+') return false;
  }
}

bool names_fail_path(int fd) {
  const char* path = std::getenv("XORMEND_FAIL_PATH");
  if (path == nullptr) return true;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return std::strcmp(target, path) == 0;
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Runs the real call, or fails it, or skips it; then waits if asked to.
template <typename Call>
auto shim(const char* name, bool counted, Call call) {
  if (counted) pause("XORMEND_SLOW_BEFORE", name);
  if (counted && picked("XORMEND_SKIP", name)) return static_cast<decltype(call())>(0);
  int error = counted ? failure_of(name) : 0;
  decltype(call()) result;
  if (error != 0) {
    result = static_cast<decltype(call())>(-1);
  } else {
    result = call();
    error = errno;
  }
  if (counted) pause_after(name);
  errno = error;
  return result;
}

}  // namespace

namespace {

long share_requests = 0;

__attribute__((constructor)) void choose_buffering() {
  if (std::getenv("XORMEND_LINE_BUFFERED") != nullptr) setvbuf(stdout, nullptr, _IOLBF, 0);
}

__attribute__((destructor)) void write_call_log() {
  if (const char* log = std::getenv("XORMEND_CALL_LOG")) {
    if (FILE* out = std::fopen(log, "w")) {
      std::fprintf(out, "share %ld\n", share_requests);
      std::fclose(out);
    }
  }
}

// Standard output through the line hook: a stream of the shim's own takes
// the place of stdout, since the C library's stdio writes through its own
// calls, which a preloaded write never sees.
std::vector<int> deferred_flushes;
long lines_begun = 0;
bool inside_line = false;  // the last byte written was not a newline

void run_line_hook(const char* command, const std::string& line) {
  std::string number = std::to_string(++lines_begun);
  const char* arguments[] = {"sh", "-c", command, "sh", number.c_str(), line.c_str(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // The hook's shell runs without the shim: a shim built with a sanitizer
  // cannot be loaded into a program built without one.
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) environment.push_back(*entry);
  }
  environment.push_back(nullptr);
  int saved_errno = errno;
  pid_t child;
  if (posix_spawn(&child, "/bin/sh", nullptr, &attributes, const_cast<char**>(arguments), environment.data()) == 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawnattr_destroy(&attributes);
  errno = saved_errno;
}

void hook_each_line(const char* bytes, std::size_t count) {
  const char* command = std::getenv("XORMEND_LINE_HOOK");
  for (const char *at = bytes, *end = bytes + count; at < end;) {
    auto* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* stop = newline != nullptr ? newline : end;
    if (!inside_line) run_line_hook(command, std::string(at, stop));
    inside_line = newline == nullptr;
    at = newline != nullptr ? newline + 1 : end;
  }
}

void make_deferred_flushes() {
  static auto next = real<int (*)(int)>("fsync");
  for (int fd : deferred_flushes) {
    next(fd);
    syscall(SYS_close, fd);
  }
  deferred_flushes.clear();
}

// As the C library writes a stream: all of it, or as much as went before an
// error.
ssize_t write_hooked(void*, const char* bytes, std::size_t count) {
  static auto next = real<ssize_t (*)(int, const void*, std::size_t)>("write");
  hook_each_line(bytes, count);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = next(STDOUT_FILENO, bytes + done, count - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  make_deferred_flushes();
  return done > 0 || count == 0 ? static_cast<ssize_t>(done) : -1;
}

__attribute__((constructor)) void hook_lines() {
  if (std::getenv("XORMEND_LINE_HOOK") == nullptr) return;
  cookie_io_functions_t calls{};
  calls.write = write_hooked;
  if (FILE* hooked = fopencookie(nullptr, "w", calls)) {
    setvbuf(hooked, nullptr, _IOLBF, 0);
    stdout = hooked;
  }
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
  static auto next = real<int (*)(int, unsigned long, void*)>("ioctl");
  std::va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request != FICLONERANGE) return next(fd, request, argument);
  ++share_requests;
  return shim("share", true, [&] { return next(fd, request, argument); });
}

// With 64-bit file offsets the program calls mmap64 and pwrite64.
void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off64_t offset) {
  static auto next = real<void* (*)(void*, std::size_t, int, int, int, off64_t)>("mmap64");
  if (fd < 0) return next(address, length, protection, flags, fd, offset);
  if (int error = failure_of("mmap")) {
    errno = error;
    return MAP_FAILED;
  }
  void* result = next(address, length, protection, flags, fd, offset);
  pause_after("mmap");
  return result;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return shim("linkat", true, [&] { return next(from_dir, from, to_dir, to, flags); });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return shim("renameat", true, [&] { return next(from_dir, from, to_dir, to); });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return shim("renameat2", true, [&] { return next(from_dir, from, to_dir, to, flags); });
}

// The flushes behind the writes, made on a thread of their own.
int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  return shim("fdatasync", true, [&] { return next(fd); });
}

int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  if (picked("XORMEND_DEFER", "fsync")) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) deferred_flushes.push_back(copy);
    return 0;
  }
  struct stat status;
  if (picked("XORMEND_SKIP", fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) ? "fsync_dir" : "fsync_file")) return 0;
  return shim("fsync", true, [&] { return next(fd); });
}

// A wait for earlier write-back is a call of its own, sync_file_range_wait:
// otherwise a wait left out would go unseen, the next start failing alike.
int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  static auto next = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  const char* name = (flags & SYNC_FILE_RANGE_WAIT_BEFORE) != 0 ? "sync_file_range_wait" : "sync_file_range";
  return shim(name, true, [&] { return next(fd, offset, count, flags); });
}

int unlinkat(int dir, const char* name, int flags) {
  static auto next = real<int (*)(int, const char*, int)>("unlinkat");
  return shim("unlinkat", true, [&] { return next(dir, name, flags); });
}

ssize_t write(int fd, const void* bytes, std::size_t count) {
  static auto next = real<ssize_t (*)(int, const void*, std::size_t)>("write");
  if (fd > 2) count = short_count("write", count);
  return shim("write", fd > 2, [&] { return next(fd, bytes, count); });
}

ssize_t pwrite64(int fd, const void* bytes, std::size_t count, off64_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, std::size_t, off64_t)>("pwrite64");
  if (fd > 2) count = short_count("pwrite", count);
  return shim("pwrite", fd > 2, [&] { return next(fd, bytes, count, offset); });
}

// A write of two pieces at once counts as a pwrite; a short one writes the
// first half of its bytes.
ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off64_t offset) {
  static auto next = real<ssize_t (*)(int, const struct iovec*, int, off64_t)>("pwritev64");
  std::vector<struct iovec> kept(pieces, pieces + std::max(count, 0));
  std::size_t total = 0;
  for (const struct iovec& piece : kept) total += piece.iov_len;
  std::size_t left = fd > 2 ? short_count("pwrite", total) : total;
  for (struct iovec& piece : kept) {
    piece.iov_len = std::min(piece.iov_len, left);
    left -= piece.iov_len;
  }
  return shim("pwrite", fd > 2, [&] { return next(fd, kept.data(), count, offset); });
}

// Reads of a stream: standard input (a mend file through "-f -") or a
// FIFO; not the standard output and error.
ssize_t read(int fd, void* bytes, std::size_t count) {
  static auto next = real<ssize_t (*)(int, void*, std::size_t)>("read");
  return shim("read", fd != 1 && fd != 2, [&] { return next(fd, bytes, count); });
}

ssize_t pread64(int fd, void* bytes, std::size_t count, off64_t offset) {
  static auto next = real<ssize_t (*)(int, void*, std::size_t, off64_t)>("pread64");
  return shim("pread", fd > 2, [&] { return next(fd, bytes, count, offset); });
}

// With 64-bit file offsets the program calls openat64, or openat where they
// are the same.
static int open_at(const char* name, int dir, const char* path, int flags, mode_t mode) {
  auto next = real<int (*)(int, const char*, int, ...)>(name);
#ifdef O_TMPFILE
  if ((flags & O_TMPFILE) == O_TMPFILE) return shim("tmpfile", true, [&] { return next(dir, path, flags, mode); });
#endif
  return next(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return open_at("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return open_at("openat64", dir, path, flags, mode);
}

// A close that fails has still closed the descriptor.
int close(int fd) {
  static auto next = real<int (*)(int)>("close");
  bool counted = fd > 2 && setting("XORMEND_FAIL", "close") != nullptr && names_fail_path(fd);
  int error = counted ? failure_of("close") : 0;
  int result = next(fd);
  if (error == 0) return result;
  errno = error;
  return -1;
}

}  // extern "C"
