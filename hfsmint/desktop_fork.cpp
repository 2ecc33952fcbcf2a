// The first sector of the Desktop file's resource fork: a resource file of
// 321 bytes with one "STR " resource, ID 0, holding "Finder 1.0".
#include "check.h"
#include "regions.h"

namespace hfsmint {

namespace {

// Resource header: where the data and the map lie, and how long they are.
constexpr std::uint32_t data_offset = 256;
constexpr std::uint32_t data_length = 15;  // a 4-byte length and the 11-byte string
constexpr std::uint32_t map_offset = data_offset + data_length;
constexpr std::uint32_t map_length = 50;
constexpr std::uint32_t file_length = map_offset + map_length;
static_assert(file_length == 321);

// Resource map, offsets from its start.
constexpr std::size_t map_attributes = 22;
constexpr std::uint32_t type_list = 28;
constexpr std::uint32_t name_list = map_length;  // empty: it ends the map
constexpr std::uint32_t reference_list = 10;     // from the start of the type list
constexpr std::uint16_t no_name = 0xFFFF;
constexpr std::uint8_t attr_preload = 0x04;

constexpr Sector build_desktop_fork_image() {
  Sector fork{};
  put_be32(fork, 0, data_offset);
  put_be32(fork, 4, map_offset);
  put_be32(fork, 8, data_length);
  put_be32(fork, 12, map_length);

  put_be32(fork, data_offset, 11);
  put_pstring(fork, data_offset + 4, "Finder 1.0", 10);

  // Copy of the header, next-map handle and file reference stay zero.
  put_be16(fork, map_offset + map_attributes, 0);
  put_be16(fork, map_offset + 24, type_list);
  put_be16(fork, map_offset + 26, name_list);
  const std::size_t types = map_offset + type_list;
  put_be16(fork, types, 0);  // number of types - 1
  put_code(fork, types + 2, "STR ");
  put_be16(fork, types + 6, 0);  // resources of this type - 1
  put_be16(fork, types + 8, reference_list);
  const std::size_t reference = types + reference_list;
  put_be16(fork, reference, 0);  // resource ID
  put_be16(fork, reference + 2, no_name);
  fork[reference + 4] = attr_preload;
  // 3-byte offset into the resource data (0) and handle stay zero.
  return fork;
}

}  // namespace

constexpr Sector desktop_fork_image = build_desktop_fork_image();
static_assert(desktop_fork_image[map_offset + type_list + 2] == 'S');

void write_desktop_fork(VolumeInfo* infop) {
  HFSMINT_ASSERT(infop->nsecs_left >= 1);
  infop->output->write_sector(desktop_fork_image);
  infop->nsecs_left -= 1;
}

}  // namespace hfsmint
