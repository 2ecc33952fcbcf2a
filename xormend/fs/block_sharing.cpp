#include "block_sharing.h"

#include <algorithm>
#include <cstring>

#include "input_file.h"
#include "output.h"
#include "sys.h"

namespace xormend::fs {
namespace {

bool all_zero(const unsigned char* bytes, std::size_t count) {
  return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

}  // namespace

std::unique_ptr<BlockSharing> BlockSharing::start(int to_fd, const InputFile& old, std::int64_t size,
                                                  WriteBack& write_back) {
  std::uint32_t block_size = sys::block_size_of(to_fd);
  if (block_size == 0 || old.size() < block_size || size < block_size) return nullptr;  // not a block to share
  if (!sys::share_range(to_fd, old.fd_, 0, block_size)) return nullptr;
  auto sharing = std::make_unique<BlockSharing>(to_fd, old.fd_, block_size, old.size(), size, write_back);
  // The probe's block goes again: where the new file's first block is zeros
  // it is a hole, which must not show the old file's bytes. The size comes
  // at once where it is known (and grows ahead of each step where not):
  // writes that grow a file make some file systems (XFS) reserve room past
  // its end, which the holes skipped after them would then take.
  sharing->failed_ = !sys::set_size(to_fd, 0) || (size != unknown_size && !sys::set_size(to_fd, size));
  sharing->sized_ = size == unknown_size ? 0 : size;
  return sharing;
}

BlockSharing::BlockSharing(int to_fd, int old_fd, std::uint32_t block_size, std::int64_t old_size, std::int64_t size,
                           WriteBack& write_back)
    : to_fd_(to_fd),
      old_fd_(old_fd),
      write_back_(write_back),
      block_size_(block_size),
      plan_(block_size, SharePlan::min_run_for(block_size), old_size, size) {}

// What the plan decides, done: a run to share that the file system refuses
// after all is copied from the old file, and nothing more is shared.
class BlockSharing::Steps final : public PlanSteps {
 public:
  explicit Steps(BlockSharing& sharing) : sharing_(sharing) {}
  bool write(std::int64_t offset, const unsigned char* bytes, std::size_t count) override {
    return sharing_.grow_to(offset + static_cast<std::int64_t>(count)) && sharing_.write_at(bytes, count, offset);
  }
  bool share(std::int64_t offset, std::int64_t length) override {
    if (!sharing_.grow_to(offset + length)) return false;
    sharing_.took_from_old_ = true;
    if (sharing_.can_share_ && sys::share_range(sharing_.to_fd_, sharing_.old_fd_, offset, length)) return true;
    sharing_.can_share_ = false;
    sharing_.plan_.stop_sharing();
    return sharing_.copy_from_old(offset, length);
  }

 private:
  BlockSharing& sharing_;
};

bool BlockSharing::take(Bytes bytes, const ZeroRecord& record) {
  Steps steps(*this);
  return !failed_ && plan_.take(bytes.data(), record, steps);
}

bool BlockSharing::finish() {
  Steps steps(*this);
  return !failed_ && plan_.finish(steps);
}

// The old file's bytes as they are now (checked afterwards, as shared
// blocks are), but for its blocks of zeros, which stay holes.
bool BlockSharing::copy_from_old(std::int64_t offset, std::int64_t count) {
  constexpr std::size_t copy_block = std::size_t{1} << 20;
  if (!copy_buffer_) copy_buffer_ = std::make_unique<unsigned char[]>(copy_block);
  while (count > 0) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, copy_block));
    std::int64_t got = sys::read_at(old_fd_, copy_buffer_.get(), n, offset);
    if (got <= 0 || !write_data(offset, static_cast<std::size_t>(got))) return false;
    offset += got;
    count -= got;
  }
  return true;
}

bool BlockSharing::write_at(const unsigned char* bytes, std::size_t count, std::int64_t offset) {
  return sys::write_all_at(to_fd_, bytes, count, offset) &&
         write_back_.wrote(to_fd_, offset, static_cast<std::int64_t>(count));
}

bool BlockSharing::grow_to(std::int64_t end) {
  if (end <= sized_) return true;
  sized_ = end;
  return sys::set_size(to_fd_, end);
}

// The blocks of the copy buffer that are not all zeros, count bytes from
// offset (a block's edge).
bool BlockSharing::write_data(std::int64_t offset, std::size_t count) {
  const unsigned char* bytes = copy_buffer_.get();
  std::size_t from = 0, at = 0;
  while (at < count) {
    std::size_t n = std::min<std::size_t>(block_size_, count - at);
    if (all_zero(bytes + at, n)) {
      if (at > from && !write_at(bytes + from, at - from, offset + static_cast<std::int64_t>(from))) return false;
      from = at + n;
    }
    at += n;
  }
  return at == from || write_at(bytes + from, at - from, offset + static_cast<std::int64_t>(from));
}

}  // namespace xormend::fs
