// The driver of hfsmint, kept out of main so that tests can drive the writers.
#pragma once

#include "volume.h"

namespace hfsmint {

// Every region writer, in image order.
void write_volume(VolumeInfo* infop);

// The whole program: returns the exit status (assertions and failed writes
// end the program themselves). --help or --version as the only argument
// prints the usage or the version on standard output instead.
int run(int argc, char** argv);

}  // namespace hfsmint
