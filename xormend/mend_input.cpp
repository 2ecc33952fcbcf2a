/*
 * Opens the mend file as a regular file or as a one-way stream, and gives out its XOR data through
 * a wrapper that counts the bytes moved past. open() settles which kind it is, and the other
 * methods branch on that. The header has to be read before the data: a file is read by position,
 * but a stream only goes on from where reading stopped.
 */
#include "mend_input.h"

#include <cstring>

#include "mend_header.h"
#include "output.h"

namespace xormend {
namespace {

// The bytes of another source, counted as they are passed.
class CountedSource final : public ByteSource {
 public:
  // Holds a reference to the caller's counter, so the MendInput that owns the counter must outlive
  // this source.
  CountedSource(std::unique_ptr<ByteSource> source, std::int64_t& passed)
      : source_(std::move(source)), passed_(passed) {}
  Bytes peek(std::size_t max) override { return source_->peek(max); }
  // Only here does the count grow: a peek or a read_at leaves it alone, so bytes looked at twice
  // are counted once.
  void advance(std::size_t count) override {
    source_->advance(count);
    passed_ += static_cast<std::int64_t>(count);
  }
  bool failed() const override { return source_->failed(); }
  bool holds(const void* address) const override { return source_->holds(address); }
  std::size_t kept_behind() const override { return source_->kept_behind(); }
  std::int64_t position_of(const unsigned char* byte) const override { return source_->position_of(byte); }
  bool read_at(std::int64_t at, unsigned char* bytes, std::size_t count) const override {
    return source_->read_at(at, bytes, count);
  }
  std::int64_t hole_ahead() const override { return source_->hole_ahead(); }
  bool can_hand_out_positions() const override { return source_->can_hand_out_positions(); }
  void hand_out_positions() override { source_->hand_out_positions(); }

 private:
  std::unique_ptr<ByteSource> source_;
  std::int64_t& passed_;
};

Status refused(fs::Opened opened, const char* shown) {
  return failure(opened == fs::Opened::not_regular ? Message::not_regular : Message::cant_open, shown);
}

}  // namespace

// A FIFO is opened as a stream at once: opened as a file first, it would
// let its writer go on before anyone read.
Status MendInput::open(const char* name, const char* shown) {
  from_stream_ = true;
  if (std::strcmp(name, standard_input_name) == 0) {
    fs::Opened opened = stream_.open_standard_input();
    return opened == fs::Opened::ok ? success() : refused(opened, shown);
  }
  if (fs::InputStream::names_stream(name)) {
    fs::Opened opened = stream_.open(name);
    return opened == fs::Opened::ok ? success() : refused(opened, shown);
  }
  from_stream_ = false;
  fs::Opened opened = file_.open(name);
  return opened == fs::Opened::ok ? success() : refused(opened, shown);
}

bool MendInput::read_start(unsigned char* bytes, std::size_t count, std::size_t& nread) {
  return from_stream_ ? stream_.read(bytes, count, nread) : file_.read_at(0, bytes, count, nread);
}

std::unique_ptr<ByteSource> MendInput::data() {
  // Each call starts the count again; two sources in use at once would share it.
  passed_ = 0;
  return std::make_unique<CountedSource>(from_stream_ ? stream_.bytes() : file_.bytes_from(header_size), passed_);
}

// A file of 1184 bytes holds 1000 bytes of data; one shorter than the header would give a negative
// size.
std::int64_t MendInput::data_size() const {
  return from_stream_ ? fs::unknown_size : file_.size() - static_cast<std::int64_t>(header_size);
}

// size is used only for a stream. A file's ranges are shifted to count from the start of the data:
// 4096 to 8192 becomes 3912 to 8008.
std::vector<fs::Range> MendInput::data_ranges(std::int64_t size) const {
  if (from_stream_) return {{0, size}};
  auto from = static_cast<std::int64_t>(header_size);
  std::vector<fs::Range> ranges;
  for (fs::Range range : file_.data_between(from, file_.size()))
    ranges.push_back({range.start - from, range.end - from});
  return ranges;
}

}  // namespace xormend
