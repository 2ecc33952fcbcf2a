// What the POSIX systems' rooms of the file layer share of names.
#pragma once

#include "fs_types.h"

namespace xormend::fs {

// What the failed open of a name in the directory open at dir_fd tells
// (errno as the open left it): missing, a link, or failed.
Opened why_not_opened(int dir_fd, const char* name);

}  // namespace xormend::fs
