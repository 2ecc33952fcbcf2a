// libFuzzer target: the pass through which both modes move file data, on
// real inputs, checked against its plain definition. Each input of the
// fuzzer describes a case:
//
//   - two inputs built from runs of holes, of zeros written as data and of
//     random data (the runs of both inputs often at the same offsets, so
//     that holes meet holes), each a file with a header of its own before
//     the data (mapped and read by position as the program does, its holes
//     found by the file system), or a FIFO fed by a thread; or no second
//     input; runs of holes of both files may make them longer than 64 MiB,
//     passed over unread;
//   - 1 to 16 threads, from a start of 0, of a few KiB to MiB, or the
//     program's own;
//   - an output that starts at an offset of its own, that may refuse every
//     write past some byte, or no output (sums only); the failure rule of
//     create or of apply. The output is a sink that checks each block as it
//     comes, or a new file as apply and create write it (holes left, the
//     start written over at the end where it has a header), on the disk
//     with room reserved first or in memory without, checked once it is
//     complete;
//
// The output must be the first input combined by exclusive-or with the
// second (the shorter second extended with the fill byte 0xA5), byte for
// byte; the three sums those of the definition; every claim of each block's
// record of zeros true; zeros told without bytes only where both inputs are
// holes; no hole read by position where both inputs are holes. Where the
// output refuses a write, the pass must end as it does on one thread: the
// same result, the same bytes written. A new file must also hold holes
// wherever both inputs are holes over whole blocks of it.
//
// With XORMEND_FUZZ_PASS_LONG=1, every case begins with as much data as the
// pass combines before its threads start, so that the runs are passed on the
// threads whatever the start.
//
// The same cases run without libFuzzer in fuzz_pass_replay.cpp.
#undef _FORTIFY_SOURCE
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "input_file.h"
#include "input_stream.h"
#include "output.h"
#include "pass.h"

namespace {

using namespace xormend;
namespace stdfs = std::filesystem;

constexpr std::int64_t kib = 1024, mib = kib * kib;
// Bounds that keep a case to a fraction of a second.
constexpr std::int64_t most_length = 40 * mib, most_data = 12 * mib;
constexpr std::size_t most_runs = 48;
// A hole of both inputs that makes them long files, beyond those bounds.
constexpr std::int64_t long_hole = 64 * mib;
// What stands in for the second input past its end, by the definition.
constexpr unsigned char fill = 0xA5;

[[noreturn]] void broken(const char* what, std::int64_t at = -1) {
  if (at >= 0) {
    std::fprintf(stderr, "fuzz_pass: %s (at %lld)\n", what, static_cast<long long>(at));
  } else {
    std::fprintf(stderr, "fuzz_pass: %s\n", what);
  }
  std::abort();
}

// The bytes of the fuzzer's input, read in order; zeros past its end.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  unsigned byte() { return at_ < size_ ? data_[at_++] : 0; }
  unsigned two() {
    unsigned low = byte();
    return low | byte() << 8;
  }
  bool more() const { return at_ < size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::uint64_t mixed(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

enum class Kind { hole, zeros, random };

struct Run {
  std::int64_t start, length;
  Kind kind;
  std::uint64_t seed;
};

unsigned char random_byte(const Run& run, std::int64_t x) {
  return static_cast<unsigned char>(mixed(run.seed ^ static_cast<std::uint64_t>(x >> 3)) >> ((x & 7) * 8));
}

// The byte sum of count bytes, eight at a time.
std::uint32_t sum_bytes(const unsigned char* bytes, std::size_t count) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    word = (word & 0x00FF00FF00FF00FFu) + (word >> 8 & 0x00FF00FF00FF00FFu);
    word = (word & 0x0000FFFF0000FFFFu) + (word >> 16 & 0x0000FFFF0000FFFFu);
    sum += (word & 0xFFFFFFFFu) + (word >> 32);
  }
  for (; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint32_t>(sum);
}

enum class Form { file, fifo, absent };

// One input as the definition sees it: its runs, one after another.
struct Input {
  Form form = Form::file;
  std::int64_t header = 0;     // bytes before the data, in the file or the stream
  int maps_refused_from = -1;  // a file's windows mapped before the system refuses to map more; -1: all
  std::vector<Run> runs;
  std::int64_t size = 0;
  std::int64_t data = 0;  // bytes that are not holes

  void add(Kind kind, std::int64_t length, std::uint64_t seed) {
    if (length <= 0) return;
    if (!runs.empty() && runs.back().kind == kind && kind != Kind::random) {
      runs.back().length += length;
    } else {
      runs.push_back({size, length, kind, seed});
    }
    size += length;
    if (kind != Kind::hole) data += length;
  }

  // Whether every byte from `from` to `to` is a zero.
  bool zeros_between(std::int64_t from, std::int64_t to) const {
    return std::none_of(runs.begin(), runs.end(), [&](const Run& r) {
      return r.kind == Kind::random && r.start < to && from < r.start + r.length;
    });
  }

  // count bytes from at on (within the size), holes as zeros.
  void fill(std::int64_t at, unsigned char* bytes, std::size_t count) const {
    auto run = std::upper_bound(runs.begin(), runs.end(), at, [](std::int64_t x, const Run& r) { return x < r.start; });
    if (run != runs.begin()) --run;
    while (count > 0) {
      if (run == runs.end()) broken("a fill past the end of an input", at);
      std::int64_t end = run->start + run->length;
      auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), end - at));
      if (run->kind != Kind::random) {
        std::memset(bytes, 0, n);
      } else {
        // Byte x of the run is byte x % 8 of the word x / 8 (little-endian).
        std::size_t i = 0;
        for (; i < n && ((at + static_cast<std::int64_t>(i)) & 7) != 0; ++i)
          bytes[i] = random_byte(*run, at + static_cast<std::int64_t>(i));
        for (; i + 8 <= n; i += 8) {
          std::uint64_t word = mixed(run->seed ^ static_cast<std::uint64_t>((at + static_cast<std::int64_t>(i)) >> 3));
          for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
        }
        for (; i < n; ++i) bytes[i] = random_byte(*run, at + static_cast<std::int64_t>(i));
      }
      bytes += n;
      count -= n;
      at += static_cast<std::int64_t>(n);
      ++run;
    }
  }
};

