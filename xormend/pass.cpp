#include "pass.h"

#include <array>
#include <cstring>

#include "byte_sum.h"
#include "fs.h"

namespace xormend {
namespace {

struct FillBlock {
  std::array<unsigned char, pass_block> bytes;
  FillBlock() { bytes.fill(fill_byte); }
};
const FillBlock fill_block;

// Touched whole at the start, so that the program's memory is the same for
// a file of a kilobyte and one of a gigabyte.
struct OutputBlock {
  alignas(64) unsigned char bytes[pass_block];
  OutputBlock() { std::memset(bytes, 0, sizeof bytes); }
};
OutputBlock output_storage;
unsigned char* const output_block = output_storage.bytes;

struct CombineWork {
  const unsigned char* first;
  const unsigned char* second;
  std::size_t count;
  BlockSums sums;
};

void combine_work(void* context) {
  auto* work = static_cast<CombineWork*>(context);
  combine_block(work->first, work->second, output_block, work->count, work->sums);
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

// Tells which input held a mapped page that could not be read.
void blame(const void* fault, ByteSource* second, PassResult& result) {
  if (second != nullptr && second->holds(fault)) {
    result.second_failed = true;
  } else {
    result.first_failed = true;
  }
}

class Pass {
 public:
  Pass(ByteSource& first, ByteSource* second, ByteSink* output, AfterFailure after_failure, ProgressLine* progress)
      : first_(first),
        second_(second),
        output_(output),
        keep_summing_(after_failure == AfterFailure::keep_summing),
        progress_(progress) {}

  PassResult run() {
    while (!result_.stopped && !result_.first_failed && combine_next()) {
    }
    if (!result_.stopped && !result_.first_failed && (keep_summing_ || !failed())) sum_rest_of_second();
    if (progress_ != nullptr) progress_->erase();
    result_.first_sum = static_cast<std::uint32_t>(sums_.first);
    result_.second_sum = static_cast<std::uint32_t>(sums_.second);
    result_.output_sum = static_cast<std::uint32_t>(sums_.output);
    return result_;
  }

 private:
  bool failed() const { return result_.second_failed || result_.output_failed; }
  bool second_live() const { return second_ != nullptr && !result_.second_failed; }

  // One block; false when the first input is exhausted or the pass must end.
  bool combine_next() {
    if (fs::stop_requested()) {
      result_.stopped = true;
      return false;
    }
    Bytes a = first_.peek(pass_block);
    if (first_.failed()) result_.first_failed = true;
    if (a.empty()) return false;
    Bytes b = second_live() ? second_->peek(a.size()) : Bytes();
    if (second_live() && second_->failed()) {
      result_.second_failed = true;
      if (!keep_summing_) return false;
    }
    bool filled = b.empty();
    CombineWork work{a.data(), filled ? fill_block.bytes.data() : b.data(), filled ? a.size() : b.size(), {}};
    const void* fault = nullptr;
    if (!fs::run_guarded(combine_work, &work, fault)) {
      blame(fault, second_, result_);
      return result_.second_failed && keep_summing_;
    }
    sums_.first += work.sums.first;
    if (!filled) sums_.second += work.sums.second;
    first_.advance(work.count);
    if (!filled) second_->advance(work.count);
    if (progress_ != nullptr) progress_->advance(static_cast<std::int64_t>(work.count));
    if (output_ != nullptr && !failed()) {
      if (output_->write(Bytes(output_block, work.count), Bytes(a.data(), work.count))) {
        sums_.output += work.sums.output;
      } else {
        result_.output_failed = true;
      }
    }
    return keep_summing_ || !failed();
  }

  void sum_rest_of_second() {
    while (second_live()) {
      if (fs::stop_requested()) {
        result_.stopped = true;
        return;
      }
      Bytes b = second_->peek(pass_block);
      if (second_->failed()) result_.second_failed = true;
      if (b.empty()) return;
      SumWork work{b.data(), b.size(), 0};
      const void* fault = nullptr;
      if (!fs::run_guarded(sum_work, &work, fault)) {
        result_.second_failed = true;
        return;
      }
      sums_.second += work.sum;
      second_->advance(b.size());
      if (progress_ != nullptr) progress_->advance(static_cast<std::int64_t>(b.size()));
    }
  }

  ByteSource& first_;
  ByteSource* second_;
  ByteSink* output_;
  bool keep_summing_;
  ProgressLine* progress_;
  BlockSums sums_;
  PassResult result_;
};

}  // namespace

PassResult run_pass(ByteSource& first, ByteSource* second, ByteSink* output, AfterFailure after_failure,
                    ProgressLine* progress) {
  return Pass(first, second, output, after_failure, progress).run();
}

}  // namespace xormend
