// A temporary file beside a file that it is to replace, with a name that
// says what it is (".NAME.xormend-XXXXXX"), or none at all where the file
// system has unnamed files. From the moment it is made until it is renamed
// over its target or removed, it is on the stop signals' list: a signal
// that ends the run at once removes it first. On POSIX systems it is also
// locked (flock) from the moment it exists until its name is gone: what a
// run killed at once (SIGKILL, a power cut) leaves under such a name, no
// live run holds, and a later run removes it (remove_leftovers).
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "carried.h"
#include "output.h"
#include "place.h"
#include "stop_signals.h"

namespace xormend::fs {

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
  FileOutput& output() { return output_; }
  // Writes what is held back, gives the file what it is to carry (after the
  // bytes, whose writing would take set-ID bits and capabilities away),
  // gives it its temporary name where it has none yet, and pushes it all to
  // the disk with one flush; false on failure.
  bool finish();
  // What it was to carry and could not be given, in words.
  const NotKept& not_kept() const { return not_kept_; }
  // Renames it over target's name, after the data are flushed; the
  // temporary file is gone whether this succeeds or not. backup, when
  // given, is a second name of the file replaced, whose attributes must
  // stay as they were (on Windows a read-only file is replaced only once
  // it is made writable). Where there is none, the file replaced would be
  // freed by the rename, which takes seconds for one of many extents: where
  // the system can, the two names are exchanged instead, and the file
  // replaced stays under the temporary name until release_replaced or
  // put_back. With only_if_free, target's name must be free, and a file
  // that took it meanwhile is never replaced: the rename fails instead.
  bool replace(const Place& target, const Place* backup = nullptr, bool only_if_free = false);
  // The rename is durable: the file it replaced, where the exchange kept it,
  // loses its temporary name, and its room is freed without the run waiting
  // for it.
  void release_replaced();
  // The rename could not be made durable: the file replaced, where the
  // exchange kept it, takes target's name again, and the new file is
  // removed. Where it cannot go back, it is left under its temporary name
  // (left_behind).
  void put_back(const Place& target);
  // Removes it; nothing is left of it, unless its name could not be
  // removed: then left_behind() is that name.
  void discard();
  const std::string& left_behind() const { return left_behind_; }
  // The system's reason (an errno value) why finish or replace failed, or 0.
  int error() const { return error_ != 0 ? error_ : output_.error(); }

 private:
  // Opens a fresh file under a temporary name beside target's, trying
  // names until one is free: the descriptor, or -1. open_new(name) opens
  // name, failing with EEXIST where it is taken.
  template <typename OpenNew>
  int open_named(const Place& target, OpenNew open_new);
  // The system's part of replace: closed, named and renamed over target.
  bool rename_over_target(const Place& target, const Place* backup, bool only_if_free);
  // Gives an unnamed file its temporary name (a file made with one keeps
  // it); false on failure.
  bool give_name();
  const Place* target_ = nullptr;
  FileOutput output_;
  std::optional<Carried> carried_;
  NotKept not_kept_;
  // The directory, held open where the system can (POSIX systems); the
  // file's whole name, and whether it is to be made read-only once closed
  // (Windows).
  [[maybe_unused]] int dir_fd_ = -1;
  // A second descriptor of the file, which holds its lock while the one
  // written is closed before the rename (POSIX systems); after an exchange
  // of names, one of the file replaced, which its temporary name now holds.
  [[maybe_unused]] int lock_fd_ = -1;
  [[maybe_unused]] std::string path_;
  [[maybe_unused]] bool read_only_ = false;
  std::string name_;  // empty while the file has no name
  std::string left_behind_;
  int error_ = 0;
  bool exists_ = false;
  bool holds_replaced_ = false;  // the name holds the file replaced
  UndoOnStop undo_;
};

// A name for a temporary file beside base that nobody takes for a file of
// their own: ".BASE.xormend-XXXXXX".
std::string temporary_name(const std::string& base);

// Temporary files beside target that earlier runs, killed at once, left:
// names of the pattern that temporary_name makes for target's base, each a
// regular file of one name that no live run holds locked. Removes them
// (unless look_only, which makes nothing) and gives their names, in the
// order the directory lists them. A file that cannot be opened, locked or
// removed by this runner is left as it is. Where files are not locked
// (Windows, where a file held open cannot be removed but one closed before
// its rename could), none is found.
std::vector<std::string> remove_leftovers(const Place& target, bool look_only);
// Whether name is one that temporary_name could give for base.
bool is_temporary_name(const std::string& name, const std::string& base);

template <typename OpenNew>
int TempFile::open_named(const Place& target, OpenNew open_new) {
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    name_ = temporary_name(target.base());
    fd = open_new(name_);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) name_.clear();
  return fd;
}

}  // namespace xormend::fs