struct Case {
  Input first, second;
  unsigned threads = 1;
  std::int64_t threads_from = 0;
  AfterFailure after = AfterFailure::stop;
  bool sums_only = false;
  std::int64_t output_start = 0;
  std::int64_t room = -1;  // bytes the output takes before it refuses; -1: all
  // The output: the checking sink, or a new file (on the disk, room
  // reserved first; in memory, none).
  enum class Output { checker, new_file, new_file_in_memory } output = Output::checker;
};

bool long_mode = false;

Case decode(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Case c;
  unsigned options = in.byte(), forms = in.byte();
  c.threads = (options & 15) + 1;
  switch ((options >> 4) & 3) {
    case 0: c.threads_from = 0; break;
    case 1: c.threads_from = static_cast<std::int64_t>(in.two()) * 64; break;  // up to 4 MiB
    case 2: c.threads_from = PassOptions{}.threads_from; break;
    default: c.threads_from = static_cast<std::int64_t>(in.byte()) * 4096; break;
  }
  c.after = (options & 64) != 0 ? AfterFailure::keep_summing : AfterFailure::stop;
  if ((options & 128) != 0) {
    unsigned low = in.two();
    c.room = static_cast<std::int64_t>(low | in.byte() << 16) * 16;  // up to 256 MiB
  }
  static constexpr Form forms_of[4] = {Form::file, Form::file, Form::fifo, Form::absent};
  c.first.form = forms_of[forms & 3] == Form::absent ? Form::file : forms_of[forms & 3];
  c.second.form = forms_of[(forms >> 2) & 3];
  c.sums_only = (forms & 16) != 0;
  c.output_start = (forms & 32) != 0 ? 184 : 0;
  for (Input* input : {&c.first, &c.second}) {
    unsigned header = in.byte();
    input->header = header < 128 ? 0 : header < 192 ? 184 : static_cast<std::int64_t>(header) * 37;
  }
  std::uint64_t seed = in.two() | static_cast<std::uint64_t>(forms >> 6) << 16;
  unsigned maps = in.byte();
  static constexpr int refused_from[8] = {-1, -1, -1, -1, -1, 0, 1, 2};
  c.first.maps_refused_from = refused_from[maps & 7];
  c.second.maps_refused_from = refused_from[(maps >> 3) & 7];
  static constexpr Case::Output outputs[4] = {Case::Output::checker, Case::Output::checker, Case::Output::new_file,
                                              Case::Output::new_file_in_memory};
  c.output = outputs[maps >> 6];

  if (long_mode) {
    // Data enough for the threads to start before the runs.
    std::int64_t ahead = c.threads_from + 4 * static_cast<std::int64_t>(pass_block) + 4097;
    c.first.add(Kind::random, ahead, mixed(seed + 1));
    if (c.second.form != Form::absent) c.second.add(Kind::random, ahead, mixed(seed + 2));
  }
  static constexpr std::int64_t units[8] = {1, 13, 512, 4096, 65536 - 184, 256 * kib, mib, 4 * mib};
  static constexpr Kind kinds[4] = {Kind::hole, Kind::zeros, Kind::random, Kind::hole};
  std::int64_t base_size = c.first.size, base_data = c.first.data;
  int long_holes = 0;
  for (std::size_t k = 0; in.more() && k < 2 * most_runs; ++k) {
    unsigned shape = in.byte(), count = in.byte(), odd = in.byte();
    std::int64_t unit = units[(shape >> 4) & 7];
    std::int64_t length = std::max<std::int64_t>(1, (1 + count % 24) * unit + static_cast<std::int64_t>(odd) - 128);
    Kind kind = kinds[shape & 3];
    if ((shape & 3) == 3 && c.first.form == Form::file && c.second.form == Form::file && long_holes < 2) {
      // Both files levelled, then a hole of both past the long-file size
      // (from which a file's first run is asked for on a thread of its
      // own): passed over unread, it costs no time.
      ++long_holes;
      std::int64_t level = std::max(c.first.size, c.second.size);
      for (Input* input : {&c.first, &c.second}) input->add(Kind::hole, level - input->size + long_hole, 0);
      continue;
    }
    bool both = (shape & 128) != 0, of_second = (shape & 4) != 0;
    for (Input* input : {&c.first, &c.second}) {
      bool chosen = both || (input == &c.second) == of_second;
      if (!chosen || input->form == Form::absent) continue;
      std::int64_t grown = input->size + length - base_size, data_grown = input->data - base_data;
      if (input->runs.size() >= most_runs + 2 || grown > most_length) continue;
      if (kind != Kind::hole && data_grown + length > most_data) continue;
      input->add(kind, length, mixed(seed ^ (k << 1 | (input == &c.second ? 1 : 0))));
    }
    if ((shape & 8) != 0 && c.second.form != Form::absent && c.first.size != c.second.size) {
      // The shorter input levelled with a hole, so that the runs after it
      // meet.
      Input& shorter = c.first.size < c.second.size ? c.first : c.second;
      Input& longer = &shorter == &c.first ? c.second : c.first;
      if (longer.size - base_size <= most_length) shorter.add(Kind::hole, longer.size - shorter.size, 0);
    }
  }
  return c;
}

