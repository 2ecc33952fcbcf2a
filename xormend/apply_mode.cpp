#include "apply_mode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "file_update.h"
#include "input_file.h"
#include "mend_input.h"
#include "messages.h"
#include "mode_shared.h"
#include "names.h"
#include "pass.h"
#include "stop_signals.h"
#include "sys.h"

namespace xormend {
namespace {

// A sum that the pass found against the one that the header holds (none
// where the field holds no number, which matches no sum).
Status verify_sum(std::uint32_t sum, std::optional<std::uint32_t> expected, const char* name) {
  if (!expected || sum != *expected) return failure(Message::corrupted, name);
  return success();
}

// A sink that writes nothing: it tells whether what the pass makes is,
// byte for byte, what a file holds.
class SameAs final : public ByteSink {
 public:
  explicit SameAs(fs::InputFile& file) : file_(file) {}
  bool write(Bytes bytes) override {
    while (!bytes.empty()) {
      std::size_t count = std::min(bytes.size(), sizeof held_), nread = 0;
      if (!file_.read_at(offset_, held_, count, nread) || nread != count ||
          std::memcmp(held_, bytes.data(), count) != 0) {
        return false;
      }
      offset_ += static_cast<std::int64_t>(count);
      bytes = bytes.subspan(count);
    }
    return true;
  }
  std::int64_t offset() const override { return offset_; }

 private:
  fs::InputFile& file_;
  std::int64_t offset_ = 0;
  unsigned char held_[64 << 10];
};

// A sink that writes nothing: it counts the room that the new file would
// take, the blocks of the file system that hold anything but zeros (where
// blocks may be shared, only those where the XOR data change the old
// file's bytes: the rest may be shared).
class RoomCount final : public ByteSink {
 public:
  RoomCount(std::uint32_t block_size, bool changed_only) : block_size_(block_size), changed_only_(changed_only) {}
  bool write(Bytes bytes) override {
    ZeroRecord record;
    while (!bytes.empty()) {
      Bytes piece = bytes.first(std::min(bytes.size(), ZeroRecord::most_bytes));
      record.look_at_output(offset_, piece);
      write_made(piece, record);
      bytes = bytes.subspan(piece.size());
    }
    return true;
  }
  bool write_made(Bytes bytes, const ZeroRecord& record) override {
    std::int64_t end = offset_ + static_cast<std::int64_t>(bytes.size());
    for (std::int64_t at = offset_; at < end;) {
      std::int64_t block = at / block_size_;
      std::int64_t to = std::min(end, (block + 1) * block_size_);
      bool zeros = record.output_zero(at, to) || (changed_only_ && record.first_zero(at, to));
      if (!zeros && block != last_counted_) {
        ++blocks_;
        last_counted_ = block;
      }
      at = to;
    }
    offset_ = end;
    return true;
  }
  bool write_zeros(std::int64_t count) override {
    offset_ += count;
    return true;
  }
  std::int64_t offset() const override { return offset_; }
  std::int64_t bytes() const { return blocks_ * block_size_; }

 private:
  std::int64_t block_size_;
  bool changed_only_;
  std::int64_t offset_ = 0;
  std::int64_t blocks_ = 0;
  std::int64_t last_counted_ = -1;
};

// Apply mode. What the user reads, in order, and the checks whose failures
// stand under each line:
//   "Verifying MEND"       the header (before the pass); the XOR data's sum;
//                          the names that the header holds
//   "Verifying OLD"        the old file opened, read, and its sum
//   "Moving OLD to BAK"    the backup name
//   "Xormendrifying..."    the new file made and written, then renamed
//   "Done. ..."
// A check (--check) runs the same pass and the same checks, up to the
// sums; it looks at the names instead of making anything, and then says
// what it found that applying would do.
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
  Apply(const char* mend_name, MendInput& mend, const HeaderRecord& header, std::FILE* progress, std::FILE* notes,
        bool check_only)
      : mend_name_(mend_name),
        mend_(mend),
        old_name_(header.old_name),
        bak_name_(header.bak_name),
        data_sum_(header.data_sum),
        old_sum_(header.old_sum),
        progress_(progress),
        notes_(notes),
        check_only_(check_only) {}

