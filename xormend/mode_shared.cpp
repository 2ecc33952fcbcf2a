#include "mode_shared.h"

#include "messages.h"
#include "names.h"

namespace xormend {

Status check_name(const char* name, const char* role) {
  switch (name_fault(name)) {
    case NameFault::none: return success();
    case NameFault::climbs: return failure(Message::climbing_name, name);
    case NameFault::control_bytes: return failure(Message::control_name, name);
    case NameFault::empty: return failure(Message::empty_name, role);
    case NameFault::directory: return failure(Message::directory_name, name);
  }
  return success();
}

Status check_name_pair(const char* old_name, const char* bak_name) {
  return same_name(old_name, bak_name) ? failure(Message::same_names, bak_name, old_name) : success();
}

Status open_input(fs::InputFile& file, const char* name) {
  switch (file.open(name)) {
    case fs::Opened::ok: return success();
    case fs::Opened::not_regular: return failure(Message::not_regular, name);
    // Every other failure to open gets the same message.
    default: return failure(Message::couldnt_open, name);
  }
}

void note_not_kept(std::FILE* notes, const char* name, const fs::NotKept& not_kept) {
  if (not_kept.empty()) return;
  std::string what = not_kept_words(not_kept);
  // A note, not a failure: it borrows the failure format, but the caller gets no status and goes
  // on.
  Status note = because(failure(Message::couldnt_keep, name, what.c_str()), not_kept.error);
  std::fputs(failure_line(note).c_str(), notes);
}

Status trouble_writing(const char* role, const char* name, int error) {
  return because(failure(Message::trouble_writing_file, name, role), error);
}

Status committed(FileUpdate& update, const char* role, const char* name) {
  switch (update.commit()) {
    case FileUpdate::Commit::done: return success();
    case FileUpdate::Commit::stopped: return failure(Message::stopped);
    case FileUpdate::Commit::failed: break;
  }
  return trouble_writing(role, name, update.error());
}

Status with_leftovers(Status status, FileUpdate& update, const std::string& target_name, const char* backup_name) {
  if (status.ok()) return status;
  // Abandoning comes first, because only then is it known what could not be removed.
  update.abandon();
  std::string directory = directory_part(target_name);
  for (const FileUpdate::Leftover& left : update.left_behind()) {
    status.left_behind += status.left_behind.empty() ? "" : ", ";
    // With target "sub/old", a temporary file "t1" is listed as "sub/t1"; a backup keeps the name
    // the user gave.
    status.left_behind += left.is_backup && backup_name != nullptr ? std::string(backup_name) : directory + left.name;
  }
  return status;
}

Status pass_failure(const PassResult& result, const char* first_name, const char* second_name) {
  // The order decides which cause is told when several flags are set.
  if (result.stopped) return failure(Message::stopped);
  if (result.first_failed) return failure(Message::couldnt_read, first_name);
  if (result.second_failed) return failure(Message::couldnt_read, second_name);
  if (result.output_failed) return failure(Message::trouble_writing_file);
  return success();
}

}  // namespace xormend
