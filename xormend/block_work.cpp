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

void hash_first(void* context) {
  auto* work = static_cast<BlockWork*>(context);
  work->first_hash.add(work->first, work->first_at, work->count);
}

void hash_second(void* context) {
  auto* work = static_cast<BlockWork*>(context);
  work->second_hash.add(work->second, work->second_at, work->count);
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

// The first pass hashes a block's bytes before it combines them, later
// passes after: a change that the combine saw is then seen by the hash as
// well, in whichever pass it comes. Bytes that the thread read by position
// are its own and the same at both looks; the second input's among them
// are combined into, and so hashed before.
bool BlockWork::hash(bool before_work) {
  if (hashes == nullptr) return true;
  bool recording = !hashes->comparing();
  bool first_now = first_data && before_work == recording;
  bool second_now = second_data && (second == out ? before_work : before_work == recording);
  if (first_now && !fs::run_guarded(hash_first, this, fault)) return false;
  return !second_now || fs::run_guarded(hash_second, this, fault);
}

void BlockWork::run() {
  sums = {};
  first_hash = second_hash = {};
  if (!read_inputs()) return;
  if (step == Step::combine) {
    faulted = !hash(true) || !fs::run_guarded(combine_work, this, fault) || !hash(false);
  } else if (step == Step::sum_second) {
    faulted = !hash(true) || !fs::run_guarded(sum_work, this, fault) || !hash(false);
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
