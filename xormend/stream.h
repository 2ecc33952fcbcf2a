// Streams as the driver owns them: opened with a large fixed buffer under
// the 8192-byte blocks, closed when their owner lets go of them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "status.h"

namespace xormend {

// Every read and write of file data moves one block.
inline constexpr std::size_t kBlockSize = 8192;

// stdio's own buffer under each stream: large enough that each system call
// moves 128 KiB, small enough that the three buffers and the copies between
// them and the blocks stay in the processor's cache; fixed whatever the size
// of the files.
inline constexpr std::size_t kStreamBufferSize = std::size_t{128} << 10;

struct StreamBuffer {
  alignas(64) char bytes[kStreamBufferSize];
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A stream that is read, with the name its messages give it.
struct Input {
  std::FILE* file;
  const char* name;
};

// Opens name with mode ("rb" or "wb") over buffer; empty on failure.
FilePtr open_stream(const char* name, const char* mode, StreamBuffer& buffer);

// Gives stream its buffer; call before the stream's first read or write.
void use_buffer(std::FILE* stream, StreamBuffer& buffer);

// Reads up to count bytes into block; count_read is what arrived. A read
// that fails, as opposed to reaching the end, is a failure naming the input.
Status read_block(Input input, unsigned char* block, std::size_t count, std::size_t& count_read);

// Closes an output stream; a failure to flush what is buffered is a write
// failure.
Status close_output(FilePtr& output);

}  // namespace xormend
