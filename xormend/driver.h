// The xormend program: the command line, create mode and apply mode.
#pragma once

#include <cstdio>

#include "mend_header.h"
#include "status.h"

namespace xormend {

inline constexpr char default_mend_name[] = "xormend.dat";

// Writes the mend file mend_name that turns old_name into new_name, naming
// bak_name as the backup. Prints nothing but, on notes, what an earlier
// mend file carried that the new one could not keep; the outcome tells what
// failed.
Status create_mode(const char* mend_name, const char* old_name, const char* new_name, const char* bak_name,
                   std::FILE* notes);

// Verifies the mend file mend_name and the old file it names while it
// builds the new file from them, then keeps the old file under its backup
// name and puts the new file in its place: all of it, or nothing. Progress
// lines go to progress; what the old file carried that the new one could
// not keep, to notes. The header record is the caller's, since a failure's
// names may point into it.
Status apply_mode(const char* mend_name, MendHeader& header, std::FILE* progress, std::FILE* notes);

// The whole program; returns its exit status.
int run_xormend(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace xormend
