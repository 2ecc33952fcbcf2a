/*
 * Turns the outcomes of a run into text and, where the program can still return normally, into its
 * exit status. Help and version text share one checked path to standard output, while refusals go
 * to standard error and return the status that run passes on. The write-failure and assertion
 * functions return no status, because their callers end the process themselves.
 */
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hfsmint {

namespace {

// The name that assertion messages give as the source of the check.
constexpr const char* source_name = "hfsmint";

// Output to a full disk or a closed pipe shows at the latest when the
// stream is flushed.
int print_on_standard_output(const char* text) {
  // Cleared first, so that a value left by an earlier call is not reported as the reason.
  errno = 0;
  // A failed fputs skips the flush, so errno still holds the first failure.
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return status_ok;
  // EIO stands in when the stream failed without setting errno.
  std::fprintf(stderr, "Could not write standard output: %s\n", std::strerror(errno != 0 ? errno : EIO));
  return status_output;
}

}  // namespace

// The limits and statuses are literals here, so a changed constant in messages.h needs the same
// change in this text.
int print_help() {
  return print_on_standard_output(
      "Usage: hfsmint DOSfilename volumename numberofsectors\n"
      "  or:  hfsmint --help\n"
      "  or:  hfsmint --version\n"
      "Write a blank classic Macintosh HFS volume image of numberofsectors\n"
      "sectors of 512 bytes, named volumename, to DOSfilename.\n"
      "\n"
      "  DOSfilename      the image, created or emptied; on a regular file the\n"
      "                   free space is left as holes\n"
      "  volumename       0 to 27 bytes, used as given, without ':'\n"
      "  numberofsectors  a decimal number from 100 to 1073676290 (800K: 1600,\n"
      "                   1440K: 2880, 1 GiB: 2097152)\n"
      "  --help           print this help and exit\n"
      "  --version        print the version and exit\n"
      "Each option counts as one only when it is the one and only argument.\n"
      "\n"
      "The volume is dated with the local time, or with SOURCE_DATE_EPOCH\n"
      "(seconds since 1970-01-01 00:00:00 UTC) when that is set.\n"
      "\n"
      "Example:\n"
      "  hfsmint floppy.img \"System Disk\" 1600\n"
      "\n"
      "Exit status:\n"
      "  0    the image is written (or this help or the version printed)\n"
      "  255  not exactly three arguments\n"
      "  253  the volume name is longer than 27 bytes or holds a ':'\n"
      "  254  the number of sectors is below 100 or above 1073676290\n"
      "  251  SOURCE_DATE_EPOCH is not a number of seconds from 0 to 4102444799\n"
      "  252  the image (or standard output) cannot be opened or written\n"
      "  3    an internal consistency check failed\n"
      "\n"
      "Full documentation: man hfsmint\n");
}

// HFSMINT_VERSION is the project's version, passed in by the build.
int print_version() { return print_on_standard_output("hfsmint " HFSMINT_VERSION "\n"); }

// Also reached by --help with one other argument, since run honours the option only when it stands
// alone.
int report_usage() {
  std::fputs(
      "hfsmint: DOSfilename volumename numberofsectors\n"
      "Try 'hfsmint --help' for more information.\n",
      stderr);
  return status_usage;
}

int report_long_volname() {
  std::fputs("Volume name must be <= 27 characters long\n", stderr);
  return status_bad_volname;
}

// run tests the length first, so an overlong name with a ':' gets only the length message.
int report_volname_separator() {
  std::fputs("Volume name must not contain ':'\n", stderr);
  return status_bad_volname;
}

int report_too_few_nsecs() {
  std::fputs("Need nsecs >= 100\n", stderr);
  return status_bad_nsecs;
}

int report_too_many_nsecs() {
  std::fputs("Need nsecs <= 1073676290\n", stderr);
  return status_bad_nsecs;
}

// An unset variable never leads here; only a set one that fails to parse does.
int report_bad_epoch() {
  std::fputs("SOURCE_DATE_EPOCH must be a decimal number of seconds from 0 to 4102444799\n", stderr);
  return status_bad_epoch;
}

int report_open_failure(const char* filename, int error) {
  std::fprintf(stderr, "Could not open \"%s\"\nReason: %s\n", filename, std::strerror(error));
  return status_output;
}

void report_write_failure(const char* filename, int error) {
  std::fprintf(stderr, "Could not write \"%s\": %s\n", filename, std::strerror(error));
}

// The result is snprintf's: the untruncated length, or a negative value on failure. A 600-byte
// message in a 512-byte buffer returns 600, which assertion_failed cuts to 511.
int format_assertion(char* buffer, std::size_t size, const char* expression, int line) {
  return std::snprintf(buffer, size, "Assertion failed: %s, file %s, line %d\n", expression, source_name, line);
}

}  // namespace hfsmint
