#include "create_mode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "file_update.h"
#include "input_file.h"
#include "input_hashes.h"
#include "mend_header.h"
#include "messages.h"
#include "mode_shared.h"
#include "names.h"
#include "pass.h"
#include "sys.h"

namespace xormend {
namespace {

Status record_name(MendHeader& header, std::size_t offset, const char* name, Message too_long, const char* role) {
  if (std::strlen(name) >= name_size) return failure(too_long);
  if (Status status = check_name(name, role); !status.ok()) return status;
  write_name(header, offset, name);
  return success();
}

// The names, decided as applying decides them, before anything is made:
// the mend file is made only from names that apply mode will take.
Status record_names(MendHeader& header, const char* old_name, const char* new_name, const char* bak_name) {
  if (Status status = record_name(header, old_name_offset, old_name, Message::old_name_too_long, old_file_role);
      !status.ok()) {
    return status;
  }
  if (Status status = record_name(header, bak_name_offset, bak_name, Message::bak_name_too_long, backup_role);
      !status.ok()) {
    return status;
  }
  if (Status status = check_name_pair(old_name, bak_name); !status.ok()) return status;
  // The new file's name is not recorded: any name of a file will do.
  return new_name[0] == '\0' ? failure(Message::empty_name, new_file_role) : success();
}

// The mend file "-" is standard output, so shown in the lines.
constexpr char standard_output_name[] = "-";
constexpr char standard_output_shown[] = "standard output";

// Whether name, with its links resolved, is resolved: the same directory
// and the same last part, reached without a link on the way.
bool same_place(const char* name, const std::string& resolved) {
  std::string directory = directory_part(name);
  std::optional<std::string> resolved_directory = fs::resolved_name(directory.empty() ? "." : directory.c_str());
  return resolved_directory && directory_part(resolved) == directory_part(*resolved_directory + "/x") &&
         resolved.substr(directory_part(resolved).size()) == std::string(name).substr(directory.size());
}

// Create mode's output. A name that is free or holds a regular file gets
// the new mend file by one rename of a complete temporary file (beside the
// file a link leads to); a device, a pipe or standard output is written as
// it is, and never a terminal.
class MendOutput {
 public:
  Status open(const char* name) {
    name_ = name;
    if (std::strcmp(name, standard_output_name) == 0) return open_direct(true);
    fs::NameInfo info = fs::describe(name);
    if (info.kind == fs::Kind::other) return open_direct(false);
    std::optional<fs::Carried> carried;
    std::string& target = target_;
    target = name;
    if (info.kind == fs::Kind::regular) {
      existing_ = info.id;
      carried = fs::carried_by_name(name);  // an existing mend file keeps what it carries
      if (std::optional<std::string> resolved = fs::resolved_name(name)) target = *resolved;
      leftovers_shown_ = same_place(name, target) ? directory_part(name) : directory_part(target);
    } else if (info.kind == fs::Kind::dangling_link) {
      // The file the link leads to is made, as any new mend file is.
      std::optional<std::string> led_to = fs::dangling_link_target(name);
      if (!led_to) return failure(Message::cant_open, name);
      target = *led_to;
      leftovers_shown_ = directory_part(target);
    } else {
      leftovers_shown_ = directory_part(name);
    }
    if (place_.open(target.c_str(), true) != fs::Opened::ok) return failure(Message::cant_open, name);
    carried_ = std::move(carried);
    return success();
  }

  // Makes the temporary file that becomes the mend file, where one is
  // made; the leftovers of killed runs that it removes first are noted.
  Status begin(std::FILE* notes) {
    if (direct_) return success();
    FileUpdate::Begun begun = update_.begin(place_, carried_ ? &*carried_ : nullptr);
    for (const std::string& name : update_.removed_leftovers())
      print_removed_leftover(notes, (leftovers_shown_ + name).c_str());
    if (begun != FileUpdate::Begun::ready) return failure(Message::cant_open, name_);
    update_.output().leave_holes();
    return success();
  }

