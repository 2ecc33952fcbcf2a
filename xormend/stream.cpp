#include "stream.h"

#include <cstring>

#include "messages.h"

namespace xormend {

// The buffer is touched whole at once, so that the program's memory is the
// same for a file of a kilobyte and one of a gigabyte.
void use_buffer(std::FILE* stream, StreamBuffer& buffer) {
  std::memset(buffer.bytes, 0, sizeof buffer.bytes);
  std::setvbuf(stream, buffer.bytes, _IOFBF, sizeof buffer.bytes);
}

FilePtr open_stream(const char* name, const char* mode, StreamBuffer& buffer) {
  FilePtr stream{std::fopen(name, mode)};
  if (stream) use_buffer(stream.get(), buffer);
  return stream;
}

Status read_block(Input input, unsigned char* block, std::size_t count, std::size_t& count_read) {
  count_read = std::fread(block, 1, count, input.file);
  if (count_read < count && std::ferror(input.file)) return failure(msg::couldnt_read, input.name);
  return success();
}

// The flush is checked by itself, since not every C runtime's fclose
// reports a failure to flush (Wine's does not).
Status close_output(FilePtr& output) {
  std::FILE* file = output.release();
  bool flushed = std::fflush(file) == 0;
  if (std::fclose(file) != 0 || !flushed) return failure(msg::trouble_writing_file);
  return success();
}

int report(const Status& status, std::FILE* err) {
  if (status.ok()) return 0;
  std::fprintf(err, status.message, status.name, status.other_name);
  return 1;
}

}  // namespace xormend
