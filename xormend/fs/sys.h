// The system calls that the file layer stands on, one thin call each over
// a descriptor, with no policy of their own: sys_posix.cpp and
// sys_windows.cpp give them. The rooms above them (inputs, outputs,
// temporary files) decide what to call and what a failure means.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs_types.h"

namespace xormend::fs::sys {

// The whole of count bytes, at the descriptor's position or at offset;
// false on any failure.
bool write_all(int fd, const unsigned char* bytes, std::size_t count);
bool write_all_at(int fd, const unsigned char* bytes, std::size_t count, std::int64_t offset);
// The whole of first_count bytes of first, then of count bytes of bytes,
// one after the other from offset on: one call where the system has one.
bool write_two_at(int fd, const unsigned char* first, std::size_t first_count, const unsigned char* bytes,
                  std::size_t count, std::int64_t offset);
// Up to count bytes at offset: the count read, 0 at the end, -1 on failure.
std::int64_t read_at(int fd, unsigned char* bytes, std::size_t count, std::int64_t offset);
// Cuts or extends the file to size bytes; false on failure.
bool set_size(int fd, std::int64_t size);
// Reserves room for length bytes from offset without changing the file's
// size: false only where the file system has no room (not where it cannot
// reserve). Gives room back as a hole: false on failure.
bool reserve_range(int fd, std::int64_t offset, std::int64_t length);
bool punch_hole(int fd, std::int64_t offset, std::int64_t length);
// Whether the file's data live in memory only (a tmpfs), on no device
// whose room could be laid out ahead; false where it cannot be told.
bool kept_in_memory(int fd);
// The run of data or of hole that offset lies in, as the file system tells
// it now, cut at end: the one call that finds holes. All of it data where
// the file system does not tell; a hole that runs to the file's end (or
// lies past it) ends at end.
struct Region {
  std::int64_t end = 0;
  bool hole = false;
};
Region region_at(int fd, std::int64_t offset, std::int64_t end);
// The file's size now, or -1 where it cannot be told.
std::int64_t size_of(int fd);
// The file system's block size for the file, or 0 where it is not known.
std::uint32_t block_size_of(int fd);
// Makes length bytes of to_fd from offset on share the blocks of from_fd at
// the same offset; false where the file system refuses.
bool share_range(int to_fd, int from_fd, std::int64_t offset, std::int64_t length);
// Marks a fresh file as one whose skipped blocks are holes (where the file
// system needs to be told); the size of a block that can be a hole, or 0
// where it is not known.
std::uint32_t allow_holes(int fd);
// Starts writing length bytes from offset to the disk, without waiting;
// waits until such bytes are written. False when the disk failed them; true
// where the system has no such call (the flush at the end does it all).
bool start_write_back(int fd, std::int64_t offset, std::int64_t length);
bool wait_written_back(int fd, std::int64_t offset, std::int64_t length);
// Pushes the file's written bytes to the disk and waits; false on failure.
bool flush(int fd);
// The same for its data and what reading them back needs (its size), not
// its times: false on failure.
bool flush_data(int fd);
// Closes the descriptor; false where the close reports an error.
bool close_file(int fd);
// Closes the descriptor of a file whose names are gone, where the system
// can, in a child process that nobody waits for: the freeing of its room,
// which the last close does, then takes none of the caller's time.
void close_in_background(int fd);
// Opens name for writing as "wb" does (created, or emptied), never waiting
// for a reader of a FIFO: the descriptor, or -1.
int open_for_writing(const char* name);
// Opens name for reading, waiting for a FIFO's writer: the descriptor, or
// -1.
int open_for_reading(const char* name);
// Up to count bytes at the descriptor's position: the count read, 0 at the
// end, -1 on failure.
std::int64_t read_on(int fd, unsigned char* bytes, std::size_t count);
// Waits up to ms milliseconds for bytes to read (or the end) on a stream:
// false if none came; true also where the system cannot wait so.
bool wait_readable(int fd, int ms);
// Whether the descriptor is a pipe, a FIFO or a socket, whose bytes come
// once and in order; a regular file; a terminal (on Windows, a console).
bool is_stream(int fd);
bool is_regular(int fd);
bool is_terminal(int fd);
// Asks for a pipe's buffer to hold bytes bytes (where the system lets the
// size be set): fewer, longer reads and writes across it.
void widen_pipe(int fd, int bytes);
// A second descriptor of the same open file, or -1.
int duplicate(int fd);
// Whether name leads to a FIFO, links followed.
bool names_fifo(const char* name);
// The descriptor's position, or -1 where it has none (a pipe).
std::int64_t position(int fd);
// Which file the descriptor is open on.
std::optional<FileId> id_of(int fd);

}  // namespace xormend::fs::sys

namespace xormend::fs {

// Whether standard error is a terminal (on Windows, a console), and bytes
// written to it straight away.
bool standard_error_is_terminal();
void write_standard_error(const std::string& bytes);
// Makes a standard stream pass its bytes unchanged, as streams on POSIX
// systems always do (on Windows, "\n" is otherwise written as "\r\n").
void use_binary_mode(std::FILE* stream);
// Makes a stream write each line as soon as it is ended, so that a run that
// a signal ends at once has lost no line that it printed. Before the
// stream's first use.
void write_each_line(std::FILE* stream);
// The system's reason for the last call of the file layer that failed on
// this thread, as an errno value, whose words strerror gives; 0 where it is
// not known. Asked at once, before anything else calls the system.
int last_error();

}  // namespace xormend::fs
