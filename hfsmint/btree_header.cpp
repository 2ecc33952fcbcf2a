// Node 0 of a B-tree file, and the extents overflow file, which holds nothing
// but its header node.
#include "btree_node.h"
#include "check.h"
#include "regions.h"

namespace hfsmint {

namespace {

constexpr std::uint32_t nheader_records = 3;
// Longest keys: an extent key, and a catalog key with a 31-byte name.
constexpr std::uint32_t extents_max_keylen = 7;
constexpr std::uint32_t catalog_max_keylen = 37;
// The catalog's root is its one leaf node, node 1.
constexpr std::uint32_t catalog_root_node = 1;
constexpr std::uint32_t catalog_nrecords = 3;
// Node map bits: node 0 (the header) alone, or nodes 0 and 1.
constexpr std::uint8_t extents_nodes_in_use = 0x80;
constexpr std::uint8_t catalog_nodes_in_use = 0xC0;

// After the node descriptor: the header record, the reserved record, the
// node map, then the free space before the offset table.
enum HeaderOffset : std::size_t {
  header_record = node_first_record,
  bthDepth = 14,
  bthRoot = 16,
  bthNRecs = 20,
  bthFNode = 24,
  bthLNode = 28,
  bthNodeSize = 32,
  bthKeyLen = 34,
  bthNNodes = 36,
  bthFree = 40,
  bthResv = 44,
  reserved_record = 120,
  node_map_record = 248,
  free_space = 504,
};

void put_offset_table(Sector& node) {
  put_be16(node, offset_slot(0), header_record);
  put_be16(node, offset_slot(1), reserved_record);
  put_be16(node, offset_slot(2), node_map_record);
  put_be16(node, offset_slot(3), free_space);
}

}  // namespace

// The links, ndNHeight, ndResv2 and the reserved areas stay zero.
Sector build_tree_header(int kind, std::int32_t nnodes) {
  Sector bt{};
  const bool catalog = kind == catalog_tree_kind;
  if (!catalog && kind != extents_tree_kind) HFSMINT_ASSERT(0);
  const std::uint32_t nnodes_used = catalog ? 2 : 1;

  bt[ndType] = header_node_type;
  put_be16(bt, ndNRecs, nheader_records);
  if (catalog) {
    put_be16(bt, bthDepth, 1);
    put_be32(bt, bthRoot, catalog_root_node);
    put_be32(bt, bthNRecs, catalog_nrecords);
    put_be32(bt, bthFNode, catalog_root_node);
    put_be32(bt, bthLNode, catalog_root_node);
  }
  put_be16(bt, bthNodeSize, node_size);
  put_be16(bt, bthKeyLen, catalog ? catalog_max_keylen : extents_max_keylen);
  put_be32(bt, bthNNodes, static_cast<std::uint32_t>(nnodes));
  put_be32(bt, bthFree, static_cast<std::uint32_t>(nnodes) - nnodes_used);
  bt[node_map_record] = catalog ? catalog_nodes_in_use : extents_nodes_in_use;
  put_offset_table(bt);
  return bt;
}

void write_tree_header(VolumeInfo* infop, int kind) {
  HFSMINT_ASSERT(infop->nsecs_left >= 1);
  infop->output->write_sector(build_tree_header(kind, infop->nalblocks_in_tree * infop->nsecs_in_alblock));
}

void write_extents_file(VolumeInfo* infop) {
  HFSMINT_ASSERT(infop->nsecs_left >= infop->nalblocks_in_tree * infop->nsecs_in_alblock);
  const std::int32_t nsecs = infop->nalblocks_in_tree * infop->nsecs_in_alblock;
  write_tree_header(infop, extents_tree_kind);
  // The rest of block 0, then blocks 1 to T - 1: free nodes.
  infop->output->write_zero_sectors(infop->nsecs_in_alblock - 1);
  infop->output->write_zero_sectors(std::int64_t{infop->nalblocks_in_tree - 1} * infop->nsecs_in_alblock);
  infop->nsecs_left -= nsecs;
}

}  // namespace hfsmint
