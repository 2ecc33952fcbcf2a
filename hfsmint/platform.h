// The few services of the operating system that hfsmint uses, with one
// implementation for POSIX systems and one for Windows; nothing else in the
// program depends on the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace hfsmint::platform {

// Standard output and standard error take the program's lines as they are,
// without any translation of line ends.
void use_raw_standard_streams();

// Writes the bytes to standard error (descriptor 2) at once, bypassing the
// stream and its buffer, as far as the writes go.
void write_standard_error(const char* text, std::size_t length);

// Makes the named file standard output (descriptor 1), created or emptied,
// written as raw bytes. A file size limit then shows as a failed write, not
// as a signal. Returns 0, or the system's reason (an errno value).
int open_image(const char* name);

// True if the zero runs of the output may be left as holes by leave_hole: a
// regular file, which can be extended past its end.
bool can_leave_holes(int fd);

// Prepares such a file for holes: Windows marks it sparse, so that NTFS
// gives the holes no disk space; POSIX file systems need nothing.
void make_sparse(int fd);

// Moves nbytes forward and makes the file end there, so that the bytes
// skipped read as zeros. Returns 0 or the errno value of the failure.
int leave_hole(int fd, std::uint64_t nbytes);

// One write call each: the count written, or -1 with errno set. write_zeros
// writes at most a fixed batch of zero bytes, from one static buffer.
std::int64_t write_bytes(int fd, const std::uint8_t* bytes, std::uint64_t nbytes);
std::int64_t write_zeros(int fd, std::uint64_t nbytes);

// From now on, a stop signal (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT, and the
// SIGPIPE of a write to a closed pipe; on Windows Ctrl-C and Ctrl-Break)
// calls before_end, which must be safe in a signal handler, and then ends
// the run as the signal would have without it. A signal ignored by whoever
// started the run (nohup) stays ignored.
void on_stop_signals(void (*before_end)());

// True if fd is a terminal (on Windows: a console).
bool is_terminal(int fd);

// Milliseconds from some fixed moment, never going back; a cheap call.
std::uint64_t clock_ms();

// Broken-down time in UTC, and in the local time zone as TZ gives it.
std::tm utc_time(std::time_t time);
std::tm local_time(std::time_t time);

}  // namespace hfsmint::platform
