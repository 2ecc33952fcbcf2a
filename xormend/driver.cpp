#include "driver.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_update.h"
#include "input_file.h"
#include "messages.h"
#include "names.h"
#include "pass.h"
#include "stop_signals.h"
#include "sys.h"

namespace xormend {
namespace {

#ifdef _WIN32
constexpr char separators[] = "/\\";
#else
constexpr char separators[] = "/";
#endif

Status check_name(const char* name) {
  switch (name_fault(name)) {
    case NameFault::none: return success();
    case NameFault::climbs: return failure(Message::climbing_name, name);
    case NameFault::control_bytes: return failure(Message::control_name, name);
  }
  return success();
}

Status record_name(MendHeader& header, std::size_t offset, const char* name, Message too_long) {
  if (std::strlen(name) >= name_size) return failure(too_long);
  if (Status status = check_name(name); !status.ok()) return status;
  write_name(header, offset, name);
  return success();
}

// Create mode's inputs are named by the user: links are followed, but only
// a regular file is read.
Status open_input(fs::InputFile& file, const char* name) {
  switch (file.open(name)) {
    case fs::Opened::ok: return success();
    case fs::Opened::not_regular: return failure(Message::not_regular, name);
    default: return failure(Message::couldnt_open, name);
  }
}

// One line of what a new file could not keep of what the old one carried.
void note_not_kept(std::FILE* notes, const char* name, const std::vector<std::string>& not_kept) {
  if (not_kept.empty()) return;
  std::string what;
  for (std::size_t i = 0; i < not_kept.size(); ++i) {
    what += i == 0 ? "" : i + 1 == not_kept.size() ? " and " : ", ";
    what += not_kept[i];
  }
  std::fputs(failure_line(failure(Message::couldnt_keep, name, what.c_str())).c_str(), notes);
}

// What the rename of the new file over the old name ended in.
Status committed(FileUpdate& update) {
  switch (update.commit()) {
    case FileUpdate::Commit::done: return success();
    case FileUpdate::Commit::stopped: return failure(Message::stopped);
    case FileUpdate::Commit::failed: break;
  }
  return failure(Message::trouble_writing_file);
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

// A failure after which the update could not take back all it made names
// what is left, as the user names it: the backup by its name, a temporary
// file by the directory part of the target's name and its own.
Status with_leftovers(Status status, FileUpdate& update, const std::string& target_name, const char* backup_name) {
  if (status.ok()) return status;
  update.abandon();
  std::size_t slash = target_name.find_last_of(separators);
  std::string directory = slash == std::string::npos ? std::string() : target_name.substr(0, slash + 1);
  for (const FileUpdate::Leftover& left : update.left_behind()) {
    status.left_behind += status.left_behind.empty() ? "" : ", ";
    status.left_behind += left.is_backup && backup_name != nullptr ? std::string(backup_name) : directory + left.name;
  }
  return status;
}

Status pass_failure(const PassResult& result, const char* first_name, const char* second_name) {
  if (result.stopped) return failure(Message::stopped);
  if (result.first_failed) return failure(Message::couldnt_read, first_name);
  if (result.second_failed) return failure(Message::couldnt_read, second_name);
  if (result.output_failed) return failure(Message::trouble_writing_file);
  return success();
}

// Apply mode. What the user reads, in order, and the checks whose failures
// stand under each line:
//   "Verifying MEND"       the header (before the pass); the XOR data's sum;
//                          the names that the header holds
//   "Verifying OLD"        the old file opened, read, and its sum
//   "Moving OLD to BAK"    the backup name
//   "Xormendrifying..."    the new file made and written, then renamed
//   "Done. ..."
// Everything that can be found out before the one pass over the XOR data
// and the old file is found out first, so that the pass is spent only on a
// run that can succeed; such a failure waits in early_ and is told where
// its check stands in this order, after the sums that come before it.
struct EarlyFailures {
  std::optional<Status> names;     // told once the XOR data are verified
  std::optional<Status> old_file;  // under "Verifying OLD"
  std::optional<Status> move;      // under "Moving"
  std::optional<Status> new_file;  // under "Xormendrifying..."
  bool any() const { return names || old_file || move || new_file; }
};

class Apply {
 public:
  Apply(const char* mend_name, fs::InputFile& mend, const MendHeader& header, std::FILE* progress, std::FILE* notes)
      : mend_name_(mend_name),
        mend_(mend),
        old_name_(read_name(header, old_name_offset)),
        bak_name_(read_name(header, bak_name_offset)),
        data_sum_(read_field(header.bytes, data_sum_offset)),
        old_sum_(read_field(header.bytes, old_sum_offset)),
        progress_(progress),
        notes_(notes) {}

  Status run() {
    prepare();
    std::unique_ptr<ByteSource> data = mend_.bytes_from(header_size);
    std::unique_ptr<ByteSource> old_bytes = old_file_open_ ? old_file_.bytes_from(0) : nullptr;
    ByteSink* sink = early_.any() ? nullptr : &update_.output();
    std::fflush(progress_);  // the lines so far, above the progress line
    auto line = ProgressLine::for_pass(
        std::max(mend_.size() - static_cast<std::int64_t>(header_size), old_file_open_ ? old_file_.size() : 0));
    PassResult result = run_pass(*data, old_bytes.get(), sink, AfterFailure::keep_summing, line.get());
    return with_leftovers(conclude(result), update_, old_name_, bak_name_);
  }

 private:
  // Before the pass: each check in turn, up to the first that fails.
  void prepare() {
    if (Status status = check_names(); !status.ok()) {
      early_.names = status;
      return;
    }
    if (Status status = open_old_file(); !status.ok()) {
      early_.old_file = status;
      return;
    }
    if (Status status = open_backup_place(); !status.ok()) {
      early_.move = status;
      return;
    }
    fs::Carried carried = old_file_.carried();
    switch (update_.begin(old_place_, &carried, &bak_place_)) {
      case FileUpdate::Begun::ready: break;
      case FileUpdate::Begun::backup_taken: early_.move = failure(Message::backup_exists, old_name_, bak_name_); return;
      case FileUpdate::Begun::refused:
        // The old file's name cannot be given to a new file here (a sticky
        // or append-only directory, an immutable file): no backup is made.
        early_.move = failure(Message::couldnt_move, old_name_, bak_name_);
        return;
      case FileUpdate::Begun::failed: early_.new_file = failure(Message::couldnt_open, old_name_); return;
    }
    if (!prepare_new_file()) early_.new_file = failure(Message::trouble_writing_file);
  }

  Status check_names() const {
    if (Status status = check_name(old_name_); !status.ok()) return status;
    return check_name(bak_name_);
  }

  // The old file and its directories are opened without following a
  // symbolic link: a mend file cannot lead the change out of the tree.
  Status open_old_file() {
    fs::Opened opened = old_place_.open(old_name_, false);
    if (opened == fs::Opened::ok) opened = old_file_.open_at(old_place_);
    switch (opened) {
      case fs::Opened::ok: old_file_open_ = true; return success();
      case fs::Opened::link: return failure(Message::link_in_name, old_name_);
      case fs::Opened::not_regular: return failure(Message::not_regular, old_name_);
      default: return failure(Message::cant_open, old_name_);
    }
  }

  Status open_backup_place() {
    switch (bak_place_.open(bak_name_, false)) {
      case fs::Opened::ok: return success();
      case fs::Opened::link: return failure(Message::link_in_name, bak_name_);
      default: return failure(Message::couldnt_move, old_name_, bak_name_);
    }
  }

  // Blocks of zeros are holes everywhere. Where the file system shares
  // blocks, the new file takes room for its changed blocks only; elsewhere
  // room for what can hold anything but zeros is had first. Blocks are
  // shared only while no one can write the old file: a shared block holds
  // what the old file holds when it is shared, which must be what the pass
  // summed.
  bool prepare_new_file() {
    std::int64_t new_size = mend_.size() - static_cast<std::int64_t>(header_size);
    fs::FileOutput& output = update_.output();
    output.leave_holes();
    bool sharing = output.share_from(old_file_, new_size);
    if (sharing && !old_file_.watch_writers()) sharing = output.stop_sharing();
    if (sharing) return true;
    return output.reserve(room_for_data(new_size), new_size);
  }

  // Where the new file can hold anything but zeros: up to the old file's
  // end, where the old file or the XOR data hold data (elsewhere both are
  // holes); past it, where the XOR data are holes, which meet the fill byte
  // (elsewhere their bytes may undo it, as they do where a file grows with
  // zeros).
  std::vector<fs::Range> room_for_data(std::int64_t new_size) const {
    auto from = static_cast<std::int64_t>(header_size);
    std::int64_t old_end = std::min(old_file_.size(), new_size), past = old_end;
    std::vector<fs::Range> room = old_file_.data_between(0, old_end);
    for (fs::Range data : mend_.data_between(from, mend_.size())) {
      fs::Range range{data.start - from, data.end - from};
      if (range.start < old_end) room.push_back({range.start, std::min(range.end, old_end)});
      if (range.start > past) room.push_back({past, range.start});
      past = std::max(past, range.end);
    }
    if (past < new_size) room.push_back({past, new_size});
    return fs::joined(room);
  }

  // After the pass: the lines and the failures in the order the user reads
  // them.
  Status conclude(const PassResult& result) {
    if (result.stopped) return failure(Message::stopped);
    if (result.first_failed) return failure(Message::couldnt_read, mend_name_);
    if (!data_sum_ || result.first_sum != *data_sum_) return failure(Message::corrupted, mend_name_);
    if (early_.names) return *early_.names;

    print_verifying(progress_, old_name_);
    if (early_.old_file) return *early_.old_file;
    if (result.second_failed) return failure(Message::couldnt_read, old_name_);
    if (!old_sum_ || result.second_sum != *old_sum_) return failure(Message::corrupted, old_name_);
    // The new file is complete and on the disk before any name changes (a
    // write that failed in the pass fails this too).
    bool written = !early_.any() && update_.finish();
    // Bytes taken from the old file (shared blocks, or a run copied where
    // sharing was refused) are its bytes as they were when taken: that must
    // still be as they were read. Checked once the last of them is taken.
    if (update_.output().took_from_old() && !old_file_.unchanged()) {
      return failure(Message::corrupted, old_name_);
    }
    if (fs::stop_requested()) return failure(Message::stopped);
    old_file_.close();

    print_moving(progress_, old_name_, bak_name_);
    if (early_.move) return *early_.move;
    // Where the new file cannot be written (known before the pass), the
    // backup is still made, so that a backup name that cannot be made is
    // what is reported; the update takes it back when the run ends.
    switch (update_.keep_backup(bak_place_, old_file_.id())) {
      case fs::LinkResult::done: break;
      case fs::LinkResult::exists: return failure(Message::backup_exists, old_name_, bak_name_);
      default: return failure(Message::couldnt_move, old_name_, bak_name_);
    }

    print_xormendrifying(progress_);
    if (early_.new_file) return *early_.new_file;
    if (!written) return failure(Message::trouble_writing_file);
    if (Status status = committed(update_); !status.ok()) return status;
    note_not_kept(notes_, old_name_, update_.not_kept());
    print_done(progress_, bak_name_, old_name_);
    return success();
  }

  const char* mend_name_;
  fs::InputFile& mend_;
  const char* old_name_;
  const char* bak_name_;
  std::optional<std::uint32_t> data_sum_;
  std::optional<std::uint32_t> old_sum_;
  std::FILE* progress_;
  std::FILE* notes_;

  fs::Place old_place_;
  fs::InputFile old_file_;
  bool old_file_open_ = false;
  fs::Place bak_place_;
  FileUpdate update_;
  EarlyFailures early_;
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
  if (!mend.can_rewrite_header() || !mend.sink().write(header.bytes)) {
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

}  // namespace

Status create_mode(const char* mend_name, const char* old_name, const char* new_name, const char* bak_name,
                   std::FILE* notes) {
  MendOutput mend;
  return with_leftovers(write_mend_file(mend, mend_name, old_name, new_name, bak_name, notes), mend.update(),
                        mend.target_name(), nullptr);
}

Status apply_mode(const char* mend_name, MendHeader& header, std::FILE* progress, std::FILE* notes) {
  fs::InputFile mend;
  switch (mend.open(mend_name)) {
    case fs::Opened::ok: break;
    case fs::Opened::not_regular: return failure(Message::not_regular, mend_name);
    default: return failure(Message::cant_open, mend_name);
  }
  print_verifying(progress, mend_name);
  unsigned char first_bytes[header_size];
  std::size_t nread;
  if (!mend.read_at(0, first_bytes, header_size, nread)) return failure(Message::couldnt_read, mend_name);
  if (Status status = take_header(first_bytes, nread, mend_name, header); !status.ok()) return status;
  use_native_separators(read_name(header, old_name_offset));
  use_native_separators(read_name(header, bak_name_offset));
  return Apply(mend_name, mend, header, progress, notes).run();
}

namespace {

struct Arguments {
  const char* mend_name = default_mend_name;
  char** files = nullptr;  // old, new and bak in create mode
  int nfiles = 0;
};

// "-f NAME" may come first; anything after the "-f" in its word is ignored.
Arguments parse_arguments(int argc, char** argv) {
  Arguments arguments;
  arguments.files = argv + 1;
  arguments.nfiles = argc - 1;
  if (arguments.nfiles >= 2 && std::strncmp(arguments.files[0], "-f", 2) == 0) {
    arguments.mend_name = arguments.files[1];
    arguments.files += 2;
    arguments.nfiles -= 2;
  }
  return arguments;
}

int report(const Status& status, std::FILE* err) {
  if (status.ok()) return 0;
  std::fputs(failure_line(status).c_str(), err);
  return 1;
}

// --help or --version, as the one argument.
int print_about(const char* option, std::FILE* out, std::FILE* err) {
  if (std::strcmp(option, "--help") == 0) {
    print_help(out);
  } else {
    print_version(out, XORMEND_VERSION);
  }
  bool written = std::fflush(out) == 0 && !std::ferror(out);
  return report(written ? success() : failure(Message::output_lost), err);
}

}  // namespace

int run_xormend(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // First: a write to a closed standard output is an error to report, from
  // the first line on.
  fs::watch_stop_signals();
  fs::use_binary_mode(out);
  fs::use_binary_mode(err);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    return print_about(argv[1], out, err);
  }
  Arguments arguments = parse_arguments(argc, argv);
  if (arguments.nfiles > 0 && arguments.nfiles < 3) return report(failure(Message::usage), err);
  MendHeader header;
  Status status = arguments.nfiles == 0 ? apply_mode(arguments.mend_name, header, out, err)
                                        : create_mode(arguments.mend_name, arguments.files[0], arguments.files[1],
                                                      arguments.files[2], err);
  if (status.message == Message::stopped) {
    if (!status.left_behind.empty()) std::fputs(failure_line(status).c_str(), err);
    std::fflush(err);
    fs::end_by_noted_signal();
  }
  // Lines that could not be written are a failure too, told on the other
  // stream; after a completed change, it says that the change was made.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    if (status.ok() && arguments.nfiles == 0)
      status = failure(Message::messages_lost, read_name(header, old_name_offset));
  }
  return report(status, err);
}

}  // namespace xormend
