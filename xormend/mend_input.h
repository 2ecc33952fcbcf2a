// The mend file as apply mode reads it: a regular file, or a stream that
// cannot be rewound (a pipe, a FIFO, standard input as "-"), whose size is
// known only at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "byte_io.h"
#include "input_file.h"
#include "input_stream.h"
#include "status.h"

namespace xormend {

// The name "-" stands for standard input; "./-" is a file so named.
inline constexpr char standard_input_name[] = "-";

class MendInput {
 public:
  // Opens the mend file; shown is its name in the lines.
  Status open(const char* name, const char* shown);
  bool from_stream() const { return from_stream_; }

  // The first count bytes (fewer where the mend file ends first); false
  // on a read error.
  bool read_start(unsigned char* bytes, std::size_t count, std::size_t& nread);
  // The XOR data, from the end of the header on; their length so far.
  std::unique_ptr<ByteSource> data();
  std::int64_t data_passed() const { return passed_; }
  // Their length where it is known ahead (a file), or unknown_size.
  std::int64_t data_size() const;
  // Where they can hold anything but zeros, from their start (a file's
  // data between its holes); all of them where that is not known.
  std::vector<fs::Range> data_ranges(std::int64_t size) const;

 private:
  fs::InputFile file_;
  fs::InputStream stream_;
  bool from_stream_ = false;
  std::int64_t passed_ = 0;
};

}  // namespace xormend
