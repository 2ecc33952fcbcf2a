// Where the pass's output goes: a device or a pipe, written as it is, or a
// fresh regular file (a temporary file), which leaves holes, reserves room,
// writes back as it goes and may share blocks with the old file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "byte_io.h"
#include "flush_behind.h"
#include "fs_types.h"

namespace xormend::fs {

class InputFile;
class BlockSharing;

// The size of a new file that is known only once it is written.
inline constexpr std::int64_t unknown_size = INT64_MAX;

// Create mode's mend file where that is a device or a pipe: opened as "wb"
// opens it (created, or emptied), never waiting for a reader of a FIFO.
// Bytes are written in batches; a failure may show only when a batch is.
class DirectOutput final : public ByteSink {
 public:
  DirectOutput() = default;
  DirectOutput(const DirectOutput&) = delete;
  DirectOutput& operator=(const DirectOutput&) = delete;
  ~DirectOutput() override;

  bool open(const char* name);
  // Standard output (a copy of its descriptor), written forward only.
  bool open_standard_output();
  std::optional<FileId> id() const;
  // Whether the output is a terminal, where a mend file is no use.
  bool is_terminal() const;
  bool write(Bytes bytes) override;
  // Writes what is batched.
  bool push();
  // True when the output can go back to its start (a device, not a pipe).
  bool can_rewrite_start() const { return start_ >= 0; }
  // Writes bytes over the start of the output (the mend header, once its
  // sums are known), after what is batched.
  bool rewrite_start(Bytes bytes);
  // Writes what is batched and closes; false if anything failed.
  bool close();
  // The system's reason for the first failure (an errno value), or 0.
  int error() const { return error_; }

 private:
  bool started();
  bool noted(bool ok);
  int error_ = 0;
  int fd_ = -1;
  std::int64_t start_ = -1;  // where writing began; -1 where it cannot go back
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t buffered_ = 0;
  bool failed_ = false;
};

// The write-back to the disk of a new file's data, started as they are
// written, so that the flush at the end is short: each time enough more
// bytes of data are written, their write-back is started over the range
// they lie in, never over the holes before them, the step started a few
// steps before is waited for, and what is written back is flushed behind
// the writes.
class WriteBack {
 public:
  // count bytes of data were written at offset to the file open at fd;
  // false where the disk failed a write-back or a flush behind (the file's
  // flush after it may then succeed: the error is reported to one caller
  // only).
  bool wrote(int fd, std::int64_t offset, std::int64_t count);
  // Waits for the flush behind under way, before the file's own flush and
  // before its descriptor is closed; false where any failed.
  bool finish() { return behind_.finish(); }
  // The system's reason for a flush behind that failed, or 0.
  int error() const { return behind_.error(); }

 private:
  // Steps whose write-back may be under way at once.
  static constexpr unsigned steps_in_flight = 4;
  std::int64_t bytes_ = 0;          // written since the last step began
  std::int64_t from_ = 0, to_ = 0;  // where they lie
  Range started_[steps_in_flight];  // the steps started last, oldest next
  unsigned next_ = 0;
  FlushBehind behind_;
};

// A fresh regular file written from its start. Its write-back to the disk is
// started as its data grow, so that the flush at the end is short.
class FileOutput final : public ByteSink {
 public:
  FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  ~FileOutput() override;

  // Takes the descriptor of a fresh, empty regular file, to close it.
  void adopt(int fd);
  int descriptor() const { return fd_; }
  std::optional<FileId> id() const;

  // Bytes that no record tells of are looked at here (the caller's own).
  bool write(Bytes bytes) override;
  bool write_made(Bytes bytes, const ZeroRecord& record) override;
  bool write_zeros(std::int64_t count) override;
  std::int64_t offset() const override { return written_; }
  // Writes bytes over the start of the file (the mend header).
  bool rewrite_start(Bytes bytes);

  // From now on blocks of zeros are left as holes (bytes read back are the
  // same, and they take no room).
  void leave_holes();
  // For a file of size bytes that leaves holes: gives it its size and
  // reserves room for the bytes of these ranges only, the most that can
  // hold anything but zeros, so that a full disk is found at once. Where
  // the file system has no room for all of them, the room is given back
  // and the writes tell: the new file may still fit, as its zeros are
  // holes. A block of zeros inside them is still left as a hole. In
  // memory (a tmpfs) nothing is reserved: the writes find a full file
  // system. False when the size cannot be given.
  bool reserve(const std::vector<Range>& ranges, std::int64_t size);
  // For a file of size bytes on the file system of old: from now on, each
  // long run of whole blocks where the first input is zero (the XOR data
  // of an unchanged part) is taken from old, at the same offset, by sharing
  // its blocks rather than copying them; blocks of zeros elsewhere are
  // holes where holes are left. False, and nothing changed, where the file
  // system cannot share. size may be unknown_size (the XOR data come from a
  // stream): the file's last part of a block is then written.
  bool share_from(const InputFile& old, std::int64_t size);
  // Before anything is written: nothing is shared after all. False.
  bool stop_sharing();
  // True once any bytes were taken from the old file as it is now, shared
  // or copied, rather than from the bytes the pass combined.
  bool took_from_old() const;

  // Writes what is held back (a last run of zeros, a run not yet shared)
  // and gives the file its full length; false if anything written failed.
  bool complete();
  // Pushes the written bytes to the disk and waits for them.
  bool flush();
  // Closes the file; false if anything failed.
  bool close();
  // The system's reason for the first failure (an errno value), or 0.
  int error() const { return error_; }

 private:
  // ok, noting the system's reason where it is false.
  bool noted(bool ok);
  bool write_through(const unsigned char* bytes, std::size_t count);
  bool write_sparse(const unsigned char* bytes, const ZeroRecord& record);
  bool leave_hole(std::int64_t start, std::int64_t end);
  bool write_data(const unsigned char* bytes, std::size_t count, std::int64_t at);
  bool write_held();

  int fd_ = -1;
  std::int64_t written_ = 0;
  bool failed_ = false;
  int error_ = 0;
  // Holes: the size of a block that can be one, what room was reserved and
  // is not yet passed (the next range last), where the zeros skipped last
  // begin (or -1).
  bool holes_ = false;
  std::uint32_t block_size_ = 4096;
  std::vector<Range> reserved_;
  std::int64_t zeros_from_ = -1;
  // The bytes of data that end a write part-way into a page, held back to
  // begin the next write where it goes on from them: the blocks that the
  // pass hands out begin where its inputs' windows and holes begin, which
  // need not be a page of the output (a mend file's data begin after its
  // header), and writes that begin part-way into a page cost the kernel
  // more pages to allocate, in smaller pieces.
  static constexpr std::size_t page = 4096;
  unsigned char held_[page];
  std::int64_t held_at_ = 0;
  std::size_t held_count_ = 0;
  WriteBack write_back_;
  std::unique_ptr<BlockSharing> sharing_;
  bool size_unknown_ = false;
};

}  // namespace xormend::fs
