#include "file_update.h"

namespace xormend {

bool FileUpdate::begin(const fs::Place& target, const fs::Carried* carried) {
  abandon();
  target_ = &target;
  if (!temp_.create(target, carried)) return false;
  active_ = true;
  fs::set_change_pending(true);
  return true;
}

fs::LinkResult FileUpdate::keep_backup(const fs::Place& backup, const fs::FileId& old) {
  fs::SignalsHeld held;  // what is made is recorded before a signal can act
  fs::LinkResult result = fs::link_no_replace(*target_, backup);
  Backup made = Backup::linked;
  if (result == fs::LinkResult::unsupported) {
    // No hard links: the old file moves to the backup name, and until the
    // new file takes its place only that name holds it.
    result = fs::move_no_replace(*target_, backup);
    made = Backup::moved;
  }
  if (result != fs::LinkResult::done) return result;
  // The target's name may have been given to another file since the old
  // file was verified: the name just made is taken back, and nothing is
  // replaced.
  if (!fs::names_file(backup, old)) {
    if (made == Backup::moved) {
      fs::move_no_replace(backup, *target_);
    } else {
      fs::remove_name(backup, target_);
    }
    return fs::LinkResult::failed;
  }
  backup_ = &backup;
  old_ = old;
  backup_made_ = made;
  fs::set_change_pending(true);
  // The backup name must be on the disk before the old name is given to
  // the new file: otherwise a power cut could leave the old content with no
  // name at all.
  if (!fs::flush_directory(backup)) {
    undo_backup();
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
    if (fs::names_file(*backup_, old_) && fs::names_file(*target_, old_)) fs::remove_name(*backup_, target_);
  } else if (backup_made_ == Backup::moved) {
    fs::move_no_replace(*backup_, *target_);
  }
  if (backup_made_ != Backup::none) fs::flush_directory(*backup_);
  backup_made_ = Backup::none;
}

void FileUpdate::abandon() {
  if (!active_ && backup_made_ == Backup::none) return;
  temp_.discard();
  undo_backup();
  active_ = false;
  fs::set_change_pending(false);
}

}  // namespace xormend
