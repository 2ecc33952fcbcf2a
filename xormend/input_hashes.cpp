/*
 * Turns the bytes of two inputs into one 64-bit total per MiB and tells whether a later pass sees
 * the same totals. Each block's hashes go into a BlockHash, and take() feeds these to the running
 * total of the MiB still open; reaching a later MiB closes the earlier ones. finish() closes the
 * rest and switches from recording to comparing. Blocks must arrive in input order.
 */
#include "input_hashes.h"

#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace xormend {

void BlockHash::add(const unsigned char* bytes, std::int64_t at, std::size_t count) {
  for (std::size_t done = 0; done < count;) {
    std::int64_t position = at + static_cast<std::int64_t>(done);
    // At offset 4000 with 200 bytes the first piece is 96 bytes, up to 4096, and the second 104.
    std::size_t piece = std::min(count - done, hash_unit - static_cast<std::size_t>(position % hash_unit));
    std::uint64_t hash = XXH3_64bits_withSeed(bytes + done, piece, static_cast<std::uint64_t>(position));
    std::int64_t span = position / hash_span;
    // Slot 0 keeps the first MiB met; any other goes to slot 1, so a block reaching a third MiB
    // would mix two totals.
    int slot = spans[0] < 0 || spans[0] == span ? 0 : 1;
    spans[slot] = span;
    totals[slot] += hash;
    done += piece;
  }
}

namespace {

// Rounds up: 1048577 bytes make 2 spans, an empty input none.
std::size_t spans_of(std::int64_t size) { return static_cast<std::size_t>((size + hash_span - 1) / hash_span); }

}  // namespace

InputHashes::InputHashes(std::int64_t first_size, std::int64_t second_size) {
  first_.totals.assign(spans_of(first_size), 0);
  second_.totals.assign(spans_of(second_size), 0);
}

// Closes every MiB before span: each is recorded, or compared with its
// record (a MiB past the input's size at the first pass differs).
void InputHashes::close_before(Input& input, std::int64_t span) {
  auto known = static_cast<std::int64_t>(input.totals.size());
  // With 3 MiBs recorded, open at 3 and span 10, the body runs once, then open jumps to 9 and
  // steps to 10.
  for (; input.open < span; ++input.open) {
    bool in_record = input.open < known;
    if (!comparing_ && in_record) {
      input.totals[static_cast<std::size_t>(input.open)] = input.total;
    } else if (comparing_ && input.differs_at < 0 &&
               (!in_record || input.totals[static_cast<std::size_t>(input.open)] != input.total)) {
      input.differs_at = input.open;
    }
    input.total = 0;
    // Past the record nothing more is to be learnt.
    if (input.open >= known && input.open + 1 < span) input.open = span - 1;
  }
}

void InputHashes::take_one(Input& input, const BlockHash& hash) {
  for (int slot = 0; slot < 2; ++slot) {
    if (hash.spans[slot] < 0) continue;
    // Nothing closes while the block stays in the open MiB, so its hash joins the earlier ones.
    close_before(input, hash.spans[slot]);
    input.total += hash.totals[slot];
  }
}

bool InputHashes::take(const BlockHash& first, const BlockHash& second) {
  take_one(first_, first);
  take_one(second_, second);
  return changed() == Changed::none;
}

bool InputHashes::finish() {
  for (Input* input : {&first_, &second_}) {
    // Trailing MiBs that no block touched close with a total of 0.
    close_before(*input, static_cast<std::int64_t>(input->totals.size()));
    input->open = 0;
    input->total = 0;
  }
  bool same = changed() == Changed::none;
  comparing_ = true;
  return same;
}

InputHashes::Changed InputHashes::changed() const {
  if (first_.differs_at < 0 && second_.differs_at < 0) return Changed::none;
  if (second_.differs_at < 0) return Changed::first;
  if (first_.differs_at < 0) return Changed::second;
  return first_.differs_at <= second_.differs_at ? Changed::first : Changed::second;
}

}  // namespace xormend
