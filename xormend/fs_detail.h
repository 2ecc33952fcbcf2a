// Inside the file layer: what the part shared by both systems
// (fs_common.cpp) needs of each system's part (fs_posix.cpp,
// fs_windows.cpp), and the little that both parts share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "byte_io.h"
#include "fs.h"

namespace xormend::fs::detail {

// Bytes of a direct output (a device, a pipe) are written in batches.
inline constexpr std::size_t direct_buffer = std::size_t{128} << 10;

// Each system's: the whole of count bytes, at the descriptor's position or
// at offset; false on any failure.
bool write_all(int fd, const unsigned char* bytes, std::size_t count);
bool write_all_at(int fd, const unsigned char* bytes, std::size_t count, std::int64_t offset);
// Up to count bytes at offset: the count read, 0 at the end, -1 on failure.
std::int64_t read_at(int fd, unsigned char* bytes, std::size_t count, std::int64_t offset);
// Reserves room for length bytes from offset without changing the file's
// size: false only where the file system has no room (not where it cannot
// reserve). Gives room back as a hole: false on failure.
bool reserve_range(int fd, std::int64_t offset, std::int64_t length);
bool punch_hole(int fd, std::int64_t offset, std::int64_t length);
// Where the file holds data between start and end.
std::vector<Range> data_between(int fd, std::int64_t start, std::int64_t end);
// Cuts or extends the file to size bytes; false on failure.
bool set_size(int fd, std::int64_t size);
// The file system's block size for the file, or 0 where it is not known.
std::uint32_t block_size_of(int fd);
// Makes length bytes of to_fd from offset on share the blocks of from_fd at
// the same offset; false where the file system refuses.
bool share_range(int to_fd, int from_fd, std::int64_t offset, std::int64_t length);

#ifndef _WIN32
// What a file carries, read from a descriptor or from a name (links
// followed); and given to a descriptor, with what could not be given, in
// words.
Carried carried_by(int fd);
std::optional<Carried> carried_by_name(const char* name);
std::vector<std::string> give_carried(int fd, const Carried& carried);
#endif

// Both systems'.
bool all_zero(const unsigned char* bytes, std::size_t count);
// A name for a temporary file beside base that nobody takes for a file of
// their own: ".BASE.xormend-XXXXXX".
std::string temporary_name(const std::string& base);

// An input read a block at a time into a buffer of its own, up to the end
// it had when it was opened.
class BlockReader {
 public:
  BlockReader(int fd, std::int64_t end) : fd_(fd), end_(end) {}
  // Up to max bytes at position; none at the end, or once a read has failed
  // (a file that ends before its size did has shrunk: that is no end).
  Bytes at(std::int64_t position, std::size_t max);
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::int64_t end_;
  bool failed_ = false;
  std::unique_ptr<unsigned char[]> buffer_;
  std::int64_t buffer_start_ = 0;
  std::size_t buffer_length_ = 0;
};

}  // namespace xormend::fs::detail
