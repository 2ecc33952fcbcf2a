// When a stop signal is noted and when it ends the run: the same on every
// system.
#include "stop_signals.h"

#include <csignal>

namespace xormend::fs {
namespace {

volatile std::sig_atomic_t noted_signal = 0;
volatile std::sig_atomic_t active_undos = 0;  // a change is pending while any is active
volatile std::sig_atomic_t made = 0;          // the change is made: too late to undo

}  // namespace

void UndoOnStop::activate() {
  if (active_) return;
  active_ = true;
  active_undos = active_undos + 1;
}

void UndoOnStop::deactivate() {
  if (!active_) return;
  forget();
  active_ = false;
  active_undos = active_undos - 1;
}

bool stop_requested() { return noted_signal != 0; }

void change_made() { made = 1; }

bool note_stop(int signal_number) {
  if ((active_undos == 0 && made == 0) || noted_signal != 0) return false;
  noted_signal = signal_number;
  return true;
}

int noted_stop() { return noted_signal; }

}  // namespace xormend::fs
