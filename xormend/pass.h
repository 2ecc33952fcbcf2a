// The one pass through which both modes move file data: the first input
// combined by exclusive-or with the second, which stands in with the fill
// byte 0xA5 wherever it is shorter, written to the output; the byte sums of
// the first input, of the whole second input and of the output come out of
// the same reading.
//
//   mode    first             second        output
//   create  new file          old file      XOR data of the mend file
//   apply   XOR data          old file      new file
#pragma once

#include <cstdint>

#include "byte_io.h"
#include "progress.h"

namespace xormend {
class InputHashes;
}

namespace xormend {

// The byte that stands in for the second input beyond its end.
inline constexpr unsigned char fill_byte = 0xA5;

// Bytes combined at a time: small enough to stay in the processor's cache
// with both inputs' bytes.
inline constexpr std::size_t pass_block = std::size_t{256} << 10;

struct PassResult {
  // Each sum covers what was read of its input, or written of the output
  // (without an output, what would have been written).
  std::uint32_t first_sum = 0;
  std::uint32_t second_sum = 0;
  std::uint32_t output_sum = 0;
  bool first_failed = false;   // a read of the first input failed; the pass stopped there
  bool second_failed = false;  // a read of the second input failed
  bool output_failed = false;  // the output refused bytes
  bool stopped = false;        // a signal asked the run to stop
  bool changed = false;        // an input differs from what an earlier pass hashed (PassOptions::hashes)
};

// What the pass does after the second input or the output fails: stop, or
// read on without writing so that every sum is known (apply mode reports
// its failures in the order of its checks, and the sums come first).
enum class AfterFailure { stop, keep_summing };

// How a pass is spread over threads. A long pass whose inputs hand out
// bytes that last (ByteSource::kept_behind) reads, combines and sums its
// blocks on several threads, a few blocks ahead of the output, which the
// calling thread writes in order; everything else happens as it would on
// one thread.
struct PassOptions {
  // Threads that read, combine and sum: 0 for pass_threads(); 1 for none
  // beside the calling thread.
  unsigned threads = 0;
  // Bytes passed on the calling thread alone before threads are started: a
  // short pass is over before they could help.
  std::int64_t threads_from = std::int64_t{32} << 20;
  // Where given, the hashes of the inputs' data (input_hashes.h): recorded
  // by the first pass, compared by later ones, which end at the first
  // difference found.
  InputHashes* hashes = nullptr;
};

// second may be null (an input with no bytes), output null (sums only).
// progress, when given, counts every byte of the first input combined and
// of the second summed after it, and is erased when the pass ends.
PassResult xor_streams(ByteSource& first, ByteSource* second, ByteSink* output, AfterFailure after_failure,
                       ProgressLine* progress = nullptr, const PassOptions& options = {});

}  // namespace xormend
