/*
 * Passes the arguments to run and returns its result as the exit status.
 */
#include "hfsmint.h"

int main(int argc, char** argv) { return hfsmint::run(argc, argv); }