  // Memory that cannot be had (the windows of a stream, a buffer for an
  // input that cannot be mapped) fails the run as any failure does.
  Status run() {
    try {
      return pass_and_conclude();
    } catch (const std::bad_alloc&) {
      return with_leftovers(failure(Message::out_of_memory), update_, old_name_, bak_name_);
    }
  }

 private:
  Status pass_and_conclude() {
    prepare();
    std::unique_ptr<ByteSource> data = mend_.data();
    std::unique_ptr<ByteSource> old_bytes = old_file_open_ ? old_file_.bytes_from(0) : nullptr;
    ByteSink* sink = early_.any()  ? nullptr
                     : check_only_ ? static_cast<ByteSink*>(room_count_.get())
                                   : &update_.output();
    std::fflush(progress_);  // the lines so far, above the progress line
    // A stream's length is known only at its end: the old file's stands in.
    std::int64_t data_size = mend_.from_stream() ? 0 : mend_.data_size();
    auto line = ProgressLine::for_pass(std::max(data_size, old_file_open_ ? old_file_.size() : 0));
    PassResult result = xor_streams(*data, old_bytes.get(), sink, AfterFailure::keep_summing, line.get());
    return with_leftovers(conclude(result), update_, old_name_, bak_name_);
  }

 private:
  // Before the pass: each check in turn, up to the first that fails.
  void prepare() {
    if (Status status = check_names(); !status.ok()) {
      early_.names = status;
      return;
    }
    if (Status status = open_old(); !status.ok()) {
      // The present refusal stands unless the backup name proves to hold
      // the old file that a run cut short moved there.
      if (!take_up_backup()) {
        early_.old_file = status;
        return;
      }
      refusal_ = status;
    }
    if (Status status = taking_up_ ? success() : open_backup_place(); !status.ok()) {
      early_.move = status;
      return;
    }
    // One name for both is taken by the old file itself, and is told so
    // (create mode refuses to record it).
    if (!check_name_pair(old_name_, bak_name_).ok()) {
      early_.move = failure(Message::backup_exists, old_name_, bak_name_);
      return;
    }
    // Beginning the update looks first at what would stop the change, as a
    // check (which makes nothing) looks: the backup's failures first, as
    // applying tells them first. Where anything would, nothing is made.
    fs::Carried carried = old_file_.carried();
    int error = 0;
    FileUpdate::Begun begun = taking_up_ ? FileUpdate::look_to_take_up(old_place_, error)
                                         : FileUpdate::look(old_place_, &bak_place_, error, old_file_.id());
    if (begun == FileUpdate::Begun::ready && !no_writer()) return;
    if (!check_only_) {
      begun = taking_up_ ? update_.take_up(old_place_, &carried, bak_place_)
                         : update_.begin(old_place_, &carried, &bak_place_, old_file_.id());
      error = update_.error();
      for (const std::string& name : update_.removed_leftovers())
        print_removed_leftover(progress_, (directory_part(old_name_) + name).c_str());
    }
    // A check tells that applying would take back a second name of the old
    // file at the backup name, which the one decision above lets pass.
    second_name_ = check_only_ && !taking_up_ && fs::second_name_of(bak_place_, old_place_, old_file_.id());
    switch (begun) {
      case FileUpdate::Begun::ready: break;
      case FileUpdate::Begun::backup_taken: early_.move = failure(Message::backup_exists, old_name_, bak_name_); return;
      case FileUpdate::Begun::refused:
        // The old file's name cannot be given to a new file here (a sticky
        // or append-only directory, an immutable file), or the backup name
        // could not be made or taken back: no backup is made.
        early_.move = because(failure(Message::couldnt_move, old_name_, bak_name_), error);
        return;
      case FileUpdate::Begun::failed: early_.new_file = failure(Message::couldnt_open, old_name_); return;
    }
    if (check_only_) {
      // The room that the new file would take is counted as the pass makes
      // it, to be held against the room there is.
      room_ = fs::room_in(old_place_);
      if (room_) room_count_ = std::make_unique<RoomCount>(room_->block_size, room_->may_share);
    }
    if (!check_only_ && !prepare_new_file())
      early_.new_file = trouble_writing(new_file_role, old_name_, fs::last_error());
  }

