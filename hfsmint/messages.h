// Exit statuses, the limits that the messages state, and every line that
// hfsmint prints. Each message is one function with its text written out
// as the literal format of its one call, so that the compiler checks the
// format against its arguments (-Wformat) and no text is passed as data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hfsmint {

inline constexpr int status_ok = 0;
inline constexpr int status_assertion = 3;
inline constexpr int status_bad_epoch = 251;
inline constexpr int status_output = 252;
inline constexpr int status_bad_volname = 253;
inline constexpr int status_bad_nsecs = 254;
inline constexpr int status_usage = 255;

inline constexpr std::uint32_t max_volname_length = 27;
// The byte that separates the names of an HFS path ("Disk:Folder:File"),
// which no name of a volume, a folder or a file holds.
inline constexpr char path_separator = ':';
inline constexpr std::int32_t min_nsecs = 100;
// The largest count for which every field of the image holds its exact value:
// one more sector makes 16384 sectors per allocation block, and the Desktop
// file's resource fork (512 blocks) then reaches 2^32 bytes, one past filRPyLen.
inline constexpr std::int32_t max_nsecs = 1073676290;
// 2099-12-31 23:59:59 UTC: the latest SOURCE_DATE_EPOCH accepted, well inside the
// years through 2100 for which the HFS date formula is exact.
inline constexpr std::uint64_t max_source_date_epoch = 4102444799;

// --help and --version: their lines on standard output; status 0, or 252
// after reporting that standard output could not be written.
int print_help();
int print_version();

// The refusals of the driver: each prints its line on standard error and
// returns the exit status that goes with it. The usage line is followed by
// one that points to --help, the failure to open by the system's reason (an
// errno value).
int report_usage();
int report_long_volname();
int report_volname_separator();
int report_too_few_nsecs();
int report_too_many_nsecs();
int report_bad_epoch();
int report_open_failure(const char* filename, int error);

// A failed write of the image, with the system's reason (an errno value).
void report_write_failure(const char* filename, int error);

// The assertion message, formatted into buffer as snprintf does; then the
// line that ends an abnormal termination.
int format_assertion(char* buffer, std::size_t size, const char* expression, int line);
inline constexpr char abnormal_termination[] = "Abnormal program termination\r\n";

}  // namespace hfsmint
