// libFuzzer target: arbitrary mend files go through the bounded header field
// reader (checked against the C library's scanner) and through the whole of
// apply mode, in a scratch directory that holds one fixed old file. Apply
// mode reports its outcome instead of ending the process, so every input
// runs in-process; whatever the outcome, the old content must survive under
// some name, since a move never replaces and the new file never overwrites.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <stdlib.h>
#include <unistd.h>

#include "driver.h"
#include "mend_header.h"

namespace {

using namespace xormend;
namespace fs = std::filesystem;

constexpr std::string_view kOldContent = "The old file, version 1.\n";  // the seeds are made from it

fs::path scratch;
std::FILE* discard = nullptr;

void check_field_reader(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return;
  // At the end of its own allocation, so that AddressSanitizer stops a read
  // past offset 183.
  auto guarded = std::make_unique<unsigned char[]>(kHeaderSize);
  std::memcpy(guarded.get(), data, kHeaderSize);
  char text[kHeaderSize + 1];
  std::memcpy(text, data, kHeaderSize);
  text[kHeaderSize] = '\0';
  for (std::size_t offset : {kVersionOffset, kDataSumOffset, kOldSumOffset}) {
    unsigned long value;
    std::optional<std::uint32_t> expected;
    if (std::sscanf(text + offset, "%8lx", &value) == 1) expected = static_cast<std::uint32_t>(value);
    if (read_field(HeaderBytes(guarded.get(), kHeaderSize), offset) != expected) std::abort();
  }
}

std::string contents_of(const fs::path& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char block[256];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, n);
    std::fclose(file);
  }
  return bytes;
}

void reset_scratch(const std::uint8_t* data, std::size_t size) {
  for (const auto& entry : fs::directory_iterator(scratch)) fs::remove_all(entry.path());
  std::FILE* old_file = std::fopen("old", "wb");
  std::fwrite(kOldContent.data(), 1, kOldContent.size(), old_file);
  std::fclose(old_file);
  std::FILE* mend = std::fopen(kDefaultMendName, "wb");
  std::fwrite(data, 1, size, mend);
  std::fclose(mend);
}

bool old_content_survives() {
  for (const auto& entry : fs::directory_iterator(scratch)) {
    if (entry.is_regular_file() && contents_of(entry.path()) == kOldContent) return true;
  }
  return false;
}

void remove_scratch() { fs::remove_all(scratch); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "xormend-fuzz.XXXXXX").string();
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
  Status status = apply_mode(kDefaultMendName, header, discard);
  report(status, discard);
  if (!old_content_survives()) std::abort();
  return 0;
}