  Status open_direct(bool standard_output) {
    direct_ = true;
    if (!(standard_output ? direct_output_.open_standard_output() : direct_output_.open(name_))) {
      return failure(Message::cant_open, name_);
    }
    if (direct_output_.is_terminal()) return failure(Message::terminal_output);
    existing_ = direct_output_.id();
    return success();
  }

  ByteSink& sink() { return direct_ ? static_cast<ByteSink&>(direct_output_) : update_.output(); }
  // Whether the output is written forward only (a pipe, standard output),
  // so that the header must be complete before the XOR data.
  bool streamed() const { return direct_ && !direct_output_.can_rewrite_start(); }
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

  // "Trouble writing file", naming the mend file, with the system's reason.
  Status trouble() {
    int error = direct_ ? direct_output_.error() : update_.error();
    if (!direct_ && error == 0) error = update_.output().error();
    return trouble_writing(mend_file_role, shown(), error);
  }
  Status named(Status status) { return status.message == Message::trouble_writing_file ? trouble() : status; }

  Status finish(std::FILE* notes) {
    if (direct_) return direct_output_.close() ? success() : trouble();
    if (!update_.finish()) return trouble();
    Status status = committed(update_, mend_file_role, shown());
    if (status.ok()) note_not_kept(notes, name_, update_.not_kept());
    return status;
  }

  FileUpdate& update() { return update_; }
  // The mend file's name as the lines show it.
  const char* shown() const { return std::strcmp(name_, standard_output_name) == 0 ? standard_output_shown : name_; }
  // The name of the file that the mend file is written to (a link's own
  // file), as the user can find it.
  const std::string& target_name() const { return target_; }

 private:
  const char* name_ = nullptr;
  bool direct_ = false;
  fs::DirectOutput direct_output_;
  std::optional<fs::FileId> existing_;
  std::string target_;
  std::string leftovers_shown_;  // the directory of the mend file's target, as the user would name it
  fs::Place place_;
  std::optional<fs::Carried> carried_;
  FileUpdate update_;
};

// The two inputs, and one pass over them.
struct Inputs {
  const char* old_name;
  const char* new_name;
  fs::InputFile old_file, new_file;

