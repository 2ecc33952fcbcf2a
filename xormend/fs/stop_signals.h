// Signals that ask the run to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and
// SIGPIPE sent by another process; on Windows Ctrl-C and Ctrl-Break): while
// a change is pending they are noted, and the run undoes what it made and
// then ends with the signal; otherwise, or asked a second time, they end
// the run at once. A signal ignored by whoever started the run (nohup)
// stays ignored. The SIGPIPE that a write to a pipe without a reader
// raises never ends the run: the write fails (EPIPE), and the failure is
// reported where it is found, as a full disk is. The rule is in
// stop_signals.cpp; each system's file catches the signals and, ending the
// run at once, removes what the undo would have.
#pragma once

#include "fs_types.h"

namespace xormend::fs {

class Place;
class TempFile;

void watch_stop_signals();
void set_change_pending(bool pending);
bool stop_requested();
// Ends the process as the noted signal does.
[[noreturn]] void end_by_noted_signal();
// What a stop signal that ends the run at once removes first, from its
// handler, since the undo cannot run there: the temporary file while it has
// a name, and the backup name while it holds the old file (moved: the old
// file was moved there, and goes back). Null forgets. Noted and forgotten
// while stop signals are held.
void remove_on_signal(const TempFile* temp);
void undo_on_signal(const Place* backup, const Place* target, const FileId& old, bool moved);

// Holds stop signals back for its lifetime: the steps that make a change
// visible are not cut in two. A signal that arrives meanwhile takes effect
// afterwards.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// For the systems' handlers: true where the signal is noted (a change is
// pending and none was noted before), false where it ends the run now.
// Safe in a signal handler.
bool note_stop(int signal_number);
// The signal noted, or 0.
int noted_stop();

}  // namespace xormend::fs
