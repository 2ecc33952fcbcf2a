// xormend: creates and applies mend files, patches that turn one version
// of a file into the next by exclusive-or.
#include <cstdio>

#include "command_line.h"

int main(int argc, char** argv) { return xormend::run_xormend(argc, argv, stdout, stderr); }