// What the file system made of a file: its holes, in offsets of the data.
struct Span {
  std::int64_t start, end;
};

std::vector<Span> holes_of(int fd, std::int64_t header, std::int64_t end) {
  std::vector<Span> holes;
  for (std::int64_t at = header; at < end;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) data = end;
    if (data > at) holes.push_back({at - header, std::min<std::int64_t>(data, end) - header});
    if (data >= end) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    at = hole < 0 ? end : hole;
  }
  return holes;
}

std::vector<Span> overlap(const std::vector<Span>& a, const std::vector<Span>& b) {
  std::vector<Span> both;
  for (const Span& x : a) {
    for (const Span& y : b) {
      std::int64_t from = std::max(x.start, y.start), to = std::min(x.end, y.end);
      if (from < to) both.push_back({from, to});
    }
  }
  return both;
}

bool meets(const std::vector<Span>& spans, std::int64_t from, std::int64_t to) {
  return std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.start < to && from < s.end; });
}

bool within(const std::vector<Span>& spans, std::int64_t from, std::int64_t to) {
  return std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.start <= from && to <= s.end; });
}

// Reads by position of the inputs' files, from every thread: none may touch
// a span where both inputs are holes.
struct Watch {
  struct File {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t header = 0;
    int maps_refused_from = -1;
    std::atomic<int> maps{0};
    bool set = false;
  } files[2];
  std::vector<Span> both_holes;
  std::atomic<std::uint64_t> reads{0}, hole_reads{0};
};
std::atomic<Watch*> watch{nullptr};

