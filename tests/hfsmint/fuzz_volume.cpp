// libFuzzer target: for any accepted sector count and any volume name, the
// geometry keeps the volume inside the image and the structures stay consistent.
#include "messages.h"
#include "regions.h"
#include "test_volume.h"
#include "volume.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace hfsmint;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_geometry(std::int32_t n) {
  const std::int32_t l = n - 2;
  const Geometry g = compute_geometry(l);
  const std::int32_t s = g.nsecs_in_alblock, m = g.nsecs_in_map, a = g.nalblocks, t = g.nalblocks_in_tree;
  require(s >= 1 && g.nalblocks_first_pass <= 65536);
  require(m >= 1 && m <= 16 && m * 4096 >= g.nalblocks_first_pass);
  // The allocation blocks end before the alternate master directory block,
  // and fewer than S sectors are left over.
  const std::int64_t end = 3 + m + std::int64_t{a} * s;
  require(end <= n - 2 && n - 2 - end < s);
  require(t >= 12 && t <= 511 && g.nalblocks_in_desktop == t + 1);
  require(3 * t + 1 <= a);
  require(std::int64_t{g.nalblocks_in_desktop} * s * 512 <= 0xFFFFFFFF);
}

void check_leaf_node(const std::string& name) {
  const VolumeInfo info = test::record_after_mdb(compute_geometry(98), 97, name.c_str());
  const Sector node = build_root_leaf_node(info);
  const std::uint32_t free_space = get_be16(node, 504);
  require(free_space == 255 + ((name.size() + 6) | 1));
  require(free_space <= 504);
  for (std::size_t i = free_space; i < 504; ++i) require(node[i] == 0);
  for (std::size_t slot : {506, 508, 510}) require(get_be16(node, slot) % 2 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t raw;
  std::memcpy(&raw, data, 4);
  check_geometry(min_nsecs + static_cast<std::int32_t>(raw % static_cast<std::uint32_t>(max_nsecs - min_nsecs + 1)));

  std::string name(reinterpret_cast<const char*>(data + 4), std::min<std::size_t>(size - 4, max_volname_length));
  name = name.substr(0, name.find('\0'));
  check_leaf_node(name);

  // Any argument text parses without fault; its decimal form reads back.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::int32_t value = parse_sector_count(text.c_str());
  require(parse_sector_count(std::to_string(value).c_str()) == value);
  parse_source_date_epoch(text.c_str());
  return 0;
}
