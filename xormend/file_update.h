// The all-or-nothing change of one file, the only place where a file that
// someone cares about is replaced. The new content goes to a temporary file
// beside the target; nothing visible changes until it is complete and on
// the disk. Then, in this order: apply mode's backup name is made to hold
// the old file (a second name of the same file, so the old content is never
// without a name), the temporary file is renamed over the target, and the
// directories are flushed. Whatever moment the run ends at, the target
// holds either its whole old content (and the backup name nothing or the
// old content too) or the whole new content, with the old under the backup
// name; at most a temporary file named ".NAME.xormend-XXXXXX" is left over.
// Anything short of the end undoes what this run made; what a stop signal
// that ends the run at once must undo, the temporary file and the backup
// name each put on the handler's list themselves (fs::UndoOnStop).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "carried.h"
#include "output.h"
#include "place.h"
#include "stop_signals.h"
#include "temp_file.h"

namespace xormend {

// The backup name of apply mode: a second name of the old file or, where
// the file system has no hard links, the old file moved there. It is on
// the stop signals' list from the moment it is made until it is kept or
// taken back.
class BackupName {
 public:
  // Makes backup hold the file old, which target names; never replaces a
  // file at backup. Nothing is left made unless it is done: where backup
  // turns out to hold another file (target's name was given to another
  // since old was verified), the name just made is taken back. error gets
  // the system's reason where the link or the move itself failed.
  fs::LinkResult make(const fs::Place& backup, const fs::Place& target, const fs::FileId& old, int& error);
  bool made() const { return made_ != Made::none; }
  const std::string& base() const { return backup_->base(); }
  // A second name of the file that target names, which a rename over
  // target must leave as it is; null where there is none.
  const fs::Place* second_name() const { return made_ == Made::linked ? backup_ : nullptr; }
  // False where target's name, which the backup shares, no longer names
  // the old file.
  bool target_unchanged() const;
  // The new file holds the target's name: the backup stays.
  void keep();
  // The new file's rename could not be made durable: the old file goes
  // back under the target's name, and the backup name is given up for it.
  void put_back();
  // Takes back what make made; false where a name is left behind.
  bool take_back();

 private:
  enum class Made { none, linked, moved };
  const fs::Place* backup_ = nullptr;
  const fs::Place* target_ = nullptr;
  fs::FileId old_;
  Made made_ = Made::none;
  fs::UndoOnStop undo_;
};

// The states of an update, and the calls that move it on (abandon takes
// any state back to idle, undoing what is made):
//
//   idle        nothing made. begin: -> writing when ready; otherwise it
//               stays idle, knowing only its target
//   writing     the temporary file is made and being written.
//               finish, failed: -> unfinished; keep_backup: -> backed_up;
//               commit: -> idle
//   unfinished  the new content could not be made whole (the disk is
//               failing): keep_backup makes nothing, and commit fails
//               (the close of the temporary file refuses)
//   backed_up   the backup name holds the old file too. commit: -> idle
//
// keep_backup also starts from idle where begin could not make the
// temporary file: apply mode still makes the backup, to report on its
// name. A commit that fails stays where it was, for abandon.
class FileUpdate {
 public:
  FileUpdate() = default;
  FileUpdate(const FileUpdate&) = delete;
  FileUpdate& operator=(const FileUpdate&) = delete;
  ~FileUpdate() { abandon(); }

