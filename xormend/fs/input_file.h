// The inputs: a regular file open for reading, its bytes handed to the pass
// in place (mapped, where the system can; its holes as zeros that are never
// read), and the guard for a mapped page that cannot be read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "byte_io.h"
#include "carried.h"
#include "fs_types.h"
#include "place.h"

namespace xormend::fs {

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens a name that the user gave (symbolic links followed). A FIFO or a
  // device is opened without waiting on it, then refused like a directory.
  Opened open(const char* name);
  // Opens the file at place; a symbolic link as its last part is refused.
  Opened open_at(const Place& place);
  void close();

  std::int64_t size() const { return size_; }  // when it was opened
  FileId id() const { return id_; }
  unsigned permissions() const { return permissions_; }  // the 0777 bits
  Carried carried() const;

  // Reads up to count bytes at offset; false on a read error.
  bool read_at(std::int64_t offset, unsigned char* bytes, std::size_t count, std::size_t& nread);
  // Asks the system to tell of any writer from now on (a read lease, held
  // until the file is closed): watched where nobody has the file open for
  // writing (a writable mapping included) and the system will tell when
  // anyone opens it so; open_elsewhere where another process has it open
  // for writing now; not_told where the system grants no such promise here
  // (a file of another owner, a network file system, leases turned off, one
  // file watched already, Windows).
  enum class Writers { watched, open_elsewhere, not_told };
  Writers watch_writers();
  // The same test, with nothing kept: a lease granted is given up at once.
  Writers look_for_writers();
  bool writers_watched() const { return watched_; }
  // True while nothing has changed the file since it was opened; where
  // writers are watched, also while nobody has opened it for writing.
  bool unchanged() const;
  // Where the file holds data between start and end (not holes), as far as
  // the file system tells; all of it where it does not.
  std::vector<Range> data_between(std::int64_t start, std::int64_t end) const;
  // The bytes from offset to the size the file had when it was opened.
  std::unique_ptr<ByteSource> bytes_from(std::int64_t offset);

 private:
  friend class BlockSharing;
  Opened finish_open();
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::int64_t modified_ns_ = 0;
  std::int64_t changed_ns_ = 0;
  FileId id_;
  unsigned permissions_ = 0644;
  bool watched_ = false;
};

// The run of data or of hole at an offset, asked for on a thread of its
// own (every signal blocked there) where the system gives one: the file
// system may walk the whole run to find its end (tmpfs looks at every page
// of a file for its first hole), and the caller goes on meanwhile, with the
// other input's walk. None on Windows.
class RegionAhead {
 public:
  RegionAhead() = default;
  RegionAhead(const RegionAhead&) = delete;
  RegionAhead& operator=(const RegionAhead&) = delete;
  ~RegionAhead();
  void start(int fd, std::int64_t offset, std::int64_t end);
  // Waits for the run asked for at offset; false where none was asked for
  // there, or no thread could be had.
  bool take(std::int64_t offset, std::int64_t& run_end, bool& hole);
  struct Asked;

 private:
  Asked* asked_ = nullptr;
};

// Reads exactly count bytes of fd at offset at, from any thread; false
// where a read failed or the file ends before them (it is shorter now).
bool read_exactly_at(int fd, std::int64_t at, unsigned char* bytes, std::size_t count);

// Runs work over bytes that may be mapped from files. False when a mapped
// page could not be read (the file shrank, or the disk failed): the work was
// cut short, and fault is the address that failed.
bool run_guarded(void (*work)(void*), void* context, const void*& fault);

// An input's windows mapped in turn, where the system maps files
// (input_posix.cpp; on Windows none is: input_windows.cpp). The window
// before the current one stays mapped, so that mapped bytes stay in place
// until the position is a window past them.
class MappedWindows {
 public:
  MappedWindows(int fd, std::int64_t from, std::int64_t end);
  ~MappedWindows();
  MappedWindows(const MappedWindows&) = delete;
  MappedWindows& operator=(const MappedWindows&) = delete;

  // Up to max bytes at position, mapped, to the end of its window; none
  // where the file cannot be mapped.
  Bytes at(std::int64_t position, std::size_t max);
  bool holds(const void* address) const;
  // From now on, the window that at() leaves is handed out by left() (once)
  // rather than unmapped there; a window not taken before the next one is
  // left is unmapped then, as before.
  void leave_unmapping() { leaving_ = true; }
  PagesToGiveBack left();
  // The offset of a byte of the current window, or -1.
  std::int64_t position_of(const unsigned char* byte) const;
  // How far past their end mapped bytes stay in place (0 where nothing is
  // mapped); whether reads by position of one file may run on several
  // threads at once without waiting for each other.
  static const std::size_t kept;
  static const bool parallel_reads;

 private:
  int fd_;
  std::int64_t end_;
  const unsigned char* map_ = nullptr;
  std::int64_t map_start_ = 0;
  std::size_t map_length_ = 0;
  const unsigned char* previous_map_ = nullptr;
  std::size_t previous_length_ = 0;
  bool leaving_ = false;
  const unsigned char* left_map_ = nullptr;
  std::size_t left_length_ = 0;
};

// An input read a block at a time into a buffer of its own, up to the end
// it had when it was opened: where it cannot be mapped.
class BlockReader {
 public:
  BlockReader(int fd, std::int64_t end) : fd_(fd), end_(end) {}
  // Up to max bytes at position, read no further than that; none at the
  // end, or once a read has failed (a file that ends before its size did
  // has shrunk: that is no end).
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

}  // namespace xormend::fs
