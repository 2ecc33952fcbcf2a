#include "pass.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "block_ring.h"
#include "block_work.h"
#include "input_hashes.h"
#include "pass_reader.h"
#include "stop_signals.h"
#include "workers.h"

namespace xormend {
namespace {

// Touched whole at the start, so that the program's memory is the same for
// a file of a kilobyte and one of a gigabyte. The blocks of the threads,
// where they are started, come beside it.
struct OutputBlock {
  alignas(64) unsigned char bytes[pass_block];
  OutputBlock() { std::memset(bytes, 0, sizeof bytes); }
};
OutputBlock output_storage;

static_assert(pass_block <= ZeroRecord::most_bytes, "a record covers a whole block");

// Blocks in flight for each thread: one being worked on, one waiting.
constexpr unsigned blocks_per_thread = 2;

// XORMEND_THREADS_FROM is for the benchmarks (bench/xormend-threads.py):
// the bytes passed on one thread before threads are started, in place of
// the pass's own, so that the threads can be timed on short pairs too.
std::int64_t threads_from(std::int64_t otherwise) {
  static const char* setting = std::getenv("XORMEND_THREADS_FROM");
  if (setting == nullptr) return otherwise;
  char* end = nullptr;
  long long bytes = std::strtoll(setting, &end, 10);
  return end != setting && *end == '\0' && bytes >= 0 ? bytes : otherwise;
}

// The pages of a window that an input has left, given back to the system on
// a thread: unmapped there, they cost the thread that keeps the order
// nothing.
struct GiveBack final : Task {
  PagesToGiveBack pages;
  void run() override { pages.give_back(pages.start, pages.length); }
};

bool within(const void* address, const unsigned char* bytes, std::size_t count) {
  auto at = reinterpret_cast<std::uintptr_t>(address), start = reinterpret_cast<std::uintptr_t>(bytes);
  return at >= start && at - start < count;
}

// The pass reads on a few blocks ahead of the output: the reader's blocks,
// and the work on them, come first (on the threads where there are any);
// each block's sums and output are then taken in order, with the failures
// that came before it known, exactly as one thread taking one block at a
// time would take them. Before the reader is asked for a block, the blocks
// in flight whose bytes its peeks could take away are taken (make_room).
class Pass {
 public:
  Pass(ByteSource& first, ByteSource* second, ByteSink* output, AfterFailure after_failure, ProgressLine* progress,
       const PassOptions& options)
      : output_(output),
        keep_summing_(after_failure == AfterFailure::keep_summing),
        progress_(progress),
        threads_(options.threads == 0 ? pass_threads() : options.threads),
        threads_from_(threads_from(options.threads_from)),
        second_given_(second != nullptr),
        hashes_(options.hashes),
        reader_(first, second, output != nullptr ? output->offset() : 0, keep_summing_) {
    if (hashes_ != nullptr) reader_.cut_for_hashes();
  }

  PassResult run() {
    while (!ended_) {
      if (fs::stop_requested()) {
        result_.stopped = true;
        ended_ = true;
        break;
      }
      if (!reader_.over() && !ring_.full()) {
        read_ahead();
      } else if (!ring_.empty()) {
        take_oldest();
        if (workers_ == nullptr && ring_.empty()) start_threads();
      } else {
        break;
      }
    }
    // Work handed out is finished before its bytes can go away.
    while (!ring_.empty()) take_oldest();
    if (progress_ != nullptr) progress_->erase();
    result_.first_sum = static_cast<std::uint32_t>(sums_.first);
    result_.second_sum = static_cast<std::uint32_t>(sums_.second);
    result_.output_sum = static_cast<std::uint32_t>(sums_.output);
    return result_;
  }

 private:
  bool failed() const { return result_.second_failed || result_.output_failed; }
  bool second_live() const { return second_given_ && !result_.second_failed; }

  // Once enough has passed, and where the inputs keep their bytes in place
  // long enough for blocks to be worked on ahead (or can hand them out to
  // be read by position), the threads take over the work.
  // Where the system gives fewer threads than asked for, the pass goes on
  // with those; where it gives none, or no room for their blocks, on one
  // thread, and it asks no more.
  void start_threads() {
    if (threads_ <= 1 || threads_refused_ || ended_ || reader_.over() || reader_.passed() < threads_from_) return;
    if (!reader_.can_work_ahead(std::size_t{threads_} * blocks_per_thread * pass_block)) return;
    threads_refused_ = true;
    try {
      auto workers = std::make_unique<Workers>(threads_);
      if (workers->count() == 0) return;
      unsigned blocks = workers->count() * blocks_per_thread;
      std::size_t ahead = std::size_t{blocks} * pass_block;
      ring_.grow(blocks);
      for (unsigned i = 0; i < blocks; ++i) {
        ring_.block(i).first_source = &reader_.first();
        ring_.block(i).second_source = reader_.second();
      }
      reads_one_at_a_time_ = reader_.work_ahead(ahead);
      workers_ = std::move(workers);
      reader_.first().leave_giving_back();
      if (reader_.second() != nullptr) reader_.second()->leave_giving_back();
      threads_refused_ = false;
    } catch (const std::bad_alloc&) {
      // On one thread, as before.
    }
  }

  void read_ahead() {
    if (!make_room(true) || !make_room(false)) return;
    BlockWork& work = ring_.next();
    work.clear();
    work.hashes = hashes_;
    bool made = reader_.next(work);
    if (workers_ != nullptr) give_back_left();
    if (!made) return;
    ring_.push();
    if (work.step != Step::combine && work.step != Step::sum_second) {
      work.run();
    } else if (workers_ != nullptr) {
      // While the output is what holds the pass back, the blocks are ready
      // before they are taken, and a thread already at work takes the next.
      if (reads_one_at_a_time_) work.read_inputs();
      workers_->start(work, waited_);
    } else {
      work.run();
    }
  }

