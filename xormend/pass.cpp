#include "pass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "block_ring.h"
#include "byte_sum.h"
#include "combine.h"
#include "input_file.h"
#include "stop_signals.h"
#include "workers.h"

namespace xormend {
namespace {

struct FillBlock {
  std::array<unsigned char, pass_block> bytes;
  FillBlock() { bytes.fill(fill_byte); }
};
const FillBlock fill_block;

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

// What the pass finds as it reads on, in the order of the inputs: a block
// to combine or to sum, a run where both inputs are holes (or the second
// input's hole, once the first has ended), or what a peek told.
enum class Step { combine, sum_second, holes, second_hole, first_failed, first_ended, second_failed };

// Where a block's bytes of one input come from: read by position from at on
// by the thread that works on the block; or used in place, where they lie,
// with the position after them in the input and how far past it the input
// keeps them in place.
struct Origin {
  std::int64_t at = -1;
  bool in_place = false;
  std::int64_t end = 0;
  std::size_t kept = 0;
};

struct Job final : Task {
  Step step = Step::combine;
  const unsigned char* first = nullptr;   // zeros where a hole
  const unsigned char* second = nullptr;  // the fill bytes where filled, zeros where a hole
  std::size_t count = 0;
  std::int64_t holes = 0;  // the length of a run of holes
  bool filled = false;
  unsigned char* out = nullptr;
  // Where the bytes of each input come from. Those that the thread reads by
  // position go, the first input's, into in, the second's into out (which
  // they are combined into).
  unsigned char* in = nullptr;
  const ByteSource* first_source = nullptr;
  const ByteSource* second_source = nullptr;
  Origin first_from, second_from;
  // What the work found: the sums, and which units were zeros (the one
  // look at the inputs' bytes that the output decides from).
  BlockSums sums;
  ZeroRecord record;
  bool faulted = false;
  const void* fault = nullptr;

  void run() override;
  bool read_inputs();
};

// Where one input is a hole, its bytes are zeros that were never read: the
// other input's bytes are still taken into the output's block, so that
// what is written is what was summed.
void combine_job(void* context) {
  auto* job = static_cast<Job*>(context);
  combine_block(job->first, job->second, job->out, job->count, job->sums, job->record);
}

void sum_job(void* context) {
  auto* job = static_cast<Job*>(context);
  job->sums.second = byte_sum(job->second, job->count, 0);
}

struct SumWork {
  const unsigned char* bytes;
  std::size_t count;
  std::uint32_t sum;
};

void sum_work(void* context) {
  auto* work = static_cast<SumWork*>(context);
  work->sum = byte_sum(work->bytes, work->count, work->sum);
}

// A mapped page that cannot be read raises a signal in the thread that
// touched it; the guard there turns it into the fault of this block. Bytes
// that cannot be read by position are a fault at their start, as if their
// first page had been touched.
// Reads what is to be read by position, once: on the thread that works on
// the block, or before, on the thread that hands it out, where an input's
// reads are made one at a time anyway.
bool Job::read_inputs() {
  if (first_from.at >= 0) {
    bool read = first_source->read_at(first_from.at, in, count);
    first_from.at = -1;
    if (!read) fault = in;
  }
  if (fault == nullptr && second_from.at >= 0) {
    bool read = second_source->read_at(second_from.at, out, count);
    second_from.at = -1;
    if (!read) fault = out;
  }
  faulted = fault != nullptr;
  return !faulted;
}

void Job::run() {
  sums = {};
  if (!read_inputs()) return;
  if (step == Step::combine) {
    faulted = !fs::run_guarded(combine_job, this, fault);
  } else if (step == Step::sum_second) {
    faulted = !fs::run_guarded(sum_job, this, fault);
  } else {
    faulted = false;
  }
}

bool within(const void* address, const unsigned char* bytes, std::size_t count) {
  auto at = reinterpret_cast<std::uintptr_t>(address), start = reinterpret_cast<std::uintptr_t>(bytes);
  return at >= start && at - start < count;
}

// What is left of the last piece of an input: bytes in place, bytes that
// the threads read by position from at on, or a hole, which is never read.
struct Piece {
  Bytes bytes;
  std::int64_t at = -1;
  std::int64_t count = 0;
  std::int64_t length = 0;  // of a hole, as it was found
  bool hole = false;
  bool empty() const { return count == 0; }
  bool by_position() const { return at >= 0; }
  void skip(std::int64_t n) {
    if (by_position()) {
      at += n;
    } else if (!hole) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    count -= n;
  }
};

// The pass reads on a few blocks ahead of the output: peeks, and the work
// on the blocks they hand out, come first (on the threads where there are
// any); each block's sums and output are then taken in order, with the
// failures that came before it known, exactly as one thread taking one
// block at a time would take them.
class Pass {
 public:
  Pass(ByteSource& first, ByteSource* second, ByteSink* output, AfterFailure after_failure, ProgressLine* progress,
       const PassOptions& options)
      : first_(first),
        second_(second),
        output_(output),
        output_offset_(output != nullptr ? output->offset() : 0),
        keep_summing_(after_failure == AfterFailure::keep_summing),
        progress_(progress),
        threads_(options.threads == 0 ? pass_threads() : options.threads),
        threads_from_(options.threads_from) {}