// Whether the system is to refuse a mapping of fd, as it may (out of address
// space, a file system that cannot map): the input is then read into a
// buffer, and on the threads by position.
bool refuse_map(int fd) {
  Watch* w = watch.load(std::memory_order_acquire);
  if (w == nullptr || fd < 0) return false;
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  for (Watch::File& file : w->files) {
    if (!file.set || file.device != status.st_dev || file.inode != status.st_ino) continue;
    int made = file.maps.fetch_add(1);
    return file.maps_refused_from >= 0 && made >= file.maps_refused_from;
  }
  return false;
}

void note_read(int fd, std::int64_t at, std::size_t count) {
  Watch* w = watch.load(std::memory_order_acquire);
  if (w == nullptr) return;
  struct stat status;
  if (fstat(fd, &status) != 0) return;
  for (const Watch::File& file : w->files) {
    if (!file.set || file.device != status.st_dev || file.inode != status.st_ino) continue;
    w->reads.fetch_add(1, std::memory_order_relaxed);
    std::int64_t from = at - file.header, to = from + static_cast<std::int64_t>(count);
    if (meets(w->both_holes, from, to)) w->hole_reads.fetch_add(1, std::memory_order_relaxed);
  }
}

// A FIFO fed by a thread with an input's header and data.
class Feeder {
 public:
  Feeder(const std::string& name, const Input& input) {
    feeder_ = std::thread([name, &input] {
      int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      std::vector<unsigned char> block(mib);
      std::memset(block.data(), 'H', block.size());
      bool open = true;
      auto put = [&](const unsigned char* bytes, std::size_t n) {
        while (open && n > 0) {
          ssize_t written = ::write(fd, bytes, n);
          if (written < 0 && errno == EINTR) continue;
          if (written <= 0) open = false;  // the reader has gone
          if (written > 0) {
            bytes += written;
            n -= static_cast<std::size_t>(written);
          }
        }
      };
      for (std::int64_t left = input.header; left > 0 && open; left -= mib) {
        put(block.data(), static_cast<std::size_t>(std::min(left, mib)));
      }
      for (std::int64_t at = 0; at < input.size && open; at += mib) {
        auto n = static_cast<std::size_t>(std::min(mib, input.size - at));
        input.fill(at, block.data(), n);
        put(block.data(), n);
      }
      ::close(fd);
    });
  }
  ~Feeder() { feeder_.join(); }

 private:
  std::thread feeder_;
};

stdfs::path scratch;

// An input opened for one pass: a file, or a FIFO with its feeder.
class OpenInput {
 public:
  OpenInput(const Input& input, const char* name, Watch::File* watched) {
    std::string path = (scratch / name).string();
    if (input.form == Form::file) {
      if (file_.open(path.c_str()) != fs::Opened::ok) broken("cannot open a scratch file");
      fs::FileId id = file_.id();
      if (watched != nullptr) {
        watched->device = static_cast<dev_t>(id.device);
        watched->inode = static_cast<ino_t>(id.inode);
        watched->header = input.header;
        watched->maps_refused_from = input.maps_refused_from;
        watched->set = true;
      }
      source_ = file_.bytes_from(input.header);
    } else {
      feeder_ = std::make_unique<Feeder>(path + ".fifo", input);
      if (stream_.open((path + ".fifo").c_str()) != fs::Opened::ok) broken("cannot open a FIFO");
      std::vector<unsigned char> header(static_cast<std::size_t>(input.header));
      std::size_t nread = 0;
      if (!stream_.read(header.data(), header.size(), nread) || nread != header.size()) broken("a FIFO's header");
      source_ = stream_.bytes();
    }
  }
  ~OpenInput() {
    source_.reset();
    stream_.close();  // the feeder, if still writing, ends
    feeder_.reset();
  }
  ByteSource& source() { return *source_; }

 private:
  fs::InputFile file_;
  fs::InputStream stream_;
  std::unique_ptr<Feeder> feeder_;
  std::unique_ptr<ByteSource> source_;
};

