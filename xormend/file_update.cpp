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

FileUpdate::Begun FileUpdate::begin(const fs::Place& target, const fs::Carried* carried, const fs::Place* backup) {
  abandon();
  target_ = &target;
  unfinished_ = false;
  error_ = 0;
  // Nothing is made for a change that could not be made whole, or not
  // taken back (a temporary file's name in an append-only directory).
  if (backup != nullptr && fs::name_taken(*backup)) return Begun::backup_taken;
  if (!fs::can_replace(target, true)) {
    error_ = refused_error;
    return Begun::refused;
  }
  fs::SignalsHeld held;  // pending as soon as there is anything to undo
  if (!temp_.create(target, carried)) return Begun::failed;
  active_ = true;
  fs::set_change_pending(true);
  fs::remove_on_signal(&temp_);
  return Begun::ready;
}

bool FileUpdate::finish() {
  if (temp_.finish()) return true;
  unfinished_ = true;
  return false;
}

fs::LinkResult FileUpdate::keep_backup(const fs::Place& backup, const fs::FileId& old) {
  if (unfinished_) return fs::name_taken(backup) ? fs::LinkResult::exists : fs::LinkResult::done;
  fs::SignalsHeld held;  // what is made is recorded before a signal can act
  // Found out before anything is made: the old file's name must be free to
  // take the new file, and the name made here free to be taken back.
  if (!fs::can_replace(*target_) || !fs::can_take_back(backup, *target_)) {
    error_ = refused_error;
    return fs::LinkResult::failed;
  }
  fs::LinkResult result = fs::link_no_replace(*target_, backup);
  Backup made = Backup::linked;
  if (result == fs::LinkResult::unsupported) {
    // No hard links: the old file moves to the backup name, and until the
    // new file takes its place only that name holds it.
    result = move_without_replacing(*target_, backup);
    made = Backup::moved;
  }
  if (result != fs::LinkResult::done) {
    error_ = fs::last_error();
    return result;
  }
  // The target's name may have been given to another file since the old
  // file was verified: the name just made is taken back, and nothing is
  // replaced.
  if (!fs::names_file(backup, old)) {
    if (made == Backup::moved) {
      move_without_replacing(backup, *target_);
    } else {
      fs::remove_name(backup, target_);
    }
    return fs::LinkResult::failed;
  }
  backup_ = &backup;
  old_ = old;
  backup_made_ = made;
  fs::set_change_pending(true);
  fs::undo_on_signal(&backup, target_, old, made == Backup::moved);
  // The backup name must be on the disk before the old name is given to
  // the new file: otherwise a power cut could leave the old content with no
  // name at all.
  if (!fs::flush_directory(backup)) {
    error_ = fs::last_error();
    undo_backup();
    fs::undo_on_signal(nullptr, nullptr, {}, false);
    return fs::LinkResult::failed;
  }
  return fs::LinkResult::done;
}

FileUpdate::Commit FileUpdate::commit() {
  fs::SignalsHeld held;
  if (fs::stop_requested()) return Commit::stopped;
  // Only the file that was verified is replaced.
  if (backup_made_ == Backup::linked && !fs::names_file(*target_, old_)) return Commit::failed;
  if (!temp_.replace(*target_, backup_made_ == Backup::linked ? backup_ : nullptr)) return Commit::failed;
  fs::remove_on_signal(nullptr);
  fs::undo_on_signal(nullptr, nullptr, {}, false);
  active_ = false;
  // "Done" means on the disk. Where the rename cannot be made durable, the
  // old file goes back under its name (the backup name, a second name of
  // it, is given up for that), as if nothing had been done.
  if (!fs::flush_directory(*target_)) {
    if (backup_made_ != Backup::none && fs::rename_over(*backup_, *target_)) fs::flush_directory(*target_);
    backup_made_ = Backup::none;
    fs::set_change_pending(false);
    return Commit::failed;
  }
  backup_made_ = Backup::none;
  fs::set_change_pending(false);
  return Commit::done;
}

void FileUpdate::undo_backup() {
  if (backup_made_ == Backup::linked) {
    // Only the name this run gave, and only while it still names the file.
    if (fs::names_file(*backup_, old_) && fs::names_file(*target_, old_) && !fs::remove_name(*backup_, target_)) {
      left_behind_.push_back({true, backup_->base()});
    }
  } else if (backup_made_ == Backup::moved) {
    if (move_without_replacing(*backup_, *target_) != fs::LinkResult::done)
      left_behind_.push_back({true, backup_->base()});
  }
  if (backup_made_ != Backup::none) fs::flush_directory(*backup_);
  backup_made_ = Backup::none;
}

void FileUpdate::abandon() {
  if (!active_ && backup_made_ == Backup::none) return;
  fs::SignalsHeld held;  // the handler's names are forgotten as they go
  temp_.discard();
  fs::remove_on_signal(nullptr);
  if (!temp_.left_behind().empty()) left_behind_.push_back({false, temp_.left_behind()});
  undo_backup();
  fs::undo_on_signal(nullptr, nullptr, {}, false);
  active_ = false;
  fs::set_change_pending(false);
}

}  // namespace xormend
