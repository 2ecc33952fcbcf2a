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
// Anything short of the end undoes what this run made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "carried.h"
#include "output.h"
#include "place.h"
#include "temp_file.h"

namespace xormend {

class FileUpdate {
 public:
  FileUpdate() = default;
  FileUpdate(const FileUpdate&) = delete;
  FileUpdate& operator=(const FileUpdate&) = delete;
  ~FileUpdate() { abandon(); }

  enum class Begun {
    ready,
    backup_taken,  // the backup name is not free
    refused,       // the name at target cannot be replaced by this runner
    failed,        // the temporary file could not be made
  };
  // Starts the change of the file at target (which need not exist yet):
  // creates the temporary file in its directory, to carry what carried
  // holds (what a new file does when it is null). target must outlive this;
  // it is the update's target even when the temporary file cannot be made.
  // Nothing is made unless it is ready: a backup name, when one is to be
  // kept, must be free, and the name at target must be one that this
  // runner can replace (fs::can_replace).
  Begun begin(const fs::Place& target, const fs::Carried* carried, const fs::Place* backup = nullptr);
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
  // taken is still told (exists).
  fs::LinkResult keep_backup(const fs::Place& backup, const fs::FileId& old);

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
  // The system's reason (an errno value) why begin was refused or
  // keep_backup failed; 0 where none is known.
  int error() const { return error_; }

 private:
  enum class Backup { none, linked, moved };
  void undo_backup();

  const fs::Place* target_ = nullptr;
  const fs::Place* backup_ = nullptr;
  fs::FileId old_;
  Backup backup_made_ = Backup::none;
  fs::TempFile temp_;
  bool active_ = false;
  bool unfinished_ = false;
  std::vector<Leftover> left_behind_;
  int error_ = 0;
};

}  // namespace xormend
