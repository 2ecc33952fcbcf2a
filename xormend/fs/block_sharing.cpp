#include "block_sharing.h"

#include "input_file.h"
#include "sys.h"

namespace xormend::fs {

std::unique_ptr<BlockSharing> BlockSharing::start(int to_fd, const InputFile& old, std::int64_t size) {
  std::uint32_t block_size = sys::block_size_of(to_fd);
  if (block_size == 0 || old.size() < block_size || size < block_size) return nullptr;  // not a block to share
  if (!sys::share_range(to_fd, old.fd_, 0, block_size)) return nullptr;
  return std::make_unique<BlockSharing>(to_fd, old.fd_, block_size, old.size(), size);
}

BlockSharing::BlockSharing(int to_fd, int old_fd, std::uint32_t block_size, std::int64_t old_size, std::int64_t size)
    : to_fd_(to_fd), old_fd_(old_fd), plan_(block_size, SharePlan::min_run_for(block_size), old_size, size) {}

// What the plan decides, done: a run to share that the file system refuses
// after all is copied from the old file, and nothing more is shared.
class BlockSharing::Steps final : public PlanSteps {
 public:
  explicit Steps(BlockSharing& sharing) : sharing_(sharing) {}
  bool write(std::int64_t offset, const unsigned char* bytes, std::size_t count) override {
    return sys::write_all_at(sharing_.to_fd_, bytes, count, offset);
  }
  bool share(std::int64_t offset, std::int64_t length) override {
    sharing_.took_from_old_ = true;
    if (sharing_.can_share_ && sys::share_range(sharing_.to_fd_, sharing_.old_fd_, offset, length)) return true;
    sharing_.can_share_ = false;
    sharing_.plan_.stop_sharing();
    return sharing_.copy_from_old(offset, length);
  }

 private:
  BlockSharing& sharing_;
};

bool BlockSharing::take(Bytes bytes, Bytes first, bool first_zero) {
  Steps steps(*this);
  return plan_.take(bytes.data(), first.data(), bytes.size(), steps, first_zero);
}

bool BlockSharing::finish() {
  Steps steps(*this);
  return plan_.finish(steps);
}

bool BlockSharing::copy_from_old(std::int64_t offset, std::int64_t count) {
  constexpr std::size_t copy_block = std::size_t{1} << 20;
  if (!copy_buffer_) copy_buffer_ = std::make_unique<unsigned char[]>(copy_block);
  while (count > 0) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, copy_block));
    std::int64_t got = sys::read_at(old_fd_, copy_buffer_.get(), n, offset);
    if (got <= 0 || !sys::write_all_at(to_fd_, copy_buffer_.get(), static_cast<std::size_t>(got), offset)) {
      return false;
    }
    offset += got;
    count -= got;
  }
  return true;
}

}  // namespace xormend::fs
