// Signals that ask the run to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and
// SIGPIPE sent by another process; on Windows Ctrl-C and Ctrl-Break): while
// a change is pending they are noted, and the run undoes what it made and
// then ends with the signal; once the change is made (too late to undo)
// they are noted too, and the run finishes as if they had not come;
// otherwise, or asked a second time, they end the run at once. A signal ignored by whoever started the run (nohup)
// stays ignored. The SIGPIPE that a write to a pipe without a reader
// raises never ends the run: the write fails (EPIPE), and the failure is
// reported where it is found, as a full disk is. The rule is in
// stop_signals.cpp; each system's file catches the signals and, ending the
// run at once, undoes what is on the list of UndoOnStop below.
#pragma once

#include <string>

#include "fs_types.h"

namespace xormend::fs {

class Place;
struct Directory;

void watch_stop_signals();
bool stop_requested();
// The change is made and can no longer be undone (the new file holds its
// name): from now on a first stop signal is noted and then let be. Called
// while stop signals are held.
void change_made();
// Ends the process as the noted signal does.
[[noreturn]] void end_by_noted_signal();

// What a stop signal that ends the run at once undoes first, from its
// handler, since the run's own undo cannot run there. Each object that
// makes something to undo (the temporary file, the backup name) holds one
// and is its only user: it activates it the moment the thing is made and
// deactivates it once the thing is committed or removed. Nothing else
// touches the list that the handler walks, so nothing is forgotten or
// undone twice. Its states:
//
//   inactive --activate_*--> active --deactivate (or destroyed)--> inactive
//
// activate_* again, while active, changes what is undone. While anything
// is active a change is pending: a stop signal is noted and the run
// undoes what it made itself. Both calls are made while stop signals are
// held; where what is to be undone cannot be kept ready for the handler (a
// name too long), the entry still counts, and the handler leaves it.
class UndoOnStop {
 public:
  UndoOnStop() = default;
  UndoOnStop(const UndoOnStop&) = delete;
  UndoOnStop& operator=(const UndoOnStop&) = delete;
  ~UndoOnStop() { deactivate(); }

  // A temporary file: its name is removed. An empty name (a file that has
  // none yet) leaves nothing to remove.
  void activate_removal(const Directory& directory, const std::string& name);
  // A backup name made for the file old, which target names: taken back
  // while it still holds that file (moved: the old file was moved there,
  // and goes back where target's name is free).
  void activate_take_back(const Place& backup, const Place& target, const FileId& old, bool moved);
  void deactivate();

 private:
  // Counts it as active (stop_signals.cpp); the system's part keeps the
  // handler's copy of the undo in a slot, and forgets it.
  void activate();
  void forget();
  bool active_ = false;
  int slot_ = -1;  // the handler's copy, where one is kept
};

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
