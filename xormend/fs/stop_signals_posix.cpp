// Stop signals on POSIX systems: caught with sigaction, held back with the
// signal mask, and the names to remove kept ready for the handler.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place.h"
#include "stop_signals.h"
#include "temp_file.h"

namespace xormend::fs {
namespace {

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
pid_t own_pid = 0;

// What the handler removes before the run ends at once, kept ready where it
// needs nothing but async-signal-safe calls (fstatat, unlinkat, renameat):
// a directory held open and a name in it.
struct NameAt {
  int dir_fd = -1;
  char name[256] = {};
  bool set(int fd, const std::string& text) {
    if (text.size() >= sizeof name) return false;
    text.copy(name, text.size());
    name[text.size()] = '\0';
    dir_fd = fd;
    return true;
  }
};
volatile std::sig_atomic_t temporary_noted = 0;
NameAt temporary_at;
volatile std::sig_atomic_t backup_noted = 0;  // 1: a second name; 2: the old file moved there
NameAt backup_at, target_at;
dev_t backup_device = 0;
ino_t backup_inode = 0;

bool names_old_file(const NameAt& at) {
  struct stat status;
  return fstatat(at.dir_fd, at.name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == backup_device &&
         status.st_ino == backup_inode;
}

void remove_noted_names() {
  if (temporary_noted) unlinkat(temporary_at.dir_fd, temporary_at.name, 0);
  if (backup_noted == 1 && names_old_file(backup_at) && names_old_file(target_at)) {
    unlinkat(backup_at.dir_fd, backup_at.name, 0);
  } else if (backup_noted == 2 && names_old_file(backup_at)) {
    struct stat status;
    if (fstatat(target_at.dir_fd, target_at.name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      renameat(backup_at.dir_fd, backup_at.name, target_at.dir_fd, target_at.name);
    }
  }
  temporary_noted = 0;
  backup_noted = 0;
}

// The kernel raises SIGPIPE for the process's own write to a pipe without
// a reader as if the process had sent it itself; another process's kill
// carries that process's id.
bool raised_by_own_write([[maybe_unused]] const siginfo_t* info) {
#ifdef __linux__
  return info->si_code == SI_USER && info->si_pid == own_pid;
#else
  return true;  // not told apart here: a SIGPIPE never stops the run
#endif
}

void on_stop_signal(int signal_number, siginfo_t* info, void*) {
  if (signal_number == SIGPIPE && raised_by_own_write(info)) return;  // the write fails with EPIPE
  if (note_stop(signal_number)) return;
  // Nothing to undo, or asked a second time: end now, as the signal does,
  // once the names that the undo would remove are gone.
  int saved_errno = errno;
  remove_noted_names();
  errno = saved_errno;
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);  // delivered as the handler returns
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : stop_signals) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

void watch_stop_signals() {
  own_pid = getpid();
  for (int signal_number : stop_signals) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
      continue;  // ignored by whoever started us (nohup): stays so
    struct sigaction action {};
    action.sa_sigaction = on_stop_signal;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    action.sa_mask = stop_signal_set();  // one handler at a time: a second signal waits for the first
    sigaction(signal_number, &action, nullptr);
  }
  // Past the file size limit a write fails (EFBIG) and is reported, and the
  // temporary file removed, instead of the signal ending the run.
  std::signal(SIGXFSZ, SIG_IGN);
}

void end_by_noted_signal() {
  int signal_number = noted_stop();
  std::signal(signal_number, SIG_DFL);
  sigset_t set = stop_signal_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}

void remove_on_signal(const TempFile* temp) {
  temporary_noted = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (temp != nullptr && temp->exists_ && !temp->name_.empty() && temporary_at.set(temp->dir_fd_, temp->name_)) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    temporary_noted = 1;
  }
}

void undo_on_signal(const Place* backup, const Place* target, const FileId& old, bool moved) {
  backup_noted = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (backup == nullptr || target == nullptr) return;
  if (!backup_at.set(backup->directory(), backup->base()) || !target_at.set(target->directory(), target->base()))
    return;
  backup_device = static_cast<dev_t>(old.device);
  backup_inode = static_cast<ino_t>(old.inode);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  backup_noted = moved ? 2 : 1;
}

// Held regions may nest: the outermost one blocks and unblocks.
namespace {
int held_depth = 0;
}

SignalsHeld::SignalsHeld() {
  if (held_depth++ > 0) return;
  sigset_t set = stop_signal_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

SignalsHeld::~SignalsHeld() {
  if (--held_depth > 0) return;
  sigset_t set = stop_signal_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace xormend::fs
