// libFuzzer target: arbitrary mend files go through the bounded header field
// reader (checked against the C library's scanner) and through the whole of
// apply mode, in a scratch directory that holds one fixed old file. Apply
// mode reports its outcome instead of ending the process, so every input
// runs in-process. A run that fails leaves the directory as it was; one that
// succeeds leaves the old content under some name (the backup).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "apply_mode.h"
#include "command_line.h"
#include "mend_header.h"
#include "messages.h"

namespace {

using namespace xormend;
namespace stdfs = std::filesystem;

constexpr std::string_view old_content = "The old file, version 1.\n";  // the seeds are made from it

stdfs::path scratch;
std::FILE* discard = nullptr;

void check_field_reader(const std::uint8_t* data, std::size_t size) {
  if (size < header_size) return;
  // At the end of its own allocation, so that AddressSanitizer stops a read
  // past offset 183.
  auto guarded = std::make_unique<unsigned char[]>(header_size);
  std::memcpy(guarded.get(), data, header_size);
  char text[header_size + 1];
  std::memcpy(text, data, header_size);
  text[header_size] = '\0';
  for (std::size_t offset : {version_offset, data_sum_offset, old_sum_offset}) {
    unsigned long value;
    std::optional<std::uint32_t> expected;
    if (std::sscanf(text + offset, "%8lx", &value) == 1) expected = static_cast<std::uint32_t>(value);
    if (read_field(HeaderBytes(guarded.get(), header_size), offset) != expected) std::abort();
  }
}

std::string contents_of(const stdfs::path& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char block[256];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, n);
    std::fclose(file);
  }
  return bytes;
}

// A scratch file that cannot be written (a full disk) would make every
// later result meaningless: the run stops, saying why, instead of
// reporting a crash of the program.
void write_scratch_file(const char* name, const void* bytes, std::size_t size) {
  std::FILE* file = std::fopen(name, "wb");
  bool written = file != nullptr && std::fwrite(bytes, 1, size, file) == size;
  if (file != nullptr && std::fclose(file) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "fuzz_apply: cannot write the scratch file %s in %s\n", name, scratch.c_str());
    std::_Exit(2);
  }
}

void reset_scratch(const std::uint8_t* data, std::size_t size) {
  for (const auto& entry : stdfs::directory_iterator(scratch)) stdfs::remove_all(entry.path());
  write_scratch_file("old", old_content.data(), old_content.size());
  write_scratch_file(default_mend_name, data, size);
}

// The names in the scratch directory, sorted.
std::string listing() {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(scratch)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& name : names) all += name + "/";
  return all;
}

bool old_content_survives() {
  for (const auto& entry : stdfs::directory_iterator(scratch)) {
    if (entry.is_regular_file() && contents_of(entry.path()) == old_content) return true;
  }
  return false;
}

void remove_scratch() { stdfs::remove_all(scratch); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (stdfs::temp_directory_path() / "xormend-fuzz.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) std::abort();
  scratch = pattern;
  std::atexit(remove_scratch);
  discard = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_field_reader(data, size);
  reset_scratch(data, size);
  MendHeader header;
  HeaderRecord record;
  Status status = apply_mode(default_mend_name, header, record, discard, discard);
  std::fputs(failure_line(status).c_str(), discard);
  if (!old_content_survives()) std::abort();
  if (!status.ok() && (listing() != "old/xormend.dat/" || contents_of("old") != old_content)) std::abort();
  return 0;
}
