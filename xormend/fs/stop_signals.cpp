// When a stop signal is noted and when it ends the run: the same on every
// system.
#include "stop_signals.h"

#include <csignal>

namespace xormend::fs {
namespace {

volatile std::sig_atomic_t noted_signal = 0;
volatile std::sig_atomic_t change_pending = 0;

}  // namespace

void set_change_pending(bool pending) { change_pending = pending ? 1 : 0; }

bool stop_requested() { return noted_signal != 0; }

bool note_stop(int signal_number) {
  if (!change_pending || noted_signal != 0) return false;
  noted_signal = signal_number;
  return true;
}

int noted_stop() { return noted_signal; }

}  // namespace xormend::fs
