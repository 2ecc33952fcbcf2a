// The block work: the reads by position, then the combine or the sum under
// the guard that turns a page that cannot be read into the block's fault.
#include "block_work.h"

#include "byte_sum.h"
#include "input_file.h"

namespace xormend {
namespace {

// Where one input is a hole, its bytes are zeros that were never read: the
// other input's bytes are still taken into the output's block, so that
// what is written is what was summed.
void combine_work(void* context) {
  auto* work = static_cast<BlockWork*>(context);
  combine_block(work->first, work->second, work->out, work->count, work->sums, work->record);
}

void sum_work(void* context) {
  auto* work = static_cast<BlockWork*>(context);
  work->sums.second = byte_sum(work->second, work->count, 0);
}

struct SumAgain {
  const unsigned char* bytes;
  std::size_t count;
  std::uint32_t sum;
};

void sum_again(void* context) {
  auto* again = static_cast<SumAgain*>(context);
  again->sum = byte_sum(again->bytes, again->count, again->sum);
}

}  // namespace

bool BlockWork::read_inputs() {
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

void BlockWork::run() {
  sums = {};
  if (!read_inputs()) return;
  if (step == Step::combine) {
    faulted = !fs::run_guarded(combine_work, this, fault);
  } else if (step == Step::sum_second) {
    faulted = !fs::run_guarded(sum_work, this, fault);
  } else {
    faulted = false;
  }
}

bool sum_first_again(const BlockWork& work, std::uint64_t& sum) {
  SumAgain again{work.first, work.count, 0};
  const void* fault = nullptr;
  if (!fs::run_guarded(sum_again, &again, fault)) return false;
  sum = again.sum;
  return true;
}

}  // namespace xormend
