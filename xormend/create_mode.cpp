#include "create_mode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "file_update.h"
#include "input_file.h"
#include "mend_header.h"
#include "messages.h"
#include "mode_shared.h"
#include "pass.h"
#include "sys.h"

namespace xormend {
namespace {

Status record_name(MendHeader& header, std::size_t offset, const char* name, Message too_long) {
  if (std::strlen(name) >= name_size) return failure(too_long);
  if (Status status = check_name(name); !status.ok()) return status;
  write_name(header, offset, name);
  return success();
}

// Create mode's output. A name that is free or holds a regular file gets
// the new mend file by one rename of a complete temporary file (beside the
// file a link leads to); a device or a pipe is written as it is.
class MendOutput {
 public:
  Status open(const char* name) {
    name_ = name;
    fs::NameInfo info = fs::describe(name);
    if (info.kind == fs::Kind::other) {
      direct_ = true;
      if (!direct_output_.open(name)) return failure(Message::cant_open, name);
      existing_ = direct_output_.id();
      return success();
    }
    std::optional<fs::Carried> carried;
    std::string& target = target_;
    target = name;
    if (info.kind == fs::Kind::regular) {
      existing_ = info.id;
      carried = fs::carried_by_name(name);  // an existing mend file keeps what it carries
      if (std::optional<std::string> resolved = fs::resolved_name(name)) target = *resolved;
    } else if (info.kind == fs::Kind::dangling_link) {
      // The file the link leads to is made, as any new mend file is.
      std::optional<std::string> led_to = fs::dangling_link_target(name);
      if (!led_to) return failure(Message::cant_open, name);
      target = *led_to;
    }
    if (place_.open(target.c_str(), true) != fs::Opened::ok ||
        update_.begin(place_, carried ? &*carried : nullptr) != FileUpdate::Begun::ready) {
      return failure(Message::cant_open, name);
    }
    update_.output().leave_holes();
    return success();
  }

  ByteSink& sink() { return direct_ ? static_cast<ByteSink&>(direct_output_) : update_.output(); }
  bool can_rewrite_header() const { return !direct_ || direct_output_.can_rewrite_start(); }
  // Writes what a device or a pipe has batched.
  bool push() { return !direct_ || direct_output_.push(); }
  bool rewrite_header(Bytes header) {
    return direct_ ? direct_output_.rewrite_start(header) : update_.output().rewrite_start(header);
  }

  // Writing the mend file over one of the inputs would destroy it.
  Status check_not_one_of(const fs::InputFile& old_file, const char* old_name, const fs::InputFile& new_file,
                          const char* new_name) const {
    if (existing_ && *existing_ == old_file.id()) return failure(Message::same_file, name_, old_name);
    if (existing_ && *existing_ == new_file.id()) return failure(Message::same_file, name_, new_name);
    return success();
  }

  Status finish(std::FILE* notes) {
    if (direct_) return direct_output_.close() ? success() : failure(Message::trouble_writing_file);
    if (!update_.finish()) return failure(Message::trouble_writing_file);
    Status status = committed(update_);
    if (status.ok()) note_not_kept(notes, name_, update_.not_kept());
    return status;
  }

  FileUpdate& update() { return update_; }
  // The name of the file that the mend file is written to (a link's own
  // file), as the user can find it.
  const std::string& target_name() const { return target_; }

 private:
  const char* name_ = nullptr;
  bool direct_ = false;
  fs::DirectOutput direct_output_;
  std::optional<fs::FileId> existing_;
  std::string target_;
  fs::Place place_;
  FileUpdate update_;
};

Status write_mend_file(MendOutput& mend, const char* mend_name, const char* old_name, const char* new_name,
                       const char* bak_name, std::FILE* notes) {
  if (Status status = mend.open(mend_name); !status.ok()) return status;
  MendHeader header;
  write_field(header, version_offset, mend_version);
  if (Status status = record_name(header, old_name_offset, old_name, Message::old_name_too_long); !status.ok()) {
    return status;
  }
  if (Status status = record_name(header, bak_name_offset, bak_name, Message::bak_name_too_long); !status.ok()) {
    return status;
  }
  // The header is written again once its sums are known.
  if (!mend.can_rewrite_header() || !mend.sink().write(header.bytes, header.bytes)) {
    return failure(Message::trouble_writing_header);
  }
  fs::InputFile old_file, new_file;
  if (Status status = open_input(old_file, old_name); !status.ok()) return status;
  if (Status status = open_input(new_file, new_name); !status.ok()) return status;
  if (Status status = mend.check_not_one_of(old_file, old_name, new_file, new_name); !status.ok()) return status;

  std::unique_ptr<ByteSource> new_bytes = new_file.bytes_from(0);
  std::unique_ptr<ByteSource> old_bytes = old_file.bytes_from(0);
  auto line = ProgressLine::for_pass(std::max(new_file.size(), old_file.size()));
  PassResult result = run_pass(*new_bytes, old_bytes.get(), &mend.sink(), AfterFailure::stop, line.get());
  if (Status status = pass_failure(result, new_name, old_name); !status.ok()) return status;
  write_field(header, data_sum_offset, result.output_sum);
  write_field(header, old_sum_offset, result.second_sum);
  // What the data left buffered is written first, so that a failure there
  // reads as the data write failure it is.
  if (!mend.push()) return failure(Message::trouble_writing_file);
  if (!mend.rewrite_header(header.bytes)) return failure(Message::trouble_writing_header);
  return mend.finish(notes);
}

// Create mode follows symbolic links in the names, and apply mode refuses
// them: said now, while the mend file can still be made from other names.
void warn_of_links(std::FILE* notes, const char* old_name, const char* bak_name) {
  fs::Place old_place;
  fs::Opened opened = old_place.open(old_name, false);
  if (opened == fs::Opened::link || (opened == fs::Opened::ok && fs::is_link(old_place)))
    print_link_warning(notes, old_name);
  fs::Place bak_place;
  if (bak_place.open(bak_name, false) == fs::Opened::link) print_link_warning(notes, bak_name);
}

}  // namespace

Status create_mode(const char* mend_name, const char* old_name, const char* new_name, const char* bak_name,
                   std::FILE* notes) {
  MendOutput mend;
  Status status = with_leftovers(write_mend_file(mend, mend_name, old_name, new_name, bak_name, notes), mend.update(),
                                 mend.target_name(), nullptr);
  if (status.ok()) warn_of_links(notes, old_name, bak_name);
  return status;
}

}  // namespace xormend
