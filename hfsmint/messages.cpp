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
  errno = 0;
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return status_ok;
  std::fprintf(stderr, "Could not write standard output: %s\n", std::strerror(errno != 0 ? errno : EIO));
  return status_output;
}

}  // namespace

int print_help() {
  return print_on_standard_output(
      "hfsmint: DOSfilename volumename numberofsectors\n"
      "Writes a blank Macintosh HFS volume image; see the manual page hfsmint(1).\n");
}

// HFSMINT_VERSION is the project's version, passed in by the build.
int print_version() { return print_on_standard_output("hfsmint " HFSMINT_VERSION "\n"); }

int report_usage() {
  std::fputs("hfsmint: DOSfilename volumename numberofsectors\n", stderr);
  return status_usage;
}

int report_long_volname() {
  std::fputs("Volume name must be <= 27 characters long\n", stderr);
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

int report_bad_epoch() {
  std::fputs("SOURCE_DATE_EPOCH must be a decimal number of seconds from 0 to 4102444799\n", stderr);
  return status_bad_epoch;
}

int report_open_failure(const char* filename) {
  std::fprintf(stderr, "Could not open \"%s\"\n", filename);
  return status_output;
}

void report_write_failure(const char* filename, int error) {
  std::fprintf(stderr, "Could not write \"%s\": %s\n", filename, std::strerror(error));
}

int format_assertion(char* buffer, std::size_t size, const char* expression, int line) {
  return std::snprintf(buffer, size, "Assertion failed: %s, file %s, line %d\n", expression, source_name, line);
}

}  // namespace hfsmint