  // A writer of the old file could change it behind the pass, and the
  // backup (the same file) would then hold bytes that were never verified:
  // the system tells of one through a read lease, held until the old file
  // is closed after the pass (a check takes it and lets it go at once, to
  // make the same test). One that has the file open for writing already (a
  // virtual machine on its disk image) is refused; where no lease is
  // granted (a file of another owner, a network file system), the run goes
  // on without. Asked only of a run that nothing else stops first.
  bool no_writer() {
    fs::InputFile::Writers writers = check_only_ ? old_file_.look_for_writers() : old_file_.watch_writers();
    if (writers != fs::InputFile::Writers::open_elsewhere) return true;
    early_.old_file = failure(Message::open_for_writing, old_shown());
    old_file_.close();
    old_file_open_ = false;
    return false;
  }

  Status check_names() const {
    if (Status status = check_name(old_name_, old_file_role); !status.ok()) return status;
    return check_name(bak_name_, backup_role);
  }

  // The old file and its directories are opened without following a
  // symbolic link: a mend file cannot lead the change out of the tree. Its
  // sum is verified after the pass, which sums it as it reads it.
  Status open_old() {
    fs::Opened opened = old_place_.open(old_name_, false);
    if (opened == fs::Opened::ok) {
      opened = old_file_.open_at(old_place_);
      old_missing_ = opened == fs::Opened::missing;
    }
    switch (opened) {
      case fs::Opened::ok: old_file_open_ = true; return success();
      case fs::Opened::link: return failure(Message::link_in_name, old_name_);
      case fs::Opened::not_regular: return failure(Message::not_regular, old_name_);
      default: return failure(Message::cant_open, old_name_);
    }
  }

  // The old file's name is free, and the backup name holds a regular file:
  // as a run cut short leaves them where the file system has no hard links,
  // between its move of the old file to the backup name and its rename of
  // the new file. That file is read and verified in the old file's place;
  // only where it proves to be the file that the mend file was made from is
  // the job taken up (the new file made from it, put under the old name,
  // and the backup left as it is).
  bool take_up_backup() {
    if (!old_missing_ || fs::name_taken(old_place_) || bak_place_.open(bak_name_, false) != fs::Opened::ok) {
      return false;
    }
    bak_place_open_ = true;
    if (old_file_.open_at(bak_place_) != fs::Opened::ok) return false;
    old_file_open_ = true;
    taking_up_ = true;
    return true;
  }
  // The file read as the old file, as the lines name it.
  const char* old_shown() const { return taking_up_ ? bak_name_ : old_name_; }

  Status open_backup_place() {
    switch (bak_place_.open(bak_name_, false)) {
      case fs::Opened::ok: bak_place_open_ = true; return success();
      case fs::Opened::link: return failure(Message::link_in_name, bak_name_);
      default: return because(failure(Message::couldnt_move, old_name_, bak_name_), fs::last_error());
    }
  }

  // Blocks of zeros are holes everywhere. Where the file system shares
  // blocks, the new file takes room for its changed blocks only; elsewhere
  // room for what can hold anything but zeros is had first. Blocks are
  // shared only while no one can write the old file: a shared block holds
  // what the old file holds when it is shared, which must be what the pass
  // summed. From a stream, the new file's size is not known ahead: no room
  // is had first, and a full disk shows in the writes.
  bool prepare_new_file() {
    std::int64_t new_size = mend_.data_size();
    fs::FileOutput& output = update_.output();
    output.leave_holes();
    bool sharing = output.share_from(old_file_, new_size);
    if (sharing && !old_file_.writers_watched()) sharing = output.stop_sharing();
    if (sharing) return true;
    return mend_.from_stream() || output.reserve(room_for_data(new_size), new_size);
  }

