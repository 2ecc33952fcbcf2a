// What the rooms of the file layer tell each other about files: which file
// it is, how an open went, and ranges of bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace xormend::fs {

// One file told from another whatever its name (device and inode).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

enum class Opened { ok, missing, link, not_regular, failed };

// Bytes from start up to end.
struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const Range&) const = default;
};
// The ranges sorted, and those that touch or overlap joined.
std::vector<Range> joined(std::vector<Range> ranges);

}  // namespace xormend::fs
