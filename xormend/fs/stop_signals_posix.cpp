// Stop signals on POSIX systems: caught with sigaction, held back with the
// signal mask, and the undo of each active UndoOnStop kept ready for the
// handler in a slot.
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

namespace xormend::fs {
namespace {

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
pid_t own_pid = 0;

// What the handler undoes before the run ends at once, kept ready where it
// needs nothing but async-signal-safe calls (fstatat, unlinkat, renameat):
// directories held open and names in them.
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

enum Undo : std::sig_atomic_t { nothing, remove_temporary, take_back_link, move_back };

// One active UndoOnStop's copy. kind is set last and cleared first, so the
// handler never reads a half-made slot.
struct Slot {
  volatile std::sig_atomic_t kind = nothing;
  NameAt at;      // the temporary file, or the backup name
  NameAt target;  // the old file's name, for a backup
  dev_t device = 0;
  ino_t inode = 0;
};
// An update makes two at most: its temporary file and its backup name.
constexpr int slot_count = 4;
Slot slots[slot_count];
bool slot_taken[slot_count];  // by an UndoOnStop; never read by the handler

bool names_old_file(const Slot& slot, const NameAt& at) {
  struct stat status;
  return fstatat(at.dir_fd, at.name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == slot.device &&
         status.st_ino == slot.inode;
}

bool name_free(const NameAt& at) {
  struct stat status;
  return fstatat(at.dir_fd, at.name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

void undo_slot(Slot& slot) {
  switch (slot.kind) {
    case remove_temporary: unlinkat(slot.at.dir_fd, slot.at.name, 0); break;
    case take_back_link:
      if (names_old_file(slot, slot.at) && names_old_file(slot, slot.target)) unlinkat(slot.at.dir_fd, slot.at.name, 0);
      break;
    case move_back:
      if (names_old_file(slot, slot.at) && name_free(slot.target))
        renameat(slot.at.dir_fd, slot.at.name, slot.target.dir_fd, slot.target.name);
      break;
    default: break;
  }
  slot.kind = nothing;
}

void undo_all() {
  for (Slot& slot : slots) undo_slot(slot);
}

// The slot of an undo, emptied for a new copy; null where all are taken.
Slot* cleared_slot(int& index) {
  if (index < 0) {
    for (int i = 0; i < slot_count && index < 0; ++i) {
      if (!slot_taken[i]) index = i;
    }
    if (index < 0) return nullptr;
    slot_taken[index] = true;
  }
  slots[index].kind = nothing;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return &slots[index];
}

void publish(Slot& slot, Undo kind) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.kind = kind;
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
  undo_all();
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

void UndoOnStop::activate_removal(const Directory& directory, const std::string& name) {
  activate();
  Slot* slot = cleared_slot(slot_);
  if (slot != nullptr && !name.empty() && slot->at.set(directory.fd, name)) publish(*slot, remove_temporary);
}

void UndoOnStop::activate_take_back(const Place& backup, const Place& target, const FileId& old, bool moved) {
  activate();
  Slot* slot = cleared_slot(slot_);
  if (slot == nullptr || !slot->at.set(backup.directory().fd, backup.base()) ||
      !slot->target.set(target.directory().fd, target.base()))
    return;
  slot->device = static_cast<dev_t>(old.device);
  slot->inode = static_cast<ino_t>(old.inode);
  publish(*slot, moved ? move_back : take_back_link);
}

void UndoOnStop::forget() {
  if (slot_ < 0) return;
  slots[slot_].kind = nothing;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot_taken[slot_] = false;
  slot_ = -1;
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
