#include "driver.h"

#include <cstdint>
#include <cstring>

#include "fs_ops.h"
#include "mend_header.h"
#include "messages.h"
#include "stream.h"
#include "xor_engine.h"

namespace xormend {
namespace {

// One buffer for each stream that can be open at a time; the backup's
// stream takes over the old file's buffer when the old file is closed.
StreamBuffer mend_buffer;
StreamBuffer old_buffer;
StreamBuffer new_buffer;

Status record_name(MendHeader& header, std::size_t offset, const char* name, const char* too_long) {
  if (std::strlen(name) >= kNameSize) return failure(too_long);
  if (!fs::is_safe_relative_name(name)) return failure(msg::unsafe_name, name);
  write_name(header, offset, name);
  return success();
}

Status write_header(std::FILE* mend, const MendHeader& header) {
  if (std::fwrite(header.bytes.data(), 1, kHeaderSize, mend) < kHeaderSize) {
    return failure(msg::trouble_writing_header);
  }
  return success();
}

// The XOR data are written; fill in both sums and rewrite the header at
// start. Whatever the data left buffered is pushed out first, so that a
// failure there reads as the data write failure it is.
Status finish_header(std::FILE* mend, MendHeader& header, std::int64_t start, std::uint32_t data_sum,
                     std::uint32_t old_sum) {
  write_field(header, kDataSumOffset, data_sum);
  write_field(header, kOldSumOffset, old_sum);
  if (std::fflush(mend) != 0) return failure(msg::trouble_writing_file);
  if (!fs::seek_position(mend, start)) return failure(msg::trouble_writing_header);
  return write_header(mend, header);
}

Status move_old_to_backup(const char* old_name, const char* bak_name) {
  switch (fs::move_no_replace(old_name, bak_name)) {
    case fs::MoveResult::moved: return success();
    case fs::MoveResult::target_exists: return failure(msg::backup_exists, old_name, bak_name);
    case fs::MoveResult::failed: break;
  }
  return failure(msg::couldnt_move, old_name, bak_name);
}

Status check_names(const char* old_name, const char* bak_name) {
  if (!fs::is_safe_relative_name(old_name)) return failure(msg::unsafe_name, old_name);
  if (!fs::is_safe_relative_name(bak_name)) return failure(msg::unsafe_name, bak_name);
  return success();
}

// The new file is created exclusively with the old file's permission bits.
Status create_new_file(std::FILE* backup, const char* old_name, FilePtr& new_file) {
  unsigned permissions;
  if (!fs::permission_bits(backup, permissions)) permissions = 0644;
  new_file.reset(fs::create_exclusive(old_name, permissions));
  if (!new_file) return failure(msg::couldnt_open, old_name);
  use_buffer(new_file.get(), new_buffer);
  return success();
}

}  // namespace

Status create_mode(const char* mend_name, const char* old_name, const char* new_name, const char* bak_name) {
  FilePtr mend = open_stream(mend_name, "wb", mend_buffer);
  if (!mend) return failure(msg::cant_open, mend_name);
  MendHeader header;
  write_field(header, kVersionOffset, kMendVersion);
  if (Status status = record_name(header, kOldNameOffset, old_name, msg::old_name_too_long); !status.ok()) {
    return status;
  }
  if (Status status = record_name(header, kBakNameOffset, bak_name, msg::bak_name_too_long); !status.ok()) {
    return status;
  }
  std::int64_t start;
  if (!fs::tell_position(mend.get(), start)) return failure(msg::trouble_writing_header);
  if (Status status = write_header(mend.get(), header); !status.ok()) return status;

  FilePtr old_file = open_stream(old_name, "rb", old_buffer);
  if (!old_file) return failure(msg::couldnt_open, old_name);
  FilePtr new_file = open_stream(new_name, "rb", new_buffer);
  if (!new_file) return failure(msg::couldnt_open, new_name);

  std::uint32_t old_sum, data_sum;
  Status status = xor_streams({new_file.get(), new_name}, {old_file.get(), old_name}, mend.get(), &old_sum,
                              &data_sum);
  if (status.ok()) status = finish_header(mend.get(), header, start, data_sum, old_sum);
  if (status.ok()) status = close_output(mend);
  return status;
}

Status apply_mode(const char* mend_name, MendHeader& header, std::FILE* progress) {
  FilePtr mend = open_stream(mend_name, "rb", mend_buffer);
  if (!mend) return failure(msg::cant_open, mend_name);
  if (Status status = read_header({mend.get(), mend_name}, header, progress); !status.ok()) return status;
  const char* old_name = read_name(header, kOldNameOffset);
  const char* bak_name = read_name(header, kBakNameOffset);
  if (Status status = check_names(old_name, bak_name); !status.ok()) return status;

  std::fprintf(progress, msg::verifying, old_name);
  FilePtr old_file;
  if (Status status = open_old(header, old_buffer, old_file); !status.ok()) return status;
  // Closed before the move: Windows moves no file that is open for reading.
  old_file.reset();
  std::fprintf(progress, msg::moving, old_name, bak_name);
  if (Status status = move_old_to_backup(old_name, bak_name); !status.ok()) return status;

  FilePtr backup = open_stream(bak_name, "rb", old_buffer);
  if (!backup) return failure(msg::couldnt_open_backup, bak_name);
  std::fprintf(progress, "%s", msg::xormendrifying);
  FilePtr new_file;
  if (Status status = create_new_file(backup.get(), old_name, new_file); !status.ok()) return status;
  Status status = xor_streams({mend.get(), mend_name}, {backup.get(), bak_name}, new_file.get(), nullptr, nullptr);
  if (!status.ok()) return status;

  backup.reset();
  mend.reset();
  if (status = close_output(new_file); !status.ok()) return status;
  std::fprintf(progress, msg::done, bak_name, old_name);
  return success();
}

namespace {

struct Arguments {
  const char* mend_name = kDefaultMendName;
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

}  // namespace

int run_xormend(int argc, char** argv, std::FILE* out, std::FILE* err) {
  fs::use_binary_mode(out);
  fs::use_binary_mode(err);
  Arguments arguments = parse_arguments(argc, argv);
  if (arguments.nfiles == 0) {
    MendHeader header;
    return report(apply_mode(arguments.mend_name, header, out), err);
  }
  if (arguments.nfiles < 3) {
    std::fputs(msg::usage, err);
    return 1;
  }
  char** files = arguments.files;
  return report(create_mode(arguments.mend_name, files[0], files[1], files[2]), err);
}

}  // namespace xormend