  PassResult run() {
    while (!ended_) {
      if (fs::stop_requested()) {
        result_.stopped = true;
        ended_ = true;
        break;
      }
      if (!read_over_ && !ring_.full()) {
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
  bool second_live() const { return second_ != nullptr && !result_.second_failed; }
  bool second_readable() const { return second_ != nullptr && !second_over_; }

  // Once enough has passed, and where the inputs keep their bytes in place
  // long enough for blocks to be worked on ahead (or can hand them out to
  // be read by position), the threads take over the work.
  void start_threads() {
    if (threads_ <= 1 || ended_ || read_over_ || passed_ < threads_from_) return;
    unsigned blocks = threads_ * blocks_per_thread;
    std::size_t ahead = std::size_t{blocks} * pass_block;
    bool first_by_position = first_.kept_behind() < ahead;
    bool second_by_position = second_readable() && second_->kept_behind() < ahead;
    if ((first_by_position && !first_.can_hand_out_positions()) ||
        (second_by_position && !second_->can_hand_out_positions())) {
      return;
    }
    try {
      auto workers = std::make_unique<Workers>(threads_);
      if (workers->count() == 0) return;
      ring_.grow(blocks);
      for (unsigned i = 0; i < blocks; ++i) {
        ring_.block(i).first_source = &first_;
        ring_.block(i).second_source = second_;
      }
      if (first_by_position) first_.hand_out_positions();
      if (second_by_position) second_->hand_out_positions();
      reads_one_at_a_time_ = !first_.parallel_reads() || (second_readable() && !second_->parallel_reads());
      workers_ = std::move(workers);
    } catch (const std::bad_alloc&) {
      // On one thread, as before.
    }
  }

  void read_ahead() {
    Job& job = ring_.next();
    job.first_from = job.second_from = {};
    job.fault = nullptr;
    bool found = first_over_ ? next_sum(job) : next_combine(job);
    if (!found) return;
    ring_.push();
    if (job.step != Step::combine && job.step != Step::sum_second) {
      job.run();
    } else if (workers_ != nullptr) {
      // While the output is what holds the pass back, the blocks are ready
      // before they are taken, and a thread already at work takes the next.
      if (reads_one_at_a_time_) job.read_inputs();
      workers_->start(job, waited_);
    } else {
      job.run();
    }
  }

  // Before an input is peeked again, the blocks whose bytes that peek could
  // take away are taken. False when the pass ended meanwhile.
  bool make_room(bool of_first) {
    std::int64_t position = of_first ? first_position_ : second_position_;
    auto in_the_way = [&](const Job& job) {
      const Origin& from = of_first ? job.first_from : job.second_from;
      return from.in_place && !still_kept(position, from.end, from.kept);
    };
    while (!ended_ && ring_.any_in_flight(in_the_way)) take_oldest();
    return !ended_;
  }

  // The next piece of an input, peeked once the blocks whose bytes the
  // peek could take away are taken. On the threads, bytes that they can
  // read themselves by position are read so, and never touched where they
  // lie: no page of theirs is mapped, so this thread unmaps none. False when
  // the pass ended meanwhile.
  bool next_piece(ByteSource& source, bool of_first, Piece& piece) {
    piece = {};
    if (!make_room(of_first)) return false;
    piece.bytes = source.peek(SIZE_MAX);
    if (std::int64_t hole = piece.bytes.empty() ? 0 : source.hole_ahead(); hole > 0) {
      piece.hole = true;
      piece.count = piece.length = hole;
      return true;
    }
    piece.count = static_cast<std::int64_t>(piece.bytes.size());
    if (workers_ != nullptr && !piece.bytes.empty()) piece.at = source.position_of(piece.bytes.data());
    return true;
  }

  // The next block of the first input with the second's bytes beside it
  // (the fill bytes beyond its end), or what a peek told instead.
  bool next_combine(Job& job) {
    if (first_piece_.empty()) {
      if (!next_piece(first_, true, first_piece_)) return false;
      first_kept_ = first_.kept_behind();
      if (first_.failed()) {
        job.step = Step::first_failed;
        read_over_ = true;
        return true;
      }
      if (first_piece_.empty()) {
        job.step = Step::first_ended;
        first_over_ = true;
        return true;
      }
    }
    if (second_readable() && second_piece_.empty()) {
      if (!next_piece(*second_, false, second_piece_)) return false;
      second_kept_ = second_->kept_behind();
      if (second_->failed()) {
        second_over_ = true;
        job.step = Step::second_failed;
        if (!keep_summing_) read_over_ = true;
        return true;
      }
      if (second_piece_.empty()) second_over_ = true;
    }
    bool filled = second_piece_.empty();
    if (first_piece_.hole && !filled && second_piece_.hole) return next_holes(job);
    auto count = static_cast<std::size_t>(std::min<std::int64_t>(
        first_piece_.count, filled ? pass_block : std::min<std::int64_t>(second_piece_.count, pass_block)));
    // Where the first input is a hole, its zeros go to blocks a MiB at a
    // time from the hole's start, as they come from the input: cut only by
    // the second input's windows, the blocks made the new file's writes of
    // an apply on ext4 take 1.6 times as long (bench/README.md).
    if (first_piece_.hole) {
      auto taken = static_cast<std::size_t>((first_piece_.length - first_piece_.count) % most_zeros);
      count = std::min(count, most_zeros - taken);
    }
    job.step = Step::combine;
    job.second = fill_block.bytes.data();
    job.count = count;
    job.filled = filled;
    job.record.start(output_offset_ + first_position_, count);
    first_position_ += static_cast<std::int64_t>(count);
    job.first = hand_over(first_piece_, job.in, first_position_, first_kept_, job.first_from);
    first_.advance(count);
    first_piece_.skip(static_cast<std::int64_t>(count));
    if (!filled) take_second(job, count);
    passed_ += static_cast<std::int64_t>(count);
    return true;
  }

  // Where both inputs are holes, the output is zeros and no sum changes:
  // the run is passed over whole, unread.
  bool next_holes(Job& job) {
    std::int64_t count = std::min(first_piece_.count, second_piece_.count);
    job.step = Step::holes;
    job.holes = count;
    first_position_ += count;
    second_position_ += count;
    first_.advance(static_cast<std::size_t>(count));
    second_->advance(static_cast<std::size_t>(count));
    first_piece_.skip(count);
    second_piece_.skip(count);
    return true;
  }

  // Where a job finds the next bytes of an input's piece: in buffer, where
  // its thread reads them by position, or where they lie, which stay in
  // place until the input is kept bytes past end.
  static const unsigned char* hand_over(const Piece& piece, unsigned char* buffer, std::int64_t end, std::size_t kept,
                                        Origin& origin) {
    if (piece.hole) {
      origin = {};
      return zeros(pass_block).data();
    }
    if (piece.by_position()) {
      origin = {piece.at, false, 0, 0};
      return buffer;
    }
    origin = {-1, true, end, kept};
    return piece.bytes.data();
  }

  // Hands count bytes of the second input to job, and moves past them.
  void take_second(Job& job, std::size_t count) {
    second_position_ += static_cast<std::int64_t>(count);
    job.second = hand_over(second_piece_, job.out, second_position_, second_kept_, job.second_from);
    second_->advance(count);
    second_piece_.skip(static_cast<std::int64_t>(count));
  }

  // The next block of what is left of the second input, to be summed.
  bool next_sum(Job& job) {
    if (!second_readable()) {
      read_over_ = true;
      return false;
    }
    if (second_piece_.empty()) {
      if (!next_piece(*second_, false, second_piece_)) return false;
      second_kept_ = second_->kept_behind();
      if (second_->failed()) {
        second_over_ = read_over_ = true;
        job.step = Step::second_failed;
        return true;
      }
      if (second_piece_.empty()) {
        second_over_ = read_over_ = true;
        return false;
      }
    }
    if (second_piece_.hole) {
      job.step = Step::second_hole;
      job.holes = second_piece_.count;
      second_position_ += second_piece_.count;
      second_->advance(static_cast<std::size_t>(second_piece_.count));
      second_piece_ = {};
      return true;
    }
    auto count = static_cast<std::size_t>(std::min<std::int64_t>(second_piece_.count, pass_block));
    job.step = Step::sum_second;
    job.count = count;
    take_second(job, count);
    passed_ += static_cast<std::int64_t>(count);
    return true;
  }

  void take_oldest() {
    Job& job = ring_.oldest();
    if (workers_ != nullptr) waited_ = workers_->wait(job);
    ring_.pop();
    if (!ended_) take(job);
    job.first_from = job.second_from = {};
  }

  void take(const Job& job) {
    if (fs::stop_requested()) {
      result_.stopped = true;
      ended_ = true;
      return;
    }
    switch (job.step) {
      case Step::combine: return take_combined(job);
      case Step::sum_second: return take_summed(job);
      case Step::holes: return take_holes(job);
      case Step::second_hole:
        if (progress_ != nullptr) progress_->advance(job.holes);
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
    second_over_ = true;  // read no more of it
    second_piece_ = {};
  }

  void take_combined(const Job& job) {
    if (job.faulted) {
      if (job.filled || !within(job.fault, job.second, job.count)) {
        result_.first_failed = true;
        ended_ = true;
        return;
      }
      if (second_live()) second_fails();
      if (!keep_summing_) {
        ended_ = true;
        return;
      }
      // The first input's bytes of the block, summed again without the
      // second's.
      SumWork work{job.first, job.count, 0};
      const void* fault = nullptr;
      if (!fs::run_guarded(sum_work, &work, fault)) {
        result_.first_failed = true;
        ended_ = true;
        return;
      }
      sums_.first += work.sum;
      if (progress_ != nullptr) progress_->advance(static_cast<std::int64_t>(job.count));
      return;
    }
    sums_.first += job.sums.first;
    if (!job.filled && second_live()) sums_.second += job.sums.second;
    if (progress_ != nullptr) progress_->advance(static_cast<std::int64_t>(job.count));
    if (output_ == nullptr) {
      sums_.output += job.sums.output;  // what the output would have been
    } else if (!failed()) {
      if (output_->write_made(Bytes(job.out, job.count), job.record)) {
        sums_.output += job.sums.output;
      } else {
        result_.output_failed = true;
      }
    }
    if (!keep_summing_ && failed()) ended_ = true;
  }

  void take_holes(const Job& job) {
    if (progress_ != nullptr) progress_->advance(job.holes);
    if (output_ != nullptr && !failed() && !output_->write_zeros(job.holes)) result_.output_failed = true;
    if (!keep_summing_ && failed()) ended_ = true;
  }

  void take_summed(const Job& job) {
    if (job.faulted) {
      second_fails();
      ended_ = true;
      return;
    }
    sums_.second += job.sums.second;
    if (progress_ != nullptr) progress_->advance(static_cast<std::int64_t>(job.count));
  }

  ByteSource& first_;
  ByteSource* second_;
  ByteSink* output_;
  std::int64_t output_offset_;  // where the output's first byte of the pass lands
  bool keep_summing_;
  ProgressLine* progress_;
  unsigned threads_;
  std::int64_t threads_from_;

  // Taking the blocks in order.
  BlockSums sums_;
  PassResult result_;
  bool summing_rest_ = false;
  bool ended_ = false;

  // Reading ahead.
  Piece first_piece_, second_piece_;  // what is left of each input's last piece
  std::size_t first_kept_ = 0, second_kept_ = 0;
  std::int64_t first_position_ = 0, second_position_ = 0, passed_ = 0;
  bool first_over_ = false, second_over_ = false, read_over_ = false;

  // The blocks in flight, and the threads that work on them.
  BlockRing<Job> ring_{output_storage.bytes, pass_block};
  std::unique_ptr<Workers> workers_;
  bool reads_one_at_a_time_ = false;
  bool waited_ = true;  // the last block taken was not ready
};

}  // namespace

PassResult xor_streams(ByteSource& first, ByteSource* second, ByteSink* output, AfterFailure after_failure,
                       ProgressLine* progress, const PassOptions& options) {
  return Pass(first, second, output, after_failure, progress, options).run();
}

}  // namespace xormend
