// A test helper preloaded into xormend (LD_PRELOAD): it makes chosen system
// calls slow, so that the moments between the steps of a change last long
// enough for a test to kill the program in them, or to change an input
// while the program reads it.
//
//   XORMEND_SLOW="call:milliseconds,..."   calls: mmap (of files only),
//                                           linkat, renameat, renameat2,
//                                           fsync, unlinkat
//
// Each call waits after the real one has been made.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void pause_after(const char* call) {
  const char* slow = std::getenv("XORMEND_SLOW");
  std::size_t length = std::strlen(call);
  for (const char* at = slow; at != nullptr && *at != '\0'; at = std::strchr(at, ',') ? std::strchr(at, ',') + 1 : nullptr) {
    if (std::strncmp(at, call, length) == 0 && at[length] == ':') {
      long ms = std::strtol(at + length + 1, nullptr, 10);
      timespec wait{ms / 1000, (ms % 1000) * 1000000};
      nanosleep(&wait, nullptr);
      return;
    }
  }
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// With 64-bit file offsets the program calls mmap64.
void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off64_t offset) {
  static auto next = real<void* (*)(void*, std::size_t, int, int, int, off64_t)>("mmap64");
  void* result = next(address, length, protection, flags, fd, offset);
  if (fd >= 0) pause_after("mmap");
  return result;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  int result = next(from_dir, from, to_dir, to, flags);
  pause_after("linkat");
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  int result = next(from_dir, from, to_dir, to);
  pause_after("renameat");
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  int result = next(from_dir, from, to_dir, to, flags);
  pause_after("renameat2");
  return result;
}

int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  int result = next(fd);
  pause_after("fsync");
  return result;
}

int unlinkat(int dir, const char* name, int flags) {
  static auto next = real<int (*)(int, const char*, int)>("unlinkat");
  int result = next(dir, name, flags);
  pause_after("unlinkat");
  return result;
}

}  // extern "C"
