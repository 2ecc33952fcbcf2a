// Replays the log that the device mapper's log-writes target keeps of every
// write to a device, onto a copy of the device as it was when the log began.
//
//   replay_log list LOG                     one line an entry: INDEX FLAGS SECTOR COUNT [MARK]
//   replay_log write LOG DEVICE FROM TO     the entries FROM to TO - 1, in order
//   replay_log subset LOG DEVICE FROM TO SEED
//                                           a random subset of the writes among them, in a
//                                           random order (what a disk's cache may have kept
//                                           of the writes between two flushes); prints the
//                                           entries it wrote
//
// The log: sector 0 holds the header (magic, version, number of entries,
// sector size, little-endian); each entry then takes one sector for its
// description (sector, number of sectors, flags, length of inline data) and
// the sectors of its data after it. A mark's name is inline, after the
// description; a discard has no data (it is replayed as zeros). Flags: 1 a
// flush, 2 a write with forced unit access, 4 a discard, 8 a mark. Sectors
// and counts are in units of the sector size.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t log_magic = 0x6a736677736872ULL;
constexpr std::uint64_t flag_discard = 4;
constexpr std::uint64_t flag_mark = 8;

struct Entry {
  std::uint64_t sector;
  std::uint64_t count;
  std::uint64_t flags;
  std::uint64_t data_at;  // byte offset of the data in the log
  std::string mark;
};

std::uint64_t le64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "replay_log: %s%s%s\n", what.c_str(), errno ? ": " : "", errno ? std::strerror(errno) : "");
  std::exit(2);
}

bool read_exactly(int fd, void* bytes, std::size_t count, std::uint64_t offset) {
  auto* at = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    ssize_t n = pread(fd, at, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

struct Log {
  int fd = -1;
  std::uint32_t sector_size = 0;
  std::vector<Entry> entries;
};

Log read_log(const char* name) {
  Log log;
  log.fd = open(name, O_RDONLY | O_CLOEXEC);
  if (log.fd < 0) die(std::string("cannot open ") + name);
  unsigned char header[512];
  if (!read_exactly(log.fd, header, sizeof header, 0)) die("cannot read the log's header");
  if (le64(header) != log_magic) die("not a log of the log-writes target (wrong magic)");
  if (le64(header + 8) != 1) die("unknown log version " + std::to_string(le64(header + 8)));
  std::uint64_t count = le64(header + 16);
  log.sector_size = static_cast<std::uint32_t>(le64(header + 24) & 0xffffffffu);
  if (log.sector_size < 512 || log.sector_size > 65536) die("bad sector size");
  std::vector<unsigned char> description(log.sector_size);
  std::uint64_t at = log.sector_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!read_exactly(log.fd, description.data(), description.size(), at)) die("the log ends early");
    Entry entry{le64(&description[0]), le64(&description[8]), le64(&description[16]), at + log.sector_size, {}};
    std::uint64_t inline_length = le64(&description[24]);
    if (entry.flags & flag_mark) {
      std::size_t length = std::min<std::uint64_t>(inline_length, log.sector_size - 32);
      entry.mark.assign(reinterpret_cast<const char*>(&description[32]), length);
    }
    at += log.sector_size;
    if (!(entry.flags & flag_discard)) at += entry.count * log.sector_size;
    log.entries.push_back(entry);
  }
  return log;
}

bool carries_data(const Entry& entry) { return !(entry.flags & flag_mark) && entry.count > 0; }

class Device {
 public:
  Device(const char* name, std::uint32_t sector_size) : sector_size_(sector_size) {
    fd_ = open(name, O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (fd_ < 0) die(std::string("cannot open ") + name);
  }

  void write(const Log& log, const Entry& entry) {
    constexpr std::uint64_t piece = std::uint64_t{1} << 20;
    if (!buffer_) {
      void* memory = nullptr;
      if (posix_memalign(&memory, 4096, piece) != 0) die("out of memory");
      buffer_ = static_cast<unsigned char*>(memory);
    }
    std::uint64_t length = entry.count * sector_size_;
    for (std::uint64_t done = 0; done < length;) {
      std::uint64_t n = std::min(piece, length - done);
      if (entry.flags & flag_discard) {
        std::memset(buffer_, 0, n);
      } else if (!read_exactly(log.fd, buffer_, n, entry.data_at + done)) {
        die("cannot read an entry's data");
      }
      auto offset = static_cast<off_t>(entry.sector * sector_size_ + done);
      if (pwrite(fd_, buffer_, n, offset) != static_cast<ssize_t>(n)) die("cannot write to the device");
      done += n;
    }
  }

  ~Device() {
    if (fsync(fd_) != 0) die("cannot flush the device");
    close(fd_);
    std::free(buffer_);
  }

 private:
  int fd_;
  std::uint32_t sector_size_;
  unsigned char* buffer_ = nullptr;
};

std::uint64_t number(const char* text) {
  char* end;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0) die(std::string("not a number: ") + text);
  return value;
}

int usage() {
  std::fputs(
      "usage: replay_log list LOG\n"
      "       replay_log write LOG DEVICE FROM TO\n"
      "       replay_log subset LOG DEVICE FROM TO SEED\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  Log log = read_log(argv[2]);
  if (command == "list" && argc == 3) {
    for (std::size_t i = 0; i < log.entries.size(); ++i) {
      const Entry& e = log.entries[i];
      std::printf("%zu %llu %llu %llu%s%s\n", i, static_cast<unsigned long long>(e.flags),
                  static_cast<unsigned long long>(e.sector), static_cast<unsigned long long>(e.count),
                  e.mark.empty() ? "" : " ", e.mark.c_str());
    }
    return 0;
  }
  if ((command != "write" || argc != 6) && (command != "subset" || argc != 7)) return usage();
  std::uint64_t from = number(argv[4]), to = std::min<std::uint64_t>(number(argv[5]), log.entries.size());
  std::vector<std::size_t> chosen;
  for (std::uint64_t i = from; i < to; ++i) {
    if (carries_data(log.entries[i])) chosen.push_back(i);
  }
  if (command == "subset") {
    // Every subset size is as likely as any other, so that nearly empty and
    // nearly full ones both come up; then its members in a random order.
    std::mt19937_64 random(number(argv[6]));
    std::shuffle(chosen.begin(), chosen.end(), random);
    chosen.resize(std::uniform_int_distribution<std::size_t>(0, chosen.size())(random));
  }
  {
    Device device(argv[3], log.sector_size);
    for (std::size_t i : chosen) device.write(log, log.entries[i]);
  }
  if (command == "subset") {
    std::printf("wrote %zu:", chosen.size());
    for (std::size_t i : chosen) std::printf(" %zu", i);
    std::printf("\n");
  }
  return 0;
}
