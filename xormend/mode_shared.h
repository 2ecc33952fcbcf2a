// What create mode and apply mode share: the checks of a name before it is
// used, opening an input named by the user, the note of what a new file
// could not keep, the outcome of the final rename, what a failed run left
// behind, and how a failed pass is told.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "file_update.h"
#include "input_file.h"
#include "pass.h"
#include "status.h"

namespace xormend {

// The names of a run, as a line about one calls it.
inline constexpr char old_file_role[] = "old file";
inline constexpr char new_file_role[] = "new file";
inline constexpr char backup_role[] = "backup";
inline constexpr char mend_file_role[] = "mend file";

// The decision on the names of a mend file, which create mode, --check and
// apply mode all take: create mode records no name that applying would
// refuse. A name that could reach outside the tree or drive a terminal is
// refused, and so is an empty one (role says whose) and one that names a
// directory.
Status check_name(const char* name, const char* role);
// The backup name must not lead to the old file's name: applying would
// find it taken, always.
Status check_name_pair(const char* old_name, const char* bak_name);

// Create mode's inputs are named by the user: links are followed, but only
// a regular file is read.
Status open_input(fs::InputFile& file, const char* name);

// One line on notes of what a new file could not keep of what the old one
// carried; nothing when it kept everything.
// The line ends with the system's reason for the first of it.
void note_not_kept(std::FILE* notes, const char* name, const fs::NotKept& not_kept);

// "Trouble writing file", which the line after it tells more of: the file
// that could not be written, as role (new_file_role, mend_file_role) and
// name, with the system's reason (an errno value; 0 where none is known).
Status trouble_writing(const char* role, const char* name, int error);

// What the rename of the new file over the old name ended in; a failure
// names the file as trouble_writing does.
Status committed(FileUpdate& update, const char* role, const char* name);

// A failure after which the update could not take back all it made names
// what is left, as the user names it: the backup by backup_name (when there
// is one), a temporary file by the directory part of target_name and its
// own. A success passes through untouched.
Status with_leftovers(Status status, FileUpdate& update, const std::string& target_name, const char* backup_name);

// The failure that a pass ended in, the first of: stopped, a read of either
// input, the output; success when it ended well.
Status pass_failure(const PassResult& result, const char* first_name, const char* second_name);

}  // namespace xormend
