// Inputs on POSIX systems: mapped a window at a time, watched for writers
// with a read lease, and a page that cannot be read caught as SIGBUS.
#include "input_file.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place_posix.h"
#include "sys.h"

namespace xormend::fs {
namespace {

// Inputs are mapped this much at a time: few mappings for a large file,
// and a bounded share of the address space. Two windows of each input are
// mapped, and on the pass's threads a third until a thread has unmapped it
// (the pass goes on meanwhile): their pages are most of the program's
// memory (55 MiB at most on 8 threads, 72 MiB with windows of 16 MiB).
constexpr std::int64_t mapping_window = std::int64_t{8} << 20;

// A page of a mapped input that cannot be read raises SIGBUS in the thread
// that touched it; the work guarded on that thread jumps back out of it.
// Initial-exec: the handler reads them without the lazy allocation that
// other thread-local storage may need.
[[gnu::tls_model("initial-exec")]] thread_local sigjmp_buf* volatile guard_jump = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local const void* volatile guard_fault = nullptr;

void on_bus_error(int signal_number, siginfo_t* info, void*) {
  if (guard_jump != nullptr) {
    guard_fault = info->si_addr;
    siglongjmp(*guard_jump, 1);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Once, whichever thread comes first.
void catch_bus_errors() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
}

// A blocked SIGBUS that a fault raises kills the process (the kernel does
// not queue it): the signal mask is inherited across exec, and a parent
// process may have blocked it. Each thread that guards unblocks it once.
[[gnu::tls_model("initial-exec")]] thread_local bool bus_errors_heard = false;

void hear_bus_errors() {
  if (bus_errors_heard) return;
  sigset_t bus_error;
  sigemptyset(&bus_error);
  sigaddset(&bus_error, SIGBUS);
  pthread_sigmask(SIG_UNBLOCK, &bus_error, nullptr);
  bus_errors_heard = true;
}

// A read lease: granted only while no descriptor or mapping can write the
// file, and broken, with a signal to the holder, as soon as someone opens it
// for writing (or truncates it). The holder gives it up at once, so that the
// writer does not wait; what is left is the note that it was broken.
volatile std::sig_atomic_t leased_fd = -1;
volatile std::sig_atomic_t lease_broken = 0;

void on_lease_break(int) {
  lease_broken = 1;
  if (leased_fd >= 0) fcntl(leased_fd, F_SETLEASE, F_UNLCK);
}

}  // namespace

// Inputs.

InputFile::~InputFile() { close(); }

void InputFile::close() {
  if (watched_) {
    leased_fd = -1;  // the lease goes with the descriptor
    watched_ = false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Opened InputFile::open(const char* name) {
  close();
  fd_ = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return errno == ENOENT ? Opened::missing : Opened::failed;
  return finish_open();
}

Opened InputFile::open_at(const Place& place) {
  close();
  fd_ = openat(place.directory().fd, place.base().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return why_not_opened(place.directory().fd, place.base().c_str());
  return finish_open();
}

Opened InputFile::finish_open() {
  struct stat status;
  if (fstat(fd_, &status) != 0) {
    close();
    return Opened::failed;
  }
  if (!S_ISREG(status.st_mode)) {
    close();
    return Opened::not_regular;
  }
  size_ = status.st_size;
  id_ = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  permissions_ = status.st_mode & 0777;
  modified_ns_ = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
  changed_ns_ = status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
  return Opened::ok;
}

Carried InputFile::carried() const { return carried_by(fd_); }

InputFile::Writers InputFile::watch_writers() {
#ifdef F_SETLEASE
  if (watched_) return Writers::watched;
  if (leased_fd >= 0) return Writers::not_told;  // one file at a time
  struct sigaction action {};
  action.sa_handler = on_lease_break;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGIO, &action, nullptr) != 0) return Writers::not_told;
  // A signal mask is inherited across exec: where the parent blocked SIGIO,
  // the break would never be heard, and the writer would wait for the
  // kernel's lease time to run out.
  sigset_t lease_signal;
  sigemptyset(&lease_signal);
  sigaddset(&lease_signal, SIGIO);
  if (pthread_sigmask(SIG_UNBLOCK, &lease_signal, nullptr) != 0) return Writers::not_told;
  lease_broken = 0;
  leased_fd = fd_;
  if (fcntl(fd_, F_SETLEASE, F_RDLCK) != 0) {
    // EAGAIN: a descriptor or a mapping elsewhere can write the file. Any
    // other error (EACCES for a file of another owner without CAP_LEASE,
    // EINVAL where the file system has no leases) tells nothing of writers.
    int error = errno;
    leased_fd = -1;
    return error == EAGAIN ? Writers::open_elsewhere : Writers::not_told;
  }
  watched_ = true;
  return Writers::watched;
#else
  return Writers::not_told;
#endif
}

InputFile::Writers InputFile::look_for_writers() {
  if (watched_) return Writers::watched;
  Writers writers = watch_writers();
#ifdef F_SETLEASE
  if (writers == Writers::watched) {
    fcntl(fd_, F_SETLEASE, F_UNLCK);
    leased_fd = -1;
    watched_ = false;
  }
#endif
  return writers;
}

bool InputFile::unchanged() const {
  struct stat status;
  if (watched_ && (lease_broken != 0 || fcntl(fd_, F_GETLEASE) != F_RDLCK)) return false;
  return fstat(fd_, &status) == 0 && status.st_size == size_ &&
         status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec == modified_ns_ &&
         status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec == changed_ns_;
}

// Mapped windows.

const std::size_t MappedWindows::kept = static_cast<std::size_t>(mapping_window);
const bool MappedWindows::parallel_reads = true;

MappedWindows::MappedWindows(int fd, std::int64_t from, std::int64_t end) : fd_(fd), end_(end) {
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(fd, from, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)from;
#endif
}

namespace {

void unmap(void* start, std::size_t length) { munmap(start, length); }

}  // namespace

MappedWindows::~MappedWindows() {
  if (map_ != nullptr) munmap(const_cast<unsigned char*>(map_), map_length_);
  if (previous_map_ != nullptr) munmap(const_cast<unsigned char*>(previous_map_), previous_length_);
  if (left_map_ != nullptr) munmap(const_cast<unsigned char*>(left_map_), left_length_);
}

PagesToGiveBack MappedWindows::left() {
  if (left_map_ == nullptr) return {};
  PagesToGiveBack pages{unmap, const_cast<unsigned char*>(left_map_), left_length_};
  left_map_ = nullptr;
  return pages;
}

Bytes MappedWindows::at(std::int64_t position, std::size_t max) {
  bool in_map =
      map_ != nullptr && position >= map_start_ && position < map_start_ + static_cast<std::int64_t>(map_length_);
  if (!in_map) {
    if (left_map_ != nullptr) munmap(const_cast<unsigned char*>(left_map_), left_length_);
    left_map_ = nullptr;
    if (previous_map_ != nullptr && leaving_) {
      left_map_ = previous_map_;
      left_length_ = previous_length_;
    } else if (previous_map_ != nullptr) {
      munmap(const_cast<unsigned char*>(previous_map_), previous_length_);
    }
    previous_map_ = map_;
    previous_length_ = map_length_;
    map_ = nullptr;
    std::int64_t start = position / mapping_window * mapping_window;
    auto length = static_cast<std::size_t>(std::min(mapping_window, end_ - start));
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
    if (map == MAP_FAILED) return {};
    map_ = static_cast<const unsigned char*>(map);
    map_start_ = start;
    map_length_ = length;
  }
  auto at = static_cast<std::size_t>(position - map_start_);
  return {map_ + at, std::min(max, map_length_ - at)};
}

bool MappedWindows::holds(const void* address) const {
  auto* byte = static_cast<const unsigned char*>(address);
  return (map_ != nullptr && byte >= map_ && byte < map_ + map_length_) ||
         (previous_map_ != nullptr && byte >= previous_map_ && byte < previous_map_ + previous_length_);
}

std::int64_t MappedWindows::position_of(const unsigned char* byte) const {
  if (map_ == nullptr || byte < map_ || byte >= map_ + map_length_) return -1;
  return map_start_ + (byte - map_);
}

// The region ahead.

struct RegionAhead::Asked {
  int fd;
  std::int64_t offset, end;
  sys::Region region;
  pthread_t thread;
};

namespace {

void* find_region_ahead(void* context) {
  auto* asked = static_cast<RegionAhead::Asked*>(context);
  asked->region = sys::region_at(asked->fd, asked->offset, asked->end);
  return nullptr;
}

}  // namespace

void RegionAhead::start(int fd, std::int64_t offset, std::int64_t end) {
  auto* asked = new (std::nothrow) Asked{fd, offset, end, {}, {}};
  if (asked == nullptr) return;
  sigset_t blocked, before;
  sigfillset(&blocked);
  pthread_sigmask(SIG_SETMASK, &blocked, &before);
  bool made = pthread_create(&asked->thread, nullptr, find_region_ahead, asked) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (made) {
    asked_ = asked;
  } else {
    delete asked;
  }
}

bool RegionAhead::take(std::int64_t offset, std::int64_t& run_end, bool& hole) {
  if (!asked_) return false;
  pthread_join(asked_->thread, nullptr);
  bool same = asked_->offset == offset;
  run_end = asked_->region.end;
  hole = asked_->region.hole;
  delete asked_;
  asked_ = nullptr;
  return same;
}

RegionAhead::~RegionAhead() {
  if (asked_ == nullptr) return;
  pthread_join(asked_->thread, nullptr);
  delete asked_;
}

bool run_guarded(void (*work)(void*), void* context, const void*& fault) {
  catch_bus_errors();
  hear_bus_errors();
  sigjmp_buf jump;
  // The signal mask is not saved: SA_NODEFER leaves SIGBUS unblocked when
  // the handler jumps out of it.
  if (sigsetjmp(jump, 0) != 0) {
    guard_jump = nullptr;
    fault = guard_fault;
    return false;
  }
  guard_jump = &jump;
  work(context);
  guard_jump = nullptr;
  return true;
}

}  // namespace xormend::fs
