// Exit statuses and the exact texts that hfsmint prints, shared by the code and its tests.
#pragma once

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
inline constexpr std::int32_t min_nsecs = 100;
// The largest count for which every field of the image holds its exact value:
// one more sector makes 16384 sectors per allocation block, and the Desktop
// file's resource fork (512 blocks) then reaches 2^32 bytes, one past filRPyLen.
inline constexpr std::int32_t max_nsecs = 1073676290;
// 2099-12-31 23:59:59 UTC: the latest SOURCE_DATE_EPOCH accepted, well inside the
// years through 2100 for which the HFS date formula is exact.
inline constexpr std::uint64_t max_source_date_epoch = 4102444799;

inline constexpr const char* usage_message = "hfsmint: DOSfilename volumename numberofsectors\n";
inline constexpr const char* volname_message = "Volume name must be <= 27 characters long\n";
inline constexpr const char* too_few_nsecs_message = "Need nsecs >= 100\n";
inline constexpr const char* too_many_nsecs_message = "Need nsecs <= 1073676290\n";
inline constexpr const char* epoch_message =
    "SOURCE_DATE_EPOCH must be a decimal number of seconds from 0 to 4102444799\n";
inline constexpr const char* open_format = "Could not open \"%s\"\n";
inline constexpr const char* write_format = "Could not write \"%s\": %s\n";

inline constexpr const char* assertion_format = "Assertion failed: %s, file %s, line %d\n";
inline constexpr const char* abnormal_termination = "Abnormal program termination\r\n";
inline constexpr const char* source_name = "hfsmint";

} // namespace hfsmint
