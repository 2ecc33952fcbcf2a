// The zeros that stand for holes, and the sink's run of them.
#include "byte_io.h"

#include <algorithm>

namespace xormend {
namespace {

// Not const: in zeroed memory rather than in the program file.
unsigned char zero_bytes[most_zeros];

}  // namespace

Bytes zeros(std::size_t count) { return {zero_bytes, std::min(count, most_zeros)}; }

// A chunk at a time, each told zeros in both inputs.
bool ByteSink::write_zeros(std::int64_t count) {
  ZeroRecord record;
  while (count > 0) {
    Bytes run = zeros(static_cast<std::size_t>(std::min<std::int64_t>(count, most_zeros)));
    record.start(offset(), run.size());
    record.note_all_zero();
    if (!write_made(run, record)) return false;
    count -= static_cast<std::int64_t>(run.size());
  }
  return true;
}

}  // namespace xormend
