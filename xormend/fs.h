// The file layer: everything xormend asks of the operating system, and
// nothing else. What is the same on every system is in fs_common.cpp; each
// system's part (fs_posix.cpp, fs_windows.cpp) gives it the primitives of
// fs_detail.h. What a file carries besides its bytes (owner, attributes,
// ACL) is read and given in carried_posix.cpp; which blocks are shared with
// the old file is decided in share_plan.cpp, which knows no file.
// file_update.cpp builds the all-or-nothing change of a file on top of the
// layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "byte_io.h"
#include "share_plan.h"

namespace xormend::fs {

// One file told from another whatever its name (device and inode).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

enum class Opened { ok, missing, link, not_regular, failed };

// Bytes from start up to end.
struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const Range&) const = default;
};
// The ranges sorted, and those that touch or overlap joined.
std::vector<Range> joined(std::vector<Range> ranges);

// What a file carries besides its bytes, for the file that replaces it to
// keep: its permission bits (the set-ID bits among them), owner and group,
// and its extended attributes (its ACL among them). On Windows, whether it
// is read-only, in the owner's write bit.
struct Carried {
  unsigned mode = 0644;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// A name's directory, held open, and the name's last part in it.
class Place {
 public:
  Place() = default;
  Place(Place&& other) noexcept;
  Place& operator=(Place&& other) noexcept;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place();

  // Opens the directory part of name (the current directory if it has
  // none). With follow_links false, a symbolic link anywhere in that part
  // gives Opened::link; the last part is checked when it is opened.
  Opened open(const char* name, bool follow_links);
  const std::string& base() const { return base_; }

#ifdef _WIN32
  std::string path() const { return dir_ + base_; }
  const std::string& directory() const { return dir_; }
#else
  int directory() const { return dir_fd_; }
#endif

 private:
#ifdef _WIN32
  std::string dir_;  // with its closing separator, or empty
#else
  int dir_fd_ = -1;
#endif
  std::string base_;
};

// A regular file open for reading.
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
  // Asks the system to tell of any writer from now on: true where nobody
  // has the file open for writing (a writable mapping included) and the
  // system will tell when anyone opens it so; false where it cannot promise
  // that. Held until the file is closed.
  bool watch_writers();
  // True while nothing has changed the file since it was opened; where
  // writers are watched, also while nobody has opened it for writing.
  bool unchanged() const;
  // Where the file holds data between start and end (not holes), as far as
  // the file system tells; all of it where it does not.
  std::vector<Range> data_between(std::int64_t start, std::int64_t end) const;
  // The bytes from offset to the size the file had when it was opened.
  std::unique_ptr<ByteSource> bytes_from(std::int64_t offset);

 private:
  friend class OutputFile;
  Opened finish_open();
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::int64_t modified_ns_ = 0;
  std::int64_t changed_ns_ = 0;
  FileId id_;
  unsigned permissions_ = 0644;
  bool watched_ = false;
};

// A file being written from its start: a temporary file, or create mode's
// mend file where that is a device or a pipe.
class OutputFile final : public ByteSink {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() override;

  // Opens name for writing as "wb" does (created, or emptied), for outputs
  // that are not regular files; never waits for a reader of a FIFO. Bytes
  // are buffered; a failure may show only when the buffer is written.
  bool open_direct(const char* name);

  // Appends bytes after those written so far.
  bool write(Bytes bytes, Bytes first) override;
  bool write_known(Bytes bytes, Bytes first, bool bytes_zero, bool first_zero) override;
  // Writes what is buffered.
  bool push();
  // Writes bytes over the start of the output (the mend header, once its
  // sums are known); false where the output cannot go back (a pipe).
  bool rewrite_start(Bytes bytes);
  // True when the output can go back to its start (checked before anything
  // is written to it).
  bool can_rewrite_start() const;
  std::optional<FileId> id() const;