  Status open() {
    if (Status status = open_input(old_file, old_name); !status.ok()) return status;
    return open_input(new_file, new_name);
  }
  PassResult pass(ByteSink* output, InputHashes* hashes = nullptr) {
    std::unique_ptr<ByteSource> new_bytes = new_file.bytes_from(0);
    std::unique_ptr<ByteSource> old_bytes = old_file.bytes_from(0);
    auto line = ProgressLine::for_pass(std::max(new_file.size(), old_file.size()));
    PassOptions options;
    options.hashes = hashes;
    return xor_streams(*new_bytes, old_bytes.get(), output, AfterFailure::stop, line.get(), options);
  }
};

// What the second pass found of the inputs against the first: the hashes
// of their data first (the input whose bytes differ), then their sums and
// whether the system tells of a change since they were opened (a change
// after the pass read the bytes, which no hash can see).
Status compare_passes(const PassResult& sums, const PassResult& data, InputHashes& hashes, const Inputs& inputs) {
  bool same = !data.changed && hashes.finish();
  InputHashes::Changed changed = hashes.changed();
  if (changed == InputHashes::Changed::first) return failure(Message::changed_input, inputs.new_name);
  if (changed == InputHashes::Changed::second || !same) return failure(Message::changed_input, inputs.old_name);
  if (data.first_sum != sums.first_sum || !inputs.new_file.unchanged()) {
    return failure(Message::changed_input, inputs.new_name);
  }
  if (data.second_sum != sums.second_sum || !inputs.old_file.unchanged()) {
    return failure(Message::changed_input, inputs.old_name);
  }
  if (data.output_sum != sums.output_sum) return failure(Message::changed_input, inputs.new_name);
  return success();
}

// A stream whose run failed after its header went out must not pass for a
// mend file: where what went out of its XOR data sums to the header's sum
// (cut short where the rest would have been zeros, or changed in a way that
// keeps the sum), one byte more makes it differ, and apply mode and
// --check refuse it. What the pass left batched is out already.
void spoil_stream(MendOutput& mend, std::uint32_t header_sum, std::uint32_t written_sum) {
  if (written_sum != header_sum) return;
  const unsigned char one = 1;
  if (mend.sink().write(Bytes(&one, 1))) mend.push();
}

// Where the mend file is written forward only, its header, sums and all,
// comes first: a pass of its own works the sums out, and the hashes of the
// inputs' data, on every thread the pass has, and a second writes the XOR
// data, comparing the hashes as it goes. An input that changed in between
// fails the run, and the stream is left so that apply mode refuses it.
Status stream_mend_file(MendOutput& mend, MendHeader& header, Inputs& inputs, std::FILE* notes) {
  InputHashes hashes(inputs.new_file.size(), inputs.old_file.size());
  PassResult sums = inputs.pass(nullptr, &hashes);
  if (Status status = pass_failure(sums, inputs.new_name, inputs.old_name); !status.ok()) return status;
  hashes.finish();
  write_field(header, data_sum_offset, sums.output_sum);
  write_field(header, old_sum_offset, sums.second_sum);
  if (!mend.sink().write(header.bytes)) return failure(Message::trouble_writing_header);
  PassResult data = inputs.pass(&mend.sink(), &hashes);
  // The data left batched go out before anything is decided, so that a
  // failure to write them reads as the data write failure it is, and so
  // that the stream holds every byte that the pass counted.
  bool pushed = mend.push();
  Status status = mend.named(pass_failure(data, inputs.new_name, inputs.old_name));
  if (status.ok() && !pushed) status = mend.trouble();
  if (status.ok()) status = compare_passes(sums, data, hashes, inputs);
  if (!status.ok()) {
    spoil_stream(mend, sums.output_sum, data.output_sum);
    return status;
  }
  return mend.finish(notes);
}

Status write_mend_file(MendOutput& mend, const char* mend_name, const char* old_name, const char* new_name,
                       const char* bak_name, std::FILE* notes) {
  if (mend_name[0] == '\0') return failure(Message::empty_name, mend_file_role);
  if (Status status = mend.open(mend_name); !status.ok()) return status;
  MendHeader header;
  write_field(header, version_offset, mend_version);
  if (Status status = record_names(header, old_name, new_name, bak_name); !status.ok()) return status;
  if (Status status = mend.begin(notes); !status.ok()) return status;
  // The header is written again once its sums are known, where the output
  // can go back to it.
  if (!mend.streamed() && !mend.sink().write(header.bytes)) {
    return failure(Message::trouble_writing_header);
  }
  Inputs inputs{old_name, new_name, {}, {}};
  if (Status status = inputs.open(); !status.ok()) return status;
  if (Status status = mend.check_not_one_of(inputs.old_file, old_name, inputs.new_file, new_name); !status.ok()) {
    return status;
  }
  if (mend.streamed()) return stream_mend_file(mend, header, inputs, notes);

  PassResult result = inputs.pass(&mend.sink());
  if (Status status = mend.named(pass_failure(result, new_name, old_name)); !status.ok()) return status;
  write_field(header, data_sum_offset, result.output_sum);
  write_field(header, old_sum_offset, result.second_sum);
  // What the data left buffered is written first, so that a failure there
  // reads as the data write failure it is.
  if (!mend.push()) return mend.trouble();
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
  Status written;
  try {
    written = write_mend_file(mend, mend_name, old_name, new_name, bak_name, notes);
  } catch (const std::bad_alloc&) {
    // Any of the run's allocations (the stream's batch, the hashes, a
    // buffer for an input that cannot be mapped): a failure like any other.
    written = failure(Message::out_of_memory);
  }
  Status status = with_leftovers(std::move(written), mend.update(), mend.target_name(), nullptr);
  if (status.ok()) warn_of_links(notes, old_name, bak_name);
  return status;
}

}  // namespace xormend