// Writes an input's file: its header, then its runs, the holes skipped.
std::vector<Span> write_input(const Input& input, const char* name) {
  std::string path = (scratch / name).string();
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) broken("cannot make a scratch file");
  std::vector<unsigned char> block(mib, 'H');
  bool written = true;
  auto put = [&](std::int64_t at, std::size_t n) {
    written = written && pwrite(fd, block.data(), n, at) == ssize_t(n);
  };
  for (std::int64_t at = 0; at < input.header; at += mib) put(at, std::min<std::size_t>(mib, input.header - at));
  for (const Run& run : input.runs) {
    if (run.kind == Kind::hole) continue;
    for (std::int64_t at = run.start; at < run.start + run.length; at += mib) {
      auto n = static_cast<std::size_t>(std::min(mib, run.start + run.length - at));
      input.fill(at, block.data(), n);
      put(input.header + at, n);
    }
  }
  if (!written || ftruncate(fd, input.header + input.size) != 0) {
    std::fprintf(stderr, "fuzz_pass: cannot write the scratch file %s\n", path.c_str());
    std::_Exit(2);  // a full disk: no finding
  }
  std::vector<Span> holes = holes_of(fd, input.header, input.header + input.size);
  ::close(fd);
  return holes;
}

// The output: every block checked as it comes, against the definition and
// the inputs' holes; refuses what would go past its room.
class Checker final : public ByteSink {
 public:
  Checker(const Case& c, const std::vector<Span>* both_holes) : c_(c), both_holes_(both_holes) {}

  bool write(Bytes bytes) override {
    std::size_t at = 0;
    while (at < bytes.size()) {
      Bytes piece = bytes.subspan(at, std::min(bytes.size() - at, ZeroRecord::most_bytes));
      if (!take(piece, nullptr)) return false;
      at += piece.size();
    }
    return true;
  }
  bool write_made(Bytes bytes, const ZeroRecord& record) override { return take(bytes, &record); }
  bool write_zeros(std::int64_t count) override {
    if (count <= 0) broken("zeros told of no bytes");
    if (!admit(count)) return false;
    if (both_holes_ == nullptr || !within(*both_holes_, written_, written_ + count)) {
      broken("zeros told where the inputs are not both holes", written_);
    }
    expect(nullptr, static_cast<std::size_t>(count));
    written_ += count;
    return true;
  }
  std::int64_t offset() const override { return c_.output_start + written_; }

  std::int64_t written() const { return written_; }
  bool refused() const { return refused_; }

 private:
  bool admit(std::int64_t count) {
    if (refused_) broken("a write after the output refused one", written_);
    if (c_.room >= 0 && written_ + count > c_.room) {
      refused_ = true;
      return false;
    }
    return true;
  }

  // The definition's bytes of the output from written_ on (zeros where
  // bytes is null), checked: what two runs wrote is the same where it is as
  // long.
  void expect(const unsigned char* bytes, std::size_t count) {
    first_.resize(count);
    second_.resize(count);
    c_.first.fill(written_, first_.data(), count);
    std::size_t from_second = 0;
    if (c_.second.form != Form::absent && written_ < c_.second.size) {
      from_second = static_cast<std::size_t>(std::min<std::int64_t>(count, c_.second.size - written_));
      c_.second.fill(written_, second_.data(), from_second);
    }
    std::memset(second_.data() + from_second, fill, count - from_second);
    for (std::size_t i = 0; i < count; ++i) second_[i] ^= first_[i];
    if (bytes == nullptr ? std::any_of(second_.begin(), second_.end(), [](auto b) { return b != 0; })
                         : std::memcmp(bytes, second_.data(), count) != 0) {
      std::size_t at = 0;
      while (bytes != nullptr && bytes[at] == second_[at]) ++at;
      broken("an output byte differs from the definition", written_ + static_cast<std::int64_t>(at));
    }
  }
  bool take(Bytes bytes, const ZeroRecord* record) {
    if (bytes.empty()) return true;
    if (written_ + static_cast<std::int64_t>(bytes.size()) > c_.first.size) broken("output past the first input");
    if (!admit(static_cast<std::int64_t>(bytes.size()))) return false;
    expect(bytes.data(), bytes.size());
    if (record != nullptr) check_record(bytes, *record);
    written_ += static_cast<std::int64_t>(bytes.size());
    return true;
  }

