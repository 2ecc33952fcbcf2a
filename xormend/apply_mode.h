// Apply mode: a mend file turns the old file it names into the new one.
#pragma once

#include <cstdio>

#include "mend_header.h"
#include "status.h"

namespace xormend {

// Verifies the mend file mend_name and the old file it names while it
// builds the new file from them, then keeps the old file under its backup
// name and puts the new file in its place: all of it, or nothing. Progress
// lines go to progress; what the old file carried that the new one could
// not keep, to notes. The header, and the record read from it once (whose
// names point into it), are the caller's, since a failure's names may
// point into them, and the caller may name the old file after the run.
// The mend file "-" is standard input. With check_only, the same checks,
// and nothing is made: what applying would do is said instead.
Status apply_mode(const char* mend_name, MendHeader& header, HeaderRecord& record, std::FILE* progress,
                  std::FILE* notes, bool check_only = false);

}  // namespace xormend
