// The outcome of one step: success, or the failure that ends the run.
#pragma once

#include <string>

namespace xormend {

enum class Message {
  none,
  // The mend file's long-standing messages.
  usage,                   // wrong number of arguments
  cant_open,               // NAME: the mend file, or in apply mode the old file
  old_name_too_long,       // create mode, 80 characters or more; no line end
  bak_name_too_long,       // likewise
  trouble_writing_header,  // create mode: a header write
  couldnt_open,            // NAME: create mode's inputs; apply mode's new file
  trouble_writing_file,    // the XOR data or the new file
  truncated,               // NAME: a mend file shorter than its header
  unknown_version,
  corrupted,  // NAME: a byte sum that does not match
  // The same, with a line of this implementation's after it.
  corrupted_patched,   // OLD, BAK: the old file is the new file already; BAK holds the old
  corrupted_not_from,  // OLD: the old file is not the file the mend file was made from
  // Chosen by this implementation.
  couldnt_read,          // NAME: a read failed (not the end of the file)
  climbing_name,         // NAME: absolute or with a ".." part
  control_name,          // NAME: with a control byte
  empty_name,            // ROLE: an empty name (ROLE: old file, backup, ...)
  directory_name,        // NAME: a name whose last part is empty or "."
  same_names,            // BAK, OLD: the backup name leads to the old file's name
  link_in_name,          // NAME: a symbolic link in a name from the mend file
  not_regular,           // NAME: a directory, a device or a pipe
  same_file,             // NAME, OTHER: create mode's mend file is one of its inputs
  backup_exists,         // OLD, BAK: the backup name is taken
  couldnt_move,          // OLD, BAK: the backup could not be made otherwise
  messages_lost,         // NAME: applied, but standard output could not be written
  couldnt_keep,          // NAME, WHAT: a note, not a failure: what the new file could not keep
  output_lost,           // --help or --version: standard output could not be written
  terminal_output,       // create mode: the mend file would go to a terminal
  changed_input,         // NAME: create mode: an input changed between the passes over a stream
  out_of_memory,         // the memory that the run needs could not be had
  truncated_compressed,  // NAME, TOOL: truncated, and it begins as TOOL's files do
  version_compressed,    // NAME, TOOL: an unknown version, likewise
  open_for_writing,      // NAME: apply mode: another process has the old file open for writing
  old_changed,           // NAME: apply mode: the old file changed, or was opened for writing, during the run
  stopped,               // a signal asked the run to stop; nothing is printed
};

// A failure carries its message and up to two names for it. The names point
// into the command line or into the mend header record, both of which
// outlive the report.
struct [[nodiscard]] Status {
  Message message = Message::none;
  const char* name = nullptr;
  const char* other_name = nullptr;
  // Names that the failed run made and could not take back, with ", "
  // between them; empty when it left nothing.
  std::string left_behind;
  // The system's reason, an errno value, said at the end of a line whose
  // wording is this program's own; 0: none.
  int error = 0;

  bool ok() const { return message == Message::none; }
};

inline Status success() { return {}; }
inline Status failure(Message message, const char* name = nullptr, const char* other_name = nullptr) {
  return {message, name, other_name, {}, 0};
}
inline Status because(Status status, int error) {
  status.error = error;
  return status;
}

}  // namespace xormend
