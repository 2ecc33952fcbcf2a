// The volume info record that every region writer receives, the geometry that
// follows from the sector count, and the driver's conversions of its inputs.
#pragma once

#include "image_output.h"

#include <cstdint>
#include <ctime>
#include <optional>

namespace hfsmint {

// Owned by the driver for the whole run; every writer reads and updates it
// through infop. The four geometry fields are set by write_mdb.
struct VolumeInfo {
  std::uint32_t create_time;  // seconds since 1904-01-01 00:00:00, wall-clock time
  const char* volname;        // the argument itself, at most 27 bytes
  std::int32_t nsecs_left;    // sectors of the image not yet written
  std::int32_t nsecs_in_map;
  std::int32_t nsecs_in_alblock;
  std::int32_t nalblocks_in_tree;
  std::int32_t nalblocks_in_desktop;
  ImageOutput* output;
};

// U = 2T + D: the allocation blocks in use, those of the two B-tree files
// and of the Desktop file's resource fork, which lie at the front of the volume.
inline std::int32_t nalblocks_in_use(const VolumeInfo& info) {
  return 2 * info.nalblocks_in_tree + info.nalblocks_in_desktop;
}

// Sectors that lie outside the allocation blocks besides the volume bitmap:
// the master directory block, its alternate copy and the last sector.
inline constexpr std::int32_t nsecs_reserved = 3;
// The first sector of the volume bitmap, right after the boot blocks and the
// master directory block.
inline constexpr std::int32_t bitmap_first_sector = 3;

struct Geometry {
  std::int32_t nsecs_in_alblock;      // S
  std::int32_t nalblocks_first_pass;  // E: blocks the volume would have without a bitmap
  std::int32_t nsecs_in_map;          // M
  std::uint16_t nalblocks;            // A
  std::int32_t nalblocks_in_tree;     // T
  std::int32_t nalblocks_in_desktop;  // D
};

// nsecs is L, the sectors left once the boot blocks are written (N - 2).
Geometry compute_geometry(std::int32_t nsecs);

// The HFS date of a broken-down wall-clock time, exact from 1970 through 2100
// and taken modulo 2^32.
std::uint32_t hfs_date(const std::tm& time);

// The time the volume is dated with: the UTC time of epoch when given (from
// SOURCE_DATE_EPOCH), else the local time of the clock.
std::tm wall_clock_time(const std::optional<std::time_t>& epoch);

// The sector-count argument: leading white space, one optional sign, decimal
// digits up to the first other byte, in 32-bit arithmetic that wraps (so
// 2147483648 to 4294967295 come out negative). A number that 32 bits do not
// hold (digits of 2^32 or more, or after a "-" more than 2^31) gives no
// wrapped value but the largest 32-bit number, or after a "-" the smallest:
// a count that the driver refuses as above the largest size (below the
// smallest), where the wrapped value would make 4294967396 and -4294967196
// volumes of 100 sectors.
std::int32_t parse_sector_count(const char* text);

// SOURCE_DATE_EPOCH: plain decimal digits, 0 to 4102444799; nullopt otherwise.
std::optional<std::time_t> parse_source_date_epoch(const char* text);

}  // namespace hfsmint