  // Every unit that the record tells zero is zero: of the first input, of
  // the output.
  void check_record(Bytes bytes, const ZeroRecord& record) {
    std::int64_t offset = c_.output_start + written_;
    if (record.offset() != offset || record.count() != bytes.size()) broken("a record of other bytes", written_);
    auto zero = [](const unsigned char* p, std::size_t n) {
      return std::all_of(p, p + n, [](auto b) { return b == 0; });
    };
    for (std::size_t at = 0; at < bytes.size();) {
      std::int64_t from = offset + static_cast<std::int64_t>(at);
      std::size_t n = std::min(bytes.size() - at, ZeroRecord::unit - static_cast<std::size_t>(from % ZeroRecord::unit));
      std::int64_t to = from + static_cast<std::int64_t>(n);
      if (record.first_zero(from, to) && !zero(first_.data() + at, n)) broken("a unit told zero in the first input");
      if (record.output_zero(from, to) && !zero(bytes.data() + at, n)) broken("a unit told zero in the output");
      at += n;
    }
  }

  const Case& c_;
  const std::vector<Span>* both_holes_;
  std::int64_t written_ = 0;
  bool refused_ = false;
  std::vector<unsigned char> first_, second_;
};

// Writes by position of the new file, from whichever thread: those that
// would end past the room are refused as a full disk refuses them.
struct Refusal {
  std::atomic<int> fd{-1};
  std::int64_t end = -1;
  std::atomic<bool> refused{false};
};
Refusal refusal;

bool refuse_write(int fd, std::int64_t at, std::size_t count) {
  if (fd < 0 || fd != refusal.fd.load(std::memory_order_acquire) || refusal.end < 0) return false;
  if (at + static_cast<std::int64_t>(count) <= refusal.end) return false;
  refusal.refused.store(true);
  return true;
}

stdfs::path memory_scratch;  // in /dev/shm, where there is one

// The new file as apply and create write one: holes left, room reserved
// first on the disk, a header written first and over again at the end.
class NewFile {
 public:
  explicit NewFile(const Case& c) : c_(c) {
    bool in_memory = c.output == Case::Output::new_file_in_memory;
    path_ = ((in_memory ? memory_scratch : scratch) / "new").string();
    ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int own = fd_ < 0 ? -1 : ::dup(fd_);
    if (own < 0) broken("cannot make the new file");
    output_.adopt(own);
    output_.leave_holes();
    std::int64_t size = c.output_start + c.first.size;
    if (!in_memory && !output_.reserve({{0, size}}, size)) broken("cannot give the new file its size");
    if (c.output_start > 0 && !output_.write(header('M'))) broken("the new file's first header");
    refusal.end = c.room < 0 ? -1 : c.output_start + c.room;
    refusal.refused = false;
    refusal.fd.store(own, std::memory_order_release);
  }
  ~NewFile() {
    refusal.fd.store(-1, std::memory_order_release);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  fs::FileOutput& output() { return output_; }

  // The header written over, the file completed; false where anything
  // failed.
  bool finish(bool passed) {
    bool ok = passed && (c_.output_start == 0 || output_.rewrite_start(header('N')));
    return output_.complete() && ok;
  }

  // The file as the definition has it, with holes where both inputs are
  // holes over whole blocks of it.
  void check(const std::vector<Span>* both_holes) {
    struct stat status;
    if (fstat(fd_, &status) != 0 || status.st_size != c_.output_start + c_.first.size) broken("the new file's size");
    std::vector<unsigned char> block(mib);
    if (c_.output_start > 0) {
      auto n = static_cast<std::size_t>(c_.output_start);
      if (pread(fd_, block.data(), n, 0) != static_cast<ssize_t>(n) ||
          std::any_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b != 'N'; })) {
        broken("the new file's header");
      }
    }
    Case whole = c_;
    whole.room = -1;
    Checker definition(whole, nullptr);
    for (std::int64_t at = 0; at < c_.first.size; at += mib) {
      auto n = static_cast<std::size_t>(std::min(mib, c_.first.size - at));
      if (pread(fd_, block.data(), n, c_.output_start + at) != static_cast<ssize_t>(n))
        broken("a read of the new file");
      if (!definition.write(Bytes(block.data(), n))) broken("the new file's bytes");
    }
    if (both_holes == nullptr) return;
    std::int64_t unit = status.st_blksize > 0 ? status.st_blksize : 4096;
    for (const Span& span : *both_holes) {
      std::int64_t from = (c_.output_start + span.start + unit - 1) / unit * unit;
      std::int64_t to = (c_.output_start + span.end) / unit * unit;
      if (from >= to) continue;
      off_t data = lseek(fd_, from, SEEK_DATA);
      if (data >= 0 && data < to) broken("data in the new file where both inputs are holes", data - c_.output_start);
    }
  }

 private:
  Bytes header(char byte) {
    header_.assign(static_cast<std::size_t>(c_.output_start), static_cast<unsigned char>(byte));
    return {header_.data(), header_.size()};
  }
  const Case& c_;
  std::string path_;
  int fd_ = -1;
  fs::FileOutput output_;
  std::vector<unsigned char> header_;
};

