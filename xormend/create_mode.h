// Create mode: the mend file that turns one file into another.
#pragma once

#include <cstdio>

#include "status.h"

namespace xormend {

// Writes the mend file mend_name that turns old_name into new_name, naming
// bak_name as the backup. Prints nothing but, on notes, what an earlier
// mend file carried that the new one could not keep; the outcome tells what
// failed.
Status create_mode(const char* mend_name, const char* old_name, const char* new_name, const char* bak_name,
                   std::FILE* notes);

}  // namespace xormend
