// Stop signals on Windows (Ctrl-C, Ctrl-Break): the runtime calls the
// handler on a thread of its own, and resets it on each call. Nothing holds
// them back. A run they stop ends as the system ends a console program that
// has no handler, with STATUS_CONTROL_C_EXIT: the runtime's own default for
// a raised signal is status 3, which callers read as a failure of the run.
#include <csignal>
#include <cstdlib>

#include "stop_signals.h"
#include "sys_windows.h"
#include "temp_file.h"

namespace xormend::fs {
namespace {

const int stop_signals[] = {SIGINT, SIGTERM, SIGBREAK};

// The temporary file's path, ready for the handler that ends the run at
// once: it cannot wait for the undo.
volatile std::sig_atomic_t temporary_noted = 0;
char temporary_path[4096];

void on_stop_signal(int signal_number) {
  if (note_stop(signal_number)) {
    std::signal(signal_number, on_stop_signal);
    return;
  }
  if (temporary_noted) DeleteFileA(temporary_path);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void watch_stop_signals() {
  for (int signal_number : stop_signals) std::signal(signal_number, on_stop_signal);
}

void end_by_noted_signal() { ExitProcess(STATUS_CONTROL_C_EXIT); }

void remove_on_signal(const TempFile* temp) {
  temporary_noted = 0;
  if (temp == nullptr || !temp->exists_ || temp->name_.empty() || temp->path_.size() >= sizeof temporary_path) return;
  temp->path_.copy(temporary_path, temp->path_.size());
  temporary_path[temp->path_.size()] = '\0';
  temporary_noted = 1;
}

// The backup, a hard link, is left to the second run to report.
void undo_on_signal(const Place*, const Place*, const FileId&, bool) {}

SignalsHeld::SignalsHeld() {}
SignalsHeld::~SignalsHeld() {}

}  // namespace xormend::fs
