// The driver of hfsmint, kept out of main so that tests can drive the writers.
#pragma once

#include "volume.h"

namespace hfsmint {

// Every writer in image order, then the image's final length.
void write_volume(VolumeInfo* infop);

// The whole program: returns the exit status (assertions and failed writes
// end the program themselves).
int run(int argc, char** argv);

} // namespace hfsmint
