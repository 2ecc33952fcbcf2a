// The blocks of the pass in flight, in a ring: handed out in the order of
// the inputs, taken back oldest first. One block while the pass runs on one
// thread; a few for each thread once threads work ahead, each with room of
// its own for its output (the first block's is the pass's) and for the
// bytes its thread reads by position. Which block is taken when, and what
// taking it means, is the pass's rule (pass.cpp); this holds the blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace xormend {

// True while bytes that end at end, kept `kept` bytes past it, are still in
// place for a peek at position.
inline bool still_kept(std::int64_t position, std::int64_t end, std::size_t kept) {
  return static_cast<std::uint64_t>(position - end) < kept;
}

// Block: default-constructible, with `out` and `in`, pointers to its room.
template <typename Block>
class BlockRing {
 public:
  // One block, whose output goes to out (block_bytes long).
  BlockRing(unsigned char* out, std::size_t block_bytes) : blocks_(std::make_unique<Block[]>(1)), bytes_(block_bytes) {
    blocks_[0].out = out;
  }

  // Empty, it becomes count blocks, with room for them beside the first
  // block's output; where the room cannot be had (std::bad_alloc), it stays
  // as it was. Not cleared: each page is first touched by the thread that
  // works on its block, and those read by position only where an input is.
  void grow(unsigned count) {
    auto blocks = std::make_unique<Block[]>(count);
    std::unique_ptr<unsigned char[]> outs(new unsigned char[(count - 1) * bytes_]);
    std::unique_ptr<unsigned char[]> ins(new unsigned char[count * bytes_]);
    blocks[0].out = blocks_[0].out;
    for (unsigned i = 1; i < count; ++i) blocks[i].out = outs.get() + (i - 1) * bytes_;
    for (unsigned i = 0; i < count; ++i) blocks[i].in = ins.get() + i * bytes_;
    blocks_ = std::move(blocks);
    outs_ = std::move(outs);
    ins_ = std::move(ins);
    capacity_ = count;
    oldest_ = 0;
  }

  unsigned capacity() const { return capacity_; }
  unsigned in_flight() const { return in_flight_; }
  bool full() const { return in_flight_ == capacity_; }
  bool empty() const { return in_flight_ == 0; }
  Block& block(unsigned index) { return blocks_[index]; }

  // The block after those in flight, to be handed out; push puts it in
  // flight.
  Block& next() { return blocks_[(oldest_ + in_flight_) % capacity_]; }
  void push() { ++in_flight_; }
  // The oldest block in flight; pop takes it out of flight.
  Block& oldest() { return blocks_[oldest_]; }
  void pop() {
    oldest_ = (oldest_ + 1) % capacity_;
    --in_flight_;
  }

  // Whether any block in flight is one that test holds true of.
  template <typename Test>
  bool any_in_flight(Test test) const {
    for (unsigned k = 0; k < in_flight_; ++k) {
      if (test(blocks_[(oldest_ + k) % capacity_])) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<Block[]> blocks_;
  std::unique_ptr<unsigned char[]> outs_;
  std::unique_ptr<unsigned char[]> ins_;
  std::size_t bytes_;
  unsigned capacity_ = 1;
  unsigned oldest_ = 0;
  unsigned in_flight_ = 0;
};

}  // namespace xormend
