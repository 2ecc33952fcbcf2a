#include "file_update.h"

#include <cerrno>

#include "stop_signals.h"
#include "sys.h"

namespace xormend {
namespace {

// The system's reason for a change that fs::can_replace or can_take_back
// refuses: on POSIX systems a sticky or append-only directory or an
// immutable file (EPERM); on Windows a file that another program holds
// open, which its runtime calls EACCES.
#ifdef _WIN32
constexpr int refused_error = EACCES;
#else
constexpr int refused_error = EPERM;
#endif

// Neither hard links nor a rename that never replaces: look, then move.
fs::LinkResult move_without_replacing(const fs::Place& from, const fs::Place& to) {
  fs::LinkResult result = fs::move_no_replace(from, to);
  if (result != fs::LinkResult::unsupported) return result;
  if (fs::name_taken(to)) return fs::LinkResult::exists;
  return fs::rename_over(from, to) ? fs::LinkResult::done : fs::LinkResult::failed;
}

}  // namespace

fs::LinkResult BackupName::make(const fs::Place& backup, const fs::Place& target, const fs::FileId& old, int& error) {
  fs::LinkResult result = fs::link_no_replace(target, backup);
  Made made = Made::linked;
  if (result == fs::LinkResult::unsupported) {
    // No hard links: the old file moves to the backup name, and until the
    // new file takes its place only that name holds it.
    result = move_without_replacing(target, backup);
    made = Made::moved;
  }
  if (result != fs::LinkResult::done) {
    error = fs::last_error();
    return result;
  }
  if (!fs::names_file(backup, old)) {
    if (made == Made::moved) {
      move_without_replacing(backup, target);
    } else {
      fs::remove_name(backup, &target);
    }
    return fs::LinkResult::failed;
  }
  backup_ = &backup;
  target_ = &target;
  old_ = old;
  made_ = made;
  undo_.activate_take_back(backup, target, old, made == Made::moved);
  return fs::LinkResult::done;
}

bool BackupName::target_unchanged() const { return made_ != Made::linked || fs::names_file(*target_, old_); }

void BackupName::keep() {
  undo_.deactivate();
  made_ = Made::none;
}

void BackupName::put_back() {
  if (made_ == Made::none) return;
  undo_.deactivate();
  if (fs::rename_over(*backup_, *target_)) fs::flush_directory(*target_);
  made_ = Made::none;
}

bool BackupName::take_back() {
  if (made_ == Made::none) return true;
  bool taken = true;
  if (made_ == Made::linked) {
    // Only the name this run gave, and only while it still names the file.
    taken = !fs::names_file(*backup_, old_) || !fs::names_file(*target_, old_) || fs::remove_name(*backup_, target_);
  } else {
    taken = move_without_replacing(*backup_, *target_) == fs::LinkResult::done;
  }
  undo_.deactivate();
  fs::flush_directory(*backup_);
  made_ = Made::none;
  return taken;
}

FileUpdate::Begun FileUpdate::look(const fs::Place& target, const fs::Place* backup, int& error,
                                   std::optional<fs::FileId> old) {
  error = 0;
  bool second_name = backup != nullptr && old && fs::second_name_of(*backup, target, *old);
  if (backup != nullptr && !second_name && fs::name_taken(*backup)) return Begun::backup_taken;
  if (!fs::can_replace(target, true) || (backup != nullptr && !fs::can_take_back(*backup, target))) {
    error = refused_error;
    return Begun::refused;
  }
  if (backup != nullptr) {
    if (!fs::can_make_names_in(*backup)) {
      error = fs::last_error();
      return Begun::refused;
    }
    if (!fs::same_mount(target, *backup)) {
      error = EXDEV;
      return Begun::refused;
    }
  }
  if (!fs::can_make_names_in(target)) {
    error = fs::last_error();
    return Begun::failed;
  }
  return Begun::ready;
}

bool FileUpdate::may_keep_backup(const fs::Place& backup, const fs::Place& target, int& error) {
  if (fs::can_replace(target) && fs::can_take_back(backup, target)) return true;
  error = refused_error;
  return false;
}

FileUpdate::Begun FileUpdate::begin(const fs::Place& target, const fs::Carried* carried, const fs::Place* backup,
                                    std::optional<fs::FileId> old) {
  abandon();
  target_ = &target;
  took_back_ = false;
  taken_up_from_ = nullptr;
  // Nothing is made for a change that could not be made whole, or not
  // taken back (a temporary file's name in an append-only directory).
  if (Begun looked = look(target, backup, error_, old); looked != Begun::ready) return looked;
  second_name_ = backup != nullptr && old && fs::second_name_of(*backup, target, *old);
  removed_ = fs::remove_leftovers(target, false);
  fs::SignalsHeld held;  // the temporary file is on the handler's list as soon as it is made
  if (!temp_.create(target, carried)) return Begun::failed;
  state_ = State::writing;
  return Begun::ready;
}

FileUpdate::Begun FileUpdate::look_to_take_up(const fs::Place& target, int& error) {
  error = 0;
  if (fs::name_taken(target)) {
    error = EEXIST;
    return Begun::failed;
  }
  if (!fs::can_make_names_in(target)) {
    error = fs::last_error();
    return Begun::failed;
  }
  return Begun::ready;
}

FileUpdate::Begun FileUpdate::take_up(const fs::Place& target, const fs::Carried* carried, const fs::Place& backup) {
  abandon();
  target_ = &target;
  took_back_ = false;
  if (Begun looked = look_to_take_up(target, error_); looked != Begun::ready) return looked;
  removed_ = fs::remove_leftovers(target, false);
  fs::SignalsHeld held;
  if (!temp_.create(target, carried)) return Begun::failed;
  taken_up_from_ = &backup;
  state_ = State::writing;
  return Begun::ready;
}

bool FileUpdate::finish() {
  if (temp_.finish()) return true;
  error_ = temp_.error();
  state_ = State::unfinished;
  return false;
}

fs::LinkResult FileUpdate::keep_backup(const fs::Place& backup, const fs::FileId& old) {
  bool second_name = second_name_ && fs::second_name_of(backup, *target_, old);
  second_name_ = false;
  if (state_ == State::unfinished) {
    return !second_name && fs::name_taken(backup) ? fs::LinkResult::exists : fs::LinkResult::done;
  }
  fs::SignalsHeld held;  // the backup name is on the handler's list before a signal can act
  // Found out before anything is made: the old file's name must be free to
  // take the new file, and the name made here free to be taken back.
  if (!may_keep_backup(backup, *target_, error_)) return fs::LinkResult::failed;
  // The second name that a run cut short left: the old file, verified, is
  // still under its own name, so removing this one loses nothing. Gone
  // from the disk before the backup is made again, so that what follows
  // starts from a tree that a power cut cannot take back.
  if (second_name) {
    if (!fs::remove_name(backup, target_) || !fs::flush_directory(backup)) {
      error_ = fs::last_error();
      return fs::LinkResult::failed;
    }
    took_back_ = true;
  }
  if (fs::LinkResult result = backup_.make(backup, *target_, old, error_); result != fs::LinkResult::done)
    return result;
  // The backup name must be on the disk before the old name is given to
  // the new file: otherwise a power cut could leave the old content with no
  // name at all. Where the backup is a second name in the target's own
  // directory, on a file system that keeps changes of names in order, the
  // rename cannot reach the disk before it, and commit's one flush of the
  // directory makes both durable. (An old file moved to the backup name,
  // where there are no hard links, is flushed there at once: it has no
  // other name.)
  bool flushed_with_rename = backup_.second_name() != nullptr && fs::one_ordered_directory(backup, *target_);
  if (!flushed_with_rename && !fs::flush_directory(backup)) {
    error_ = fs::last_error();
    take_back_backup();
    return fs::LinkResult::failed;
  }
  state_ = State::backed_up;
  return fs::LinkResult::done;
}

FileUpdate::Commit FileUpdate::commit() {
  fs::SignalsHeld held;
  if (fs::stop_requested()) return Commit::stopped;
  // Only the file that was verified is replaced.
  if (!backup_.target_unchanged()) return Commit::failed;
  // Taking up a change cut short: the old file's move to the backup name
  // (which the run cut short may not have flushed) is on the disk before
  // the new file takes the old name, and the new file takes it only while
  // it is free.
  if (taken_up_from_ && !fs::flush_directory(*taken_up_from_)) {
    error_ = fs::last_error();
    return Commit::failed;
  }
  if (!temp_.replace(*target_, backup_.second_name(), taken_up_from_ != nullptr)) {
    error_ = temp_.error();
    return Commit::failed;
  }
  state_ = State::idle;
  // A stop from here on comes too late to undo the change: the run
  // finishes and says so.
  fs::change_made();
  // "Done" means on the disk: the rename, and the backup name made before
  // it where keep_backup left its flush to this one. Where the rename cannot
  // be made durable, the old file goes back under its name (the backup
  // name, a second name of it, is given up for that), as if nothing had
  // been done.
  if (!fs::flush_directory(*target_)) {
    error_ = fs::last_error();
    if (taken_up_from_) {
      // Back to where it was taken up from: the old name free, the old
      // file under the backup name alone.
      if (fs::remove_name(*target_)) fs::flush_directory(*target_);
      taken_up_from_ = nullptr;
      return Commit::failed;
    }
    temp_.put_back(*target_);
    if (!temp_.left_behind().empty()) left_behind_.push_back({false, temp_.left_behind()});
    backup_.put_back();
    return Commit::failed;
  }
  // Only now is a file that the rename replaced (an earlier mend file)
  // freed: its freeing cannot hold up the rename's flush, and a power cut
  // before that flush leaves it under the name.
  temp_.release_replaced();
  backup_.keep();
  taken_up_from_ = nullptr;
  return Commit::done;
}

void FileUpdate::take_back_backup() {
  if (!backup_.take_back()) left_behind_.push_back({true, backup_.base()});
}

void FileUpdate::abandon() {
  if (state_ == State::idle) return;
  fs::SignalsHeld held;  // each undo leaves the handler's list as it is done
  temp_.discard();
  if (!temp_.left_behind().empty()) left_behind_.push_back({false, temp_.left_behind()});
  take_back_backup();
  state_ = State::idle;
}

}  // namespace xormend
