// The volume bitmap: one bit per allocation block, most significant bit first,
// set for the blocks of the extents overflow file, the catalog file and the
// Desktop file's resource fork, which lie at the front of the volume.
#include "check.h"
#include "regions.h"

namespace hfsmint {

// At most 3 * 511 + 1 blocks are in use, so every set bit lies in the first sector.
Sector build_bitmap_sector(std::int32_t nalblocks_used) {
  Sector map{};
  const std::size_t nfull_bytes = static_cast<std::size_t>(nalblocks_used / 8);
  for (std::size_t i = 0; i < nfull_bytes; ++i) map[i] = 0xFF;
  const int nbits_left = nalblocks_used % 8;
  if (nbits_left != 0) map[nfull_bytes] = static_cast<std::uint8_t>(0xFF << (8 - nbits_left));
  return map;
}

void write_bitmap(VolumeInfo* infop) {
  HFSMINT_ASSERT(infop->nsecs_left >= infop->nsecs_in_map);
  infop->output->write_sector(build_bitmap_sector(nalblocks_in_use(*infop)));
  infop->output->write_zero_sectors(infop->nsecs_in_map - 1);
  infop->nsecs_left -= infop->nsecs_in_map;
}

}  // namespace hfsmint