  // Where the new file can hold anything but zeros: up to the old file's
  // end, where the old file or the XOR data hold data (elsewhere both are
  // holes); past it, where the XOR data are holes, which meet the fill byte
  // (elsewhere their bytes may undo it, as they do where a file grows with
  // zeros).
  std::vector<fs::Range> room_for_data(std::int64_t new_size) const {
    std::int64_t old_end = std::min(old_file_.size(), new_size), past = old_end;
    std::vector<fs::Range> room = old_file_.data_between(0, old_end);
    for (fs::Range range : mend_.data_ranges(new_size)) {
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
    if (Status status = verify_sum(result.first_sum, data_sum_, mend_name_); !status.ok()) return status;
    if (early_.names) return *early_.names;

    print_verifying(progress_, old_name_);
    if (early_.old_file) return *early_.old_file;
    // A backup that is not proved the old file leaves the refusal as it was.
    if (taking_up_ && (result.second_failed || !verify_sum(result.second_sum, old_sum_, bak_name_).ok())) {
      return *refusal_;
    }
    if (result.second_failed) return failure(Message::couldnt_read, old_name_);
    if (Status status = verify_sum(result.second_sum, old_sum_, old_name_); !status.ok()) return why_not_old();
    if (check_only_) return old_file_.unchanged() ? checked() : failure(Message::old_changed, old_shown());
    // The new file is complete and on the disk before any name changes (a
    // write that failed in the pass fails this too).
    bool written = !early_.any() && update_.finish();
    // The old file must still be as the pass read it: the backup is that
    // file, and bytes taken from it (shared blocks, or a run copied where
    // sharing was refused) are its bytes as they were when taken. Checked
    // once the last of them is taken: a writer that opened it meanwhile
    // broke the lease, and one that wrote changed its times.
    if (!old_file_.unchanged()) return failure(Message::old_changed, old_shown());
    if (fs::stop_requested()) return failure(Message::stopped);
    old_file_.close();

    if (taking_up_) return take_up_after_pass(written);
    print_moving(progress_, old_name_, bak_name_);
    if (early_.move) return *early_.move;
    // Where the new file cannot be written (known before the pass), the
    // backup is still made, so that a backup name that cannot be made is
    // what is reported; the update takes it back when the run ends.
    switch (update_.keep_backup(bak_place_, old_file_.id())) {
      case fs::LinkResult::done: break;
      case fs::LinkResult::exists: return failure(Message::backup_exists, old_name_, bak_name_);
      default: return because(failure(Message::couldnt_move, old_name_, bak_name_), update_.error());
    }

    if (update_.took_back_second_name()) print_taken_back(progress_, bak_name_, old_name_);
    return put_in_place(written);
  }

  // The rest of a job taken up: the backup is there already.
  Status take_up_after_pass(bool written) {
    print_taken_up(progress_, old_name_, bak_name_);
    return put_in_place(written);
  }

  // With the old file under the backup name: the new file under the old
  // name, or the reason it could not be put there.
  Status put_in_place(bool written) {
    print_xormendrifying(progress_);
    if (early_.new_file) return *early_.new_file;
    if (!written) return trouble_writing(new_file_role, old_name_, update_.error());
    if (Status status = committed(update_, new_file_role, old_name_); !status.ok()) return status;
    note_not_kept(notes_, old_name_, update_.not_kept());
    print_done(progress_, bak_name_, old_name_);
    return success();
  }

  // The old file's sum does not match, though the XOR data's did: the
  // usual line, then one that tells why. Where the backup name holds a
  // file of the old file's sum, which combined with the XOR data gives the
  // old file, the mend file was applied already; otherwise the old file is
  // not the one the mend file was made from. From a stream, whose XOR data
  // are gone, a backup of the old file's sum leaves the question open, and
  // only the usual line is said.
  Status why_not_old() {
    Status plain = failure(Message::corrupted, old_name_);
    if (!old_sum_) return plain;  // the header holds no sum: the mend file's fault
    fs::InputFile bak_file;
    bool bak_open = bak_place_open_ && bak_file.open_at(bak_place_) == fs::Opened::ok;
    if (bak_open) {
      std::unique_ptr<ByteSource> bak_bytes = bak_file.bytes_from(0);
      std::unique_ptr<ByteSource> data = mend_.from_stream() ? nullptr : mend_.data();
      SameAs same(old_file_);
      PassResult again = data ? xor_streams(*data, bak_bytes.get(), &same, AfterFailure::stop)
                              : xor_streams(*bak_bytes, nullptr, nullptr, AfterFailure::stop);
      std::uint32_t bak_sum = data ? again.second_sum : again.first_sum;
      bool failed = again.stopped || again.first_failed || again.second_failed;
      if (!failed && bak_sum == *old_sum_) {
        if (!data) return plain;
        if (!again.output_failed && same.offset() == old_file_.size()) {
          return failure(Message::corrupted_patched, old_name_, bak_name_);
        }
      }
      if (again.stopped) return failure(Message::stopped);
    }
    return failure(Message::corrupted_not_from, old_name_);
  }

  // What applying would find after the pass, found by looking alone: the
  // looks that keeping the backup takes once the old file is closed.
  Status checked() {
    if (early_.move) return *early_.move;
    old_file_.close();
    if (int error = 0; !taking_up_ && !FileUpdate::may_keep_backup(bak_place_, old_place_, error)) {
      return because(failure(Message::couldnt_move, old_name_, bak_name_), error);
    }
    if (early_.new_file) return *early_.new_file;
    // Where the new file's data cannot fit, applying fails with the disk
    // full: so said, as applying would say it.
    if (room_ && room_count_ && room_count_->bytes() > room_->free) {
      return trouble_writing(new_file_role, old_name_, ENOSPC);
    }
    if (taking_up_) {
      print_checked_taking_up(progress_, old_name_, bak_name_, mend_.data_passed());
    } else {
      print_checked(progress_, old_name_, bak_name_, mend_.data_passed());
    }
    for (const std::string& name : fs::remove_leftovers(old_place_, true))
      print_would_remove_leftover(progress_, (directory_part(old_name_) + name).c_str());
    if (second_name_) print_would_take_back(progress_, bak_name_, old_name_);
    return success();
  }

  const char* mend_name_;
  MendInput& mend_;
  const char* old_name_;
  const char* bak_name_;
  std::optional<std::uint32_t> data_sum_;
  std::optional<std::uint32_t> old_sum_;
  std::FILE* progress_;
  std::FILE* notes_;
  bool check_only_;

  fs::Place old_place_;
  fs::InputFile old_file_;
  bool old_file_open_ = false;
  fs::Place bak_place_;
  bool bak_place_open_ = false;
  std::optional<fs::Room> room_;
  std::unique_ptr<RoomCount> room_count_;
  FileUpdate update_;
  EarlyFailures early_;
  bool second_name_ = false;       // a check: the backup name is a second name of the old file
  bool old_missing_ = false;       // the old file's name is free
  bool taking_up_ = false;         // the backup is read as the old file, to take up a job cut short
  std::optional<Status> refusal_;  // where the job taken up is not proved: the old file's
};

// Opens the mend file, tells the user it is being verified under the name
// shown, and reads its header into header and tests it, once, into record
// (its names then part at this system's separators). The XOR data are
// verified after the pass, which sums them as it reads them.
Status read_header(MendInput& mend, const char* mend_name, const char* shown, MendHeader& header, HeaderRecord& record,
                   std::FILE* progress) {
  if (Status status = mend.open(mend_name, shown); !status.ok()) return status;
  print_verifying(progress, shown);
  unsigned char first_bytes[header_size];
  std::size_t nread;
  if (!mend.read_start(first_bytes, header_size, nread)) {
    // A stream's writer may stall: a stop signal ends the wait.
    return failure(fs::stop_requested() ? Message::stopped : Message::couldnt_read, shown);
  }
  return take_header(first_bytes, nread, shown, header, record);
}

}  // namespace

Status apply_mode(const char* mend_name, MendHeader& header, HeaderRecord& record, std::FILE* progress,
                  std::FILE* notes, bool check_only) {
  const char* shown = std::strcmp(mend_name, standard_input_name) == 0 ? standard_input_shown : mend_name;
  MendInput mend;
  if (Status status = read_header(mend, mend_name, shown, header, record, progress); !status.ok()) return status;
  return Apply(shown, mend, record, progress, notes, check_only).run();
}

}  // namespace xormend