struct Outcome {
  PassResult result;
  std::int64_t written = 0;
  bool refused = false;
  bool output_failed = false;  // the pass's, or the new file's completion
};

Outcome pass_once(const Case& c, unsigned threads, Watch& w) {
  Outcome outcome;
  OpenInput first(c.first, "first", &w.files[0]);
  std::optional<OpenInput> second;
  if (c.second.form != Form::absent) second.emplace(c.second, "second", &w.files[1]);
  const std::vector<Span>* both_holes =
      c.first.form == Form::file && c.second.form != Form::fifo ? &w.both_holes : nullptr;
  Checker out(c, both_holes);
  std::optional<NewFile> file;
  ByteSink* sink = c.sums_only ? nullptr : &out;
  if (sink != nullptr && c.output != Case::Output::checker) sink = &file.emplace(c).output();
  watch.store(&w, std::memory_order_release);
  outcome.result = xor_streams(first.source(), second ? &second->source() : nullptr, sink, c.after, nullptr,
                               PassOptions{threads, c.threads_from});
  watch.store(nullptr, std::memory_order_release);
  outcome.output_failed = outcome.result.output_failed;
  if (!file) {
    outcome.written = out.written();
    outcome.refused = out.refused();
    return outcome;
  }
  outcome.output_failed = !file->finish(!outcome.result.output_failed);
  outcome.written = file->output().offset() - c.output_start;
  outcome.refused = refusal.refused.load();
  if (!outcome.output_failed) file->check(both_holes);
  return outcome;
}

std::uint32_t sum_of(const Input& input, std::int64_t count) {
  std::vector<unsigned char> block(mib);
  std::uint32_t sum = 0;
  for (std::int64_t at = 0; at < count; at += mib) {
    auto n = static_cast<std::size_t>(std::min(mib, count - at));
    if (input.zeros_between(at, at + static_cast<std::int64_t>(n))) continue;
    input.fill(at, block.data(), n);
    sum += sum_bytes(block.data(), n);
  }
  return sum;
}

// The output's sum by the definition.
std::uint32_t output_sum_of(const Case& c) {
  std::vector<unsigned char> a(mib), b(mib);
  std::uint32_t sum = 0;
  for (std::int64_t at = 0; at < c.first.size; at += mib) {
    auto n = static_cast<std::size_t>(std::min(mib, c.first.size - at));
    std::int64_t end = at + static_cast<std::int64_t>(n);
    if (c.first.zeros_between(at, end)) {
      bool with_second = c.second.form != Form::absent && end <= c.second.size;
      if (with_second && c.second.zeros_between(at, end)) continue;
      if (c.second.form == Form::absent || at >= c.second.size) {
        sum += static_cast<std::uint32_t>(n * fill);
        continue;
      }
    }
    c.first.fill(at, a.data(), n);
    std::size_t from_second = 0;
    if (c.second.form != Form::absent && at < c.second.size) {
      from_second = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), c.second.size - at));
      c.second.fill(at, b.data(), from_second);
    }
    std::memset(b.data() + from_second, fill, n - from_second);
    for (std::size_t i = 0; i < n; ++i) a[i] ^= b[i];
    sum += sum_bytes(a.data(), n);
  }
  return sum;
}

