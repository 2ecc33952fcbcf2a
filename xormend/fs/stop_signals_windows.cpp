// Stop signals on Windows (Ctrl-C, Ctrl-Break): the runtime calls the
// handler on a thread of its own, and resets it on each call. Nothing holds
// them back. A run they stop ends as the system ends a console program that
// has no handler, with STATUS_CONTROL_C_EXIT: the runtime's own default for
// a raised signal is status 3, which callers read as a failure of the run.
#include <csignal>
#include <cstdlib>

#include "place.h"
#include "stop_signals.h"
#include "sys_windows.h"

namespace xormend::fs {
namespace {

const int stop_signals[] = {SIGINT, SIGTERM, SIGBREAK};

// The temporary files' paths, ready for the handler that ends the run at
// once: it cannot wait for the undo. An update makes one.
struct Slot {
  volatile std::sig_atomic_t set = 0;
  char path[4096];
};
constexpr int slot_count = 2;
Slot slots[slot_count];
bool slot_taken[slot_count];  // by an UndoOnStop; never read by the handler

void on_stop_signal(int signal_number) {
  if (note_stop(signal_number)) {
    std::signal(signal_number, on_stop_signal);
    return;
  }
  for (Slot& slot : slots) {
    if (slot.set) DeleteFileA(slot.path);
  }
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void watch_stop_signals() {
  for (int signal_number : stop_signals) std::signal(signal_number, on_stop_signal);
}

void end_by_noted_signal() { ExitProcess(STATUS_CONTROL_C_EXIT); }

void UndoOnStop::activate_removal(const Directory& directory, const std::string& name) {
  std::string path = directory.path + name;
  activate();
  if (slot_ < 0) {
    for (int i = 0; i < slot_count && slot_ < 0; ++i) {
      if (!slot_taken[i]) slot_ = i;
    }
    if (slot_ < 0) return;
    slot_taken[slot_] = true;
  }
  Slot& slot = slots[slot_];
  slot.set = 0;
  if (path.size() >= sizeof slot.path) return;
  path.copy(slot.path, path.size());
  slot.path[path.size()] = '\0';
  slot.set = 1;
}

// The backup, a hard link, is left to the second run, which takes it back;
// it still makes the change pending.
void UndoOnStop::activate_take_back(const Place&, const Place&, const FileId&, bool) { activate(); }

void UndoOnStop::forget() {
  if (slot_ < 0) return;
  slots[slot_].set = 0;
  slot_taken[slot_] = false;
  slot_ = -1;
}

SignalsHeld::SignalsHeld() {}
SignalsHeld::~SignalsHeld() {}

}  // namespace xormend::fs
