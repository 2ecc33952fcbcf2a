/*
 * Merges byte ranges in one sweep after sorting by start, comparing each with the last one kept.
 */
#include "fs_types.h"

#include <algorithm>

namespace xormend::fs {

std::vector<Range> joined(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> result;
  for (const Range& range : ranges) {
    if (range.end <= range.start) continue;
    if (!result.empty() && range.start <= result.back().end) {
      // A nested range must not shorten it: 0-10 followed by 2-5 stays 0-10.
      result.back().end = std::max(result.back().end, range.end);
    } else {
      result.push_back(range);
    }
  }
  return result;
}

}  // namespace xormend::fs