  // For a fresh regular file: blocks of zeros are left as holes (bytes read
  // back are the same, and they take no room).
  void leave_holes();
  // For a fresh regular file of size bytes that leaves holes: gives it its
  // size and reserves room for the bytes of these ranges only, the most
  // that can hold anything but zeros; false when the file system has no
  // room for them. A block of zeros inside them is still left as a hole.
  bool reserve(const std::vector<Range>& ranges, std::int64_t size);
  // For a fresh regular file of size bytes on the file system of old:
  // from now on, each run of whole blocks where the first input is zero
  // (the XOR data of an unchanged part) is taken from old, at the same
  // offset, by sharing its blocks rather than copying them. False, and
  // nothing changed, where the file system cannot share.
  bool share_from(const InputFile& old, std::int64_t size);
  // Before anything is written: nothing is shared after all. False.
  bool stop_sharing();
  // True once any bytes were taken from the old file as it is now, shared
  // or copied, rather than from the bytes the pass combined.
  bool took_from_old() const { return took_from_old_; }
  // Writes what is held back (a last part block, a run not yet shared);
  // false on failure.
  bool finish_writing();
  // Writes what is held back and gives the file its full length.
  bool complete();
  // Pushes written bytes to the disk, waiting for them; false on failure.
  bool sync();
  // Writes what is buffered and closes; false if anything failed.
  bool close();

 private:
  friend class TempFile;
  bool write_through(const unsigned char* bytes, std::size_t count);
  bool write_sparse(const unsigned char* bytes, std::size_t count);
  bool leave_hole(std::int64_t start, std::int64_t end);
  bool write_buffered(const unsigned char* bytes, std::size_t count);
  class SharingSteps;
  bool take_sharing(Bytes bytes, Bytes first);
  bool copy_from_old(std::int64_t offset, std::int64_t count);
  bool start_write_back();

  int fd_ = -1;
  std::int64_t start_ = 0;         // where writing began
  std::int64_t written_ = 0;       // bytes after start
  std::int64_t written_back_ = 0;  // bytes whose write-back has been started
  std::int64_t last_step_ = 0;     // where the last step of write-back began
  std::uint32_t block_size_ = 4096;
  bool holes_ = false;
  std::vector<Range> reserved_;   // for holes: what was reserved, not yet passed
  std::int64_t zeros_from_ = -1;  // for holes: where the zeros skipped last begin
  bool failed_ = false;
  bool bytes_zero_ = false, first_zero_ = false;  // known of the bytes being written
  std::unique_ptr<unsigned char[]> buffer_;       // direct outputs only
  std::size_t buffered_ = 0;

  // Sharing: the old file, and the plan of what is shared.
  bool sharing_ = false;
  bool can_clone_ = false;
  bool took_from_old_ = false;
  int old_fd_ = -1;
  std::unique_ptr<SharePlan> plan_;
  std::unique_ptr<unsigned char[]> copy_buffer_;
};

// A temporary file beside a file that it is to replace, with a name that
// says what it is, or none at all where the file system has unnamed files.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates it in target's directory, to carry what carried holds, or what
  // a new file does (0666 less the umask) when it is null. Until it is
  // finished, only its owner can open it.
  bool create(const Place& target, const Carried* carried);
  OutputFile& output() { return output_; }
  // Writes what is held back, gives the file what it is to carry (after the
  // bytes, whose writing would take set-ID bits and capabilities away) and
  // pushes it all to the disk; false on failure.
  bool finish();
  // What it was to carry and could not be given, in words.
  const std::vector<std::string>& not_kept() const { return not_kept_; }
  // Renames it over target's name, after the data are flushed; the
  // temporary file is gone whether this succeeds or not. backup, when
  // given, is a second name of the file replaced, whose attributes must
  // stay as they were (on Windows a read-only file is replaced only once
  // it is made writable).
  bool replace(const Place& target, const Place* backup = nullptr);
  // Removes it; nothing is left of it, unless its name could not be
  // removed: then left_behind() is that name.
  void discard();
  const std::string& left_behind() const { return left_behind_; }

 private:
  friend void remove_on_signal(const TempFile* temp);
#ifndef _WIN32
  bool give_name(const Place& target);
#endif
  OutputFile output_;
  std::optional<Carried> carried_;
  std::vector<std::string> not_kept_;
#ifdef _WIN32
  std::string path_;
  bool read_only_ = false;
#else
  int dir_fd_ = -1;
#endif
  std::string name_;  // empty while the file has no name
  std::string left_behind_;
  bool exists_ = false;
};

