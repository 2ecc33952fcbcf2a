#include "volume.h"

#include "messages.h"
#include "platform.h"

#include <algorithm>
#include <limits>

namespace hfsmint {

namespace {

// Allocation blocks are counted in 16 bits, so a volume has at most 65536 of them.
constexpr std::int32_t max_nalblocks = 65536;
constexpr std::int32_t bits_in_sector = SECSIZE * 8;
// Each B-tree file takes one block per 128 blocks of the volume, at least 12.
constexpr unsigned tree_share_shift = 7;
constexpr std::int32_t min_nalblocks_in_tree = 12;

constexpr std::uint32_t secs_in_day = 86400;
constexpr std::uint32_t secs_in_year = 365 * secs_in_day;
constexpr std::uint32_t secs_1904_to_1970 = 2082844800;

constexpr std::uint64_t beyond_32_bits = std::uint64_t{1} << 32;
// 2^31: the digits of the smallest 32-bit number, -2147483648.
constexpr std::uint64_t most_negative = std::uint64_t{1} << 31;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Geometry compute_geometry(std::int32_t nsecs) {
  Geometry g{};
  // Rounded up so that the block count fits 16 bits: 65536 sectors give one sector a block, 65537
  // give two.
  g.nsecs_in_alblock = (nsecs + max_nalblocks - 1) / max_nalblocks;
  g.nalblocks_first_pass = (nsecs + g.nsecs_in_alblock - (nsecs_reserved + 1)) / g.nsecs_in_alblock;
  g.nsecs_in_map = (g.nalblocks_first_pass + bits_in_sector - 1) / bits_in_sector;
  // For 98 sectors, at one a block, the first pass gives 95 blocks and one bitmap sector, leaving
  // 98 - 1 - 3 = 94.
  g.nalblocks = static_cast<std::uint16_t>((nsecs - g.nsecs_in_map - nsecs_reserved) / g.nsecs_in_alblock);
  g.nalblocks_in_tree = std::max<std::int32_t>(g.nalblocks >> tree_share_shift, min_nalblocks_in_tree);
  g.nalblocks_in_desktop = g.nalblocks_in_tree + 1;
  return g;
}

std::uint32_t hfs_date(const std::tm& time) {
  std::int32_t years = time.tm_year - 70;
  // Counts finished leap years only: 1972 gives 3 / 4 = 0, because tm_yday covers its own leap
  // day, and 1973 gives 4 / 4 = 1.
  std::int32_t leap_days = (years + 1) / 4;
  return static_cast<std::uint32_t>(years) * secs_in_year + static_cast<std::uint32_t>(leap_days) * secs_in_day +
         static_cast<std::uint32_t>(time.tm_yday) * secs_in_day + static_cast<std::uint32_t>(time.tm_hour) * 3600 +
         static_cast<std::uint32_t>(time.tm_min) * 60 + static_cast<std::uint32_t>(time.tm_sec) + secs_1904_to_1970;
}

std::tm wall_clock_time(const std::optional<std::time_t>& epoch) {
  if (epoch) return platform::utc_time(*epoch);
  return platform::local_time(std::time(nullptr));
}

std::int32_t parse_sector_count(const char* text) {
  while (is_space(*text)) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // The digits' value, held at 2^32 once it gets there.
  std::uint64_t digits = 0;
  for (; is_digit(*text); ++text)
    digits = std::min(digits * 10 + static_cast<std::uint64_t>(*text - '0'), beyond_32_bits);
  // Past what 32 bits hold, the wrapped value could be any count at all.
  if (negative && digits > most_negative) return std::numeric_limits<std::int32_t>::min();
  if (digits == beyond_32_bits) return std::numeric_limits<std::int32_t>::max();
  std::uint32_t value = static_cast<std::uint32_t>(digits);
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::optional<std::time_t> parse_source_date_epoch(const char* text) {
  if (*text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (!is_digit(*text)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*text - '0');
    // Checked after each digit, so that even a very long text cannot overflow the value.
    if (value > max_source_date_epoch) return std::nullopt;
  }
  return static_cast<std::time_t>(value);
}

}  // namespace hfsmint