void run_case(const Case& c) {
  Watch w;
  std::vector<Span> first_holes, second_holes;
  if (c.first.form == Form::file) first_holes = write_input(c.first, "first");
  if (c.second.form == Form::file) second_holes = write_input(c.second, "second");
  w.both_holes = overlap(first_holes, second_holes);

  Outcome got = pass_once(c, c.threads, w);
  const PassResult& r = got.result;
  if (r.first_failed || r.second_failed || r.stopped) broken("an input failed, or the pass stopped");
  if (w.hole_reads.load() != 0) broken("a hole of both inputs read by position");
  if (got.output_failed != got.refused) broken("output_failed is not the output's refusal");
  bool whole = !got.refused || c.after == AfterFailure::keep_summing;
  if (whole) {
    if (r.first_sum != sum_of(c.first, c.first.size)) broken("the first input's sum");
    std::uint32_t second_sum = c.second.form == Form::absent ? 0 : sum_of(c.second, c.second.size);
    if (r.second_sum != second_sum) broken("the second input's sum");
  }
  if (!got.refused) {
    if (!c.sums_only && got.written != c.first.size) broken("the output's length", got.written);
    if (r.output_sum != output_sum_of(c)) broken("the output's sum");
    return;
  }
  // A refused write ends the pass as on one thread.
  if (c.threads == 1) return;
  Watch one_w;
  one_w.both_holes = w.both_holes;
  Outcome one = pass_once(c, 1, one_w);
  const PassResult& o = one.result;
  if (r.first_sum != o.first_sum || r.second_sum != o.second_sum || r.output_sum != o.output_sum ||
      got.output_failed != one.output_failed || got.written != one.written) {
    std::fprintf(stderr,
                 "fuzz_pass: %u threads: sums %08x %08x %08x, %lld bytes written; one thread: %08x %08x %08x, %lld\n",
                 c.threads, r.first_sum, r.second_sum, r.output_sum, static_cast<long long>(got.written), o.first_sum,
                 o.second_sum, o.output_sum, static_cast<long long>(one.written));
    broken("a refused write ends the pass otherwise than on one thread");
  }
}

void remove_scratch() {
  stdfs::remove_all(scratch);
  if (memory_scratch != scratch) stdfs::remove_all(memory_scratch);
}

}  // namespace

// Reads by position go through here, on whichever thread: each read of an
// input's file is checked against the holes of both inputs. With 64-bit
// offsets (as the core is built) this is pread64.
static_assert(sizeof(off_t) == 8);
extern "C" ssize_t pread(int fd, void* bytes, size_t count, off_t at) {
  using Pread = ssize_t (*)(int, void*, size_t, off_t);
  static const auto real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread64"));
  note_read(fd, at, count);
  return real(fd, bytes, count, at);
}

// Writes by position go through here: pwrite64 and pwritev64.
extern "C" ssize_t pwrite(int fd, const void* bytes, size_t count, off_t at) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const auto real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
  if (refuse_write(fd, at, count)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, bytes, count, at);
}

extern "C" ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t at) {
  using Pwritev = ssize_t (*)(int, const struct iovec*, int, off_t);
  static const auto real = reinterpret_cast<Pwritev>(dlsym(RTLD_NEXT, "pwritev64"));
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (refuse_write(fd, at, total)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, pieces, count, at);
}

// Mappings go through here: those of an input's file that the case has
// the system refuse fail as mmap fails. This is mmap64 too.
extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t at) {
  using Mmap = void* (*)(void*, size_t, int, int, int, off_t);
  static const auto real = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap64"));
  if (refuse_map(fd)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return real(address, length, protection, flags, fd, at);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* mode = std::getenv("XORMEND_FUZZ_PASS_LONG");
  long_mode = mode != nullptr && std::strcmp(mode, "1") == 0;
  std::string pattern = (stdfs::temp_directory_path() / "xormend-fuzz-pass.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch = memory_scratch = pattern;
  std::string in_memory = "/dev/shm/xormend-fuzz-pass.XXXXXX";
  if (stdfs::is_directory("/dev/shm") && mkdtemp(in_memory.data()) != nullptr) memory_scratch = in_memory;
  std::atexit(remove_scratch);
  for (const char* fifo : {"first.fifo", "second.fifo"}) {
    if (mkfifo((scratch / fifo).c_str(), 0600) != 0) std::abort();
  }
  std::signal(SIGPIPE, SIG_IGN);  // a feeder whose reader has gone sees EPIPE
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_case(decode(data, size));
  return 0;
}