enum class LinkResult { done, exists, unsupported, failed };

// Gives the file at from a second name, to; never replaces a file at to.
// unsupported: the file system has no hard links.
LinkResult link_no_replace(const Place& from, const Place& to);
// Moves the file at from to the name to, never replacing a file at to.
LinkResult move_no_replace(const Place& from, const Place& to);
// Renames the file at from to the name to, replacing what to names.
bool rename_over(const Place& from, const Place& to);
// Whether the name at place can be taken from the file it names now and
// given to another (a rename over it), and whether a name made in
// place's directory for that file could be taken back: false where the
// directory is sticky and the runner owns neither it nor the file and may
// not act for their owner (CAP_FOWNER), where the directory or the file is
// immutable or append-only, and on Windows where another program holds the
// file open without letting it be deleted. True where it cannot be told:
// then the step itself finds out. While this process itself still reads
// the file (reading_it), the Windows check is left to a later call, as
// this process's own handle would fail it.
bool can_replace(const Place& place, bool reading_it = false);
// Whether a name at to, made for the file at from, could be removed again.
bool can_take_back(const Place& to, const Place& from);
// True when the name at place is the file id (a link at the name is not
// followed).
bool names_file(const Place& place, const FileId& id);
// True when anything, a symbolic link included, has the name.
bool name_taken(const Place& place);
// Removes the name at place. other, when given, is a second name of the
// same file, whose attributes stay as they were (see TempFile::replace).
bool remove_name(const Place& place, const Place* other = nullptr);
// Makes the names in place's directory durable; false when the disk
// failed to (not where the directory cannot be flushed at all).
bool flush_directory(const Place& place);
// What a name that the user gave leads to, symbolic links followed.
enum class Kind { missing, regular, other, dangling_link };
struct NameInfo {
  Kind kind = Kind::missing;
  FileId id;
  unsigned permissions = 0;  // the 0777 bits
};
NameInfo describe(const char* name);
// What the file that a name leads to carries, where it can be read.
std::optional<Carried> carried_by_name(const char* name);
// The name with its symbolic links resolved, where it leads to a file.
std::optional<std::string> resolved_name(const char* name);
// For a symbolic link that leads to no file (Kind::dangling_link): the name
// of the file it would lead to, through every link on the way.
std::optional<std::string> dangling_link_target(const char* name);

// Signals that ask the run to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and
// SIGPIPE sent by another process; on Windows Ctrl-C and Ctrl-Break): while
// a change is pending they are noted, and the run undoes what it made and
// then ends with the signal; otherwise, or asked a second time, they end
// the run at once. A signal ignored by whoever started the run (nohup)
// stays ignored. The SIGPIPE that a write to a pipe without a reader
// raises never ends the run: the write fails (EPIPE), and the failure is
// reported where it is found, as a full disk is.
void watch_stop_signals();
void set_change_pending(bool pending);
bool stop_requested();
// Ends the process as the noted signal does.
[[noreturn]] void end_by_noted_signal();
// What a stop signal that ends the run at once removes first, from its
// handler, since the undo cannot run there: the temporary file while it has
// a name, and the backup name while it holds the old file (moved: the old
// file was moved there, and goes back). Null forgets. Noted and forgotten
// while stop signals are held.
void remove_on_signal(const TempFile* temp);
void undo_on_signal(const Place* backup, const Place* target, const FileId& old, bool moved);

// Holds stop signals back for its lifetime: the steps that make a change
// visible are not cut in two. A signal that arrives meanwhile takes effect
// afterwards.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// Runs work over bytes that may be mapped from files. False when a mapped
// page could not be read (the file shrank, or the disk failed): the work was
// cut short, and fault is the address that failed.
bool run_guarded(void (*work)(void*), void* context, const void*& fault);

// Whether standard error is a terminal (on Windows, a console), and bytes
// written to it straight away.
bool standard_error_is_terminal();
void write_standard_error(const std::string& bytes);

// Makes a standard stream pass its bytes unchanged, as streams on POSIX
// systems always do (on Windows, "\n" is otherwise written as "\r\n").
void use_binary_mode(std::FILE* stream);

}  // namespace xormend::fs
