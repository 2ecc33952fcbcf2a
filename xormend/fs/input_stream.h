// An input that cannot be rewound: a pipe, a FIFO, standard input. Its
// bytes come once, in order; they are read into two windows of memory in
// turn, so that the bytes of one window stay in place while the next fills,
// as the pass's threads need them to.
#pragma once

#include <cstdint>
#include <memory>

#include "byte_io.h"
#include "fs_types.h"

namespace xormend::fs {

class InputStream {
 public:
  InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  ~InputStream();

  // Whether a name that the user gave leads to a FIFO (links followed),
  // which is read as a stream rather than refused as a file.
  static bool names_stream(const char* name);
  // Opens such a name, waiting for a writer.
  Opened open(const char* name);
  // Takes standard input where it is a pipe, a FIFO, a socket or a regular
  // file (read on from where it stands); not_regular where it is a
  // terminal, a device or a directory.
  Opened open_standard_input();
  void close();

  // Reads count bytes, fewer only where the stream ends first; false on a
  // read error.
  bool read(unsigned char* bytes, std::size_t count, std::size_t& nread);
  // The rest of the stream, from where read left it. Once this is made,
  // the stream is read through it alone.
  std::unique_ptr<ByteSource> bytes();

 private:
  int fd_ = -1;
  bool owned_ = false;  // not standard input
};

// The size of each of a stream's two windows: what a stream's bytes stay in
// place for after they are handed out (ByteSource::kept_behind).
inline constexpr std::size_t stream_window = std::size_t{16} << 20;

}  // namespace xormend::fs