  // What the reader's peeks left of the inputs' windows goes to the
  // threads, which take it between blocks.
  void give_back_left() {
    for (ByteSource* source : {&reader_.first(), reader_.second()}) {
      if (source == nullptr) continue;
      PagesToGiveBack pages = source->pages_to_give_back();
      if (pages.give_back == nullptr) continue;
      GiveBack& task = giving_back_[given_back_++ % giving_back_.size()];
      workers_->wait(task);
      task.pages = pages;
      workers_->start(task, false);
    }
  }

  // Before the reader peeks an input again, the blocks whose bytes that
  // peek could take away are taken. False when the pass ended meanwhile.
  bool make_room(bool of_first) {
    if (!reader_.will_peek(of_first)) return !ended_;
    auto in_the_way = [&](const BlockWork& work) {
      return reader_.in_the_way(of_first ? work.first_from : work.second_from, of_first);
    };
    while (!ended_ && ring_.any_in_flight(in_the_way)) take_oldest();
    return !ended_;
  }

  void take_oldest() {
    BlockWork& work = ring_.oldest();
    if (workers_ != nullptr) waited_ = workers_->wait(work);
    ring_.pop();
    if (!ended_) take(work);
    work.first_from = work.second_from = {};
  }

  void take(const BlockWork& work) {
    if (fs::stop_requested()) {
      result_.stopped = true;
      ended_ = true;
      return;
    }
    switch (work.step) {
      case Step::combine: return take_combined(work);
      case Step::sum_second: return take_summed(work);
      case Step::holes: return take_holes(work);
      case Step::second_hole:
        if (progress_ != nullptr) progress_->advance(work.holes);
        return;
      case Step::first_failed:
        result_.first_failed = true;
        ended_ = true;
        return;
      case Step::first_ended:
        // The rest of the second input is summed where the sums are still
        // wanted.
        summing_rest_ = true;
        if (!second_live() || !(keep_summing_ || !failed())) ended_ = true;
        return;
      case Step::second_failed:
        if (second_live()) second_fails();
        if (!keep_summing_ || summing_rest_) ended_ = true;
        return;
    }
  }

  void second_fails() {
    result_.second_failed = true;
    reader_.stop_second();
  }

  void take_combined(const BlockWork& work) {
    if (work.faulted) {
      if (work.filled || !within(work.fault, work.second, work.count)) {
        result_.first_failed = true;
        ended_ = true;
        return;
      }
      if (second_live()) second_fails();
      if (!keep_summing_) {
        ended_ = true;
        return;
      }
      std::uint64_t sum = 0;
      if (!sum_first_again(work, sum)) {
        result_.first_failed = true;
        ended_ = true;
        return;
      }
      sums_.first += sum;
      if (progress_ != nullptr) progress_->advance(static_cast<std::int64_t>(work.count));
      return;
    }
    if (!hashes_agree(work)) return;
    sums_.first += work.sums.first;
    if (!work.filled && second_live()) sums_.second += work.sums.second;
    if (progress_ != nullptr) progress_->advance(static_cast<std::int64_t>(work.count));
    if (output_ == nullptr) {
      sums_.output += work.sums.output;  // what the output would have been
    } else if (!failed()) {
      if (output_->write_made(Bytes(work.out, work.count), work.record)) {
        sums_.output += work.sums.output;
      } else {
        result_.output_failed = true;
      }
    }
    if (!keep_summing_ && failed()) ended_ = true;
  }

  // A block's hashes, taken in order; a difference ends the pass.
  bool hashes_agree(const BlockWork& work) {
    if (hashes_ == nullptr || hashes_->take(work.first_hash, work.second_hash)) return true;
    result_.changed = true;
    ended_ = true;
    return false;
  }

  void take_holes(const BlockWork& work) {
    if (progress_ != nullptr) progress_->advance(work.holes);
    if (output_ != nullptr && !failed() && !output_->write_zeros(work.holes)) result_.output_failed = true;
    if (!keep_summing_ && failed()) ended_ = true;
  }

  void take_summed(const BlockWork& work) {
    if (work.faulted) {
      second_fails();
      ended_ = true;
      return;
    }
    if (!hashes_agree(work)) return;
    sums_.second += work.sums.second;
    if (progress_ != nullptr) progress_->advance(static_cast<std::int64_t>(work.count));
  }

  ByteSink* output_;
  bool keep_summing_;
  ProgressLine* progress_;
  unsigned threads_;
  std::int64_t threads_from_;
  bool second_given_;
  InputHashes* hashes_;

  // Taking the blocks in order.
  BlockSums sums_;
  PassResult result_;
  bool summing_rest_ = false;
  bool ended_ = false;

  PassReader reader_;

  // The blocks in flight, and the threads that work on them and give back
  // the windows left (those tasks outlive the threads, which run every task
  // started before they end).
  BlockRing<BlockWork> ring_{output_storage.bytes, pass_block};
  std::array<GiveBack, 4> giving_back_;
  unsigned given_back_ = 0;
  std::unique_ptr<Workers> workers_;
  bool reads_one_at_a_time_ = false;
  bool threads_refused_ = false;  // none could be started, or no room for their blocks
  bool waited_ = true;            // the last block taken was not ready
};

}  // namespace

PassResult xor_streams(ByteSource& first, ByteSource* second, ByteSink* output, AfterFailure after_failure,
                       ProgressLine* progress, const PassOptions& options) {
  return Pass(first, second, output, after_failure, progress, options).run();
}

}  // namespace xormend
