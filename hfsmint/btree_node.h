// The layout that every node of both B-tree files shares: one sector, a node
// descriptor at its start, the records after it, and a table of the records'
// offsets at its end, record 0's in the node's last two bytes.
#pragma once

#include "bytes.h"

#include <cstddef>
#include <cstdint>

namespace hfsmint {

inline constexpr std::uint32_t node_size = SECSIZE;

// The node descriptor, in HFS names; the first record follows it.
enum NodeDescriptor : std::size_t {
  ndFLink = 0,
  ndBLink = 4,
  ndType = 8,
  ndNHeight = 9,
  ndNRecs = 10,
  ndResv2 = 12,
  node_first_record = 14,
};

inline constexpr std::uint8_t header_node_type = 1;
inline constexpr std::uint8_t leaf_node_type = 0xFF;

// Where the offset of record n is stored, counted from the end of the node;
// the slot after the last record's holds the offset of the free space.
constexpr std::size_t offset_slot(std::size_t record) { return node_size - 2 * (record + 1); }

}  // namespace hfsmint
