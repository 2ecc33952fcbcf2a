// Every line xormend prints, each with its format in one place, written so
// that the compiler checks every format against its arguments.
#pragma once

#include <cstdio>
#include <string>

#include "status.h"

namespace xormend {

namespace fs {
struct NotKept;
}

// How the lines name standard input, the mend file "-".
inline constexpr char standard_input_shown[] = "standard input";

// The line that reports a failure, names shown with their control bytes
// escaped; empty for success and for a run stopped by a signal.
std::string failure_line(const Status& status);

// The nouns of "Couldn't keep WHAT of NAME": what a new file could not
// keep, joined as the line reads them ("the owner, the group and the
// ACL").
std::string not_kept_words(const fs::NotKept& not_kept);

// What --help and --version print, on standard output.
void print_help(std::FILE* out);
void print_version(std::FILE* out, const char* version);

// Warnings, on standard error: the run goes on as it would without them.
// A setting of XORMEND_THREADS that the pass does without.
void print_threads_ignored(std::FILE* err, const char* setting);
// Create mode: a name that leads through a symbolic link, which apply mode
// will refuse.
void print_link_warning(std::FILE* err, const char* name);

// Progress lines of apply mode, on standard output.
void print_verifying(std::FILE* out, const char* name);
void print_moving(std::FILE* out, const char* old_name, const char* bak_name);
// After "Moving": the backup name was a second name of the old file, left
// by a run cut short, and is taken back before the backup is made again.
void print_taken_back(std::FILE* out, const char* bak_name, const char* old_name);
// A temporary file of the old file (or, in create mode, of the mend file),
// named as the user finds it, that a run killed at once left and this one
// removed.
void print_removed_leftover(std::FILE* out, const char* name);
// In place of "Moving": the old file's name was free and the backup name
// held the old file, verified, where a run cut short had moved it (a file
// system without hard links); the job is taken up from there.
void print_taken_up(std::FILE* out, const char* old_name, const char* bak_name);
void print_xormendrifying(std::FILE* out);
void print_done(std::FILE* out, const char* bak_name, const char* old_name);
// What --check found apply mode would do, on standard output.
void print_checked(std::FILE* out, const char* old_name, const char* bak_name, long long new_size);
// What --check found where applying would take up such a job.
void print_checked_taking_up(std::FILE* out, const char* old_name, const char* bak_name, long long new_size);
// After those lines, where applying would take such a second name back.
void print_would_take_back(std::FILE* out, const char* bak_name, const char* old_name);
// After those lines, where applying would remove such a temporary file.
void print_would_remove_leftover(std::FILE* out, const char* name);

}  // namespace xormend
