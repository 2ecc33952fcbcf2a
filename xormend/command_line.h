// The front door of xormend: its arguments, the choice of mode, --help and
// --version, and how the outcome reaches the user.
#pragma once

#include <cstdio>

namespace xormend {

// The mend file's name when no "-f NAME" gives one.
inline constexpr char default_mend_name[] = "xormend.dat";

// The whole program; returns its exit status.
int run_xormend(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace xormend