  enum class Begun {
    ready,
    backup_taken,  // the backup name is not free
    refused,       // the name at target cannot be replaced by this runner, or
                   // the backup name could not be made or taken back
    failed,        // the temporary file could not be made
  };
  // Starts the change of the file at target (which need not exist yet):
  // creates the temporary file in its directory, to carry what carried
  // holds (what a new file does when it is null). target must outlive this;
  // it is the update's target even when the temporary file cannot be made.
  // Nothing is made unless it is ready: a backup name, when one is to be
  // kept, must be free, and the name at target must be one that this
  // runner can replace (fs::can_replace). A backup name that is a second
  // name of old, the file at target (as a run cut short between the backup
  // and the rename leaves it), counts as free: keep_backup takes it back.
  // Nor is anything made where the backup name could not be made (its
  // directory one where this runner may not make names, or on another
  // mount) or not be taken back (fs::can_take_back), or where no name can
  // be made beside target.
  // Once nothing stops it, temporary files of target that runs killed at
  // once left are removed before its own is made (fs::remove_leftovers),
  // and their room with them: removed_leftovers names them.
  Begun begin(const fs::Place& target, const fs::Carried* carried, const fs::Place* backup = nullptr,
              std::optional<fs::FileId> old = std::nullopt);
  // Takes up the change that a run cut short left half made: on a file
  // system without hard links it had moved the old file to backup, where
  // it is now alone, and target's name is free. The new file is made as
  // begin makes it (leftovers removed first); no backup is made, and
  // commit gives the new file target's name only while that is still free,
  // once the backup's name is durable. Nothing is made where target's name
  // is taken, or no name can be made beside it (failed).
  Begun take_up(const fs::Place& target, const fs::Carried* carried, const fs::Place& backup);
  // What take_up would find, found by looking alone.
  static Begun look_to_take_up(const fs::Place& target, int& error);
  // The last parts of the names of the leftovers that begin removed.
  const std::vector<std::string>& removed_leftovers() const { return removed_; }
  // What begin would find, found by looking alone, with nothing made: the
  // one decision that both begin and a check (--check) take. error gets the
  // system's reason where it is not ready.
  static Begun look(const fs::Place& target, const fs::Place* backup, int& error,
                    std::optional<fs::FileId> old = std::nullopt);
  // Whether keep_backup may make the backup name, by the same looks as it
  // takes first: false, with the system's reason in error, where the
  // target's name cannot be replaced now or the backup name not be taken
  // back.
  static bool may_keep_backup(const fs::Place& backup, const fs::Place& target, int& error);
  fs::FileOutput& output() { return temp_.output(); }
  // The new content is complete: written, given what it carries, and on
  // the disk. False on failure, and then no backup is made.
  bool finish();
  // What the new file was to carry and could not be given, in words.
  const fs::NotKept& not_kept() const { return temp_.not_kept(); }

  // Makes backup a second name of the file old, which the target names now
  // (or moves old there, where the file system has no hard links); never
  // replaces a file at backup. backup must outlive this. Undone, as
  // everything else, unless the update is committed. Refused (failed),
  // with nothing made, where the target's name cannot be replaced or the
  // backup name could not be taken back (fs::can_replace, can_take_back).
  // Where the new content could not be finished, the disk is failing:
  // nothing is made only to be taken back, and only a backup name that is
  // taken is still told (exists). A second name of old that begin found at
  // backup is removed first, and the removal flushed, while both names
  // still hold old (which the caller has verified by then).
  fs::LinkResult keep_backup(const fs::Place& backup, const fs::FileId& old);
  // Whether keep_backup took back such a second name.
  bool took_back_second_name() const { return took_back_; }

  enum class Commit { done, failed, stopped };
  // Renames the temporary file, complete and flushed, over the target;
  // failed where anything written to it failed (its close says so).
  Commit commit();

  // Undoes everything this update made: the temporary file, the backup name.
  void abandon();
  // What an abandoned update could not take back, in the order it was
  // made: a temporary file's name (in the target's directory), the backup
  // name.
  struct Leftover {
    bool is_backup;
    std::string name;  // the last part of the name
  };
  const std::vector<Leftover>& left_behind() const { return left_behind_; }
  // The system's reason (an errno value) why begin was refused, keep_backup
  // failed, or finish or commit failed; 0 where none is known.
  int error() const { return error_; }

 private:
  enum class State { idle, writing, unfinished, backed_up };
  void take_back_backup();

  const fs::Place* target_ = nullptr;
  State state_ = State::idle;
  fs::TempFile temp_;
  BackupName backup_;
  std::vector<Leftover> left_behind_;
  std::vector<std::string> removed_;
  int error_ = 0;
  bool second_name_ = false;  // begin found the backup name a second name of the old file
  bool took_back_ = false;
  const fs::Place* taken_up_from_ = nullptr;  // take_up's backup
};

}  // namespace xormend
