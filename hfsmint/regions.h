// The region writers, in the order in which the driver calls them and their
// regions lie in the image. Each asserts room for what it writes, writes it
// through infop->output and subtracts it from infop->nsecs_left. Next to each
// writer is the pure builder of its structure, which the writer and the tests share.
#pragma once

#include "bytes.h"
#include "volume.h"

namespace hfsmint {

// Sectors 0 and 1: the boot blocks, zero.
void write_boot_blocks(VolumeInfo* infop);

// Sector 2: the master directory block. Computes the geometry first and
// stores it in the record. The block stays in bufu for write_tail.
extern Sector bufu;
void store_geometry(VolumeInfo& info, const Geometry& geometry);
void fill_mdb(Sector& block, const VolumeInfo& info, std::uint16_t nalblocks);
void write_mdb(VolumeInfo* infop);

// The volume bitmap: the first sector marks the blocks of the three files.
Sector build_bitmap_sector(std::int32_t nalblocks_used);
void write_bitmap(VolumeInfo* infop);

// Node 0 of either B-tree file, and the extents overflow file.
inline constexpr int extents_tree_kind = 0;
inline constexpr int catalog_tree_kind = 1;
Sector build_tree_header(int kind, std::int32_t nnodes);
void write_tree_header(VolumeInfo* infop, int kind);
void write_extents_file(VolumeInfo* infop);

// The catalog file: header node, root leaf node, free nodes.
void set_keylen(std::uint8_t* key);
Sector build_root_leaf_node(const VolumeInfo& info);
void write_catalog_file(VolumeInfo* infop);

// The first sector of the Desktop file's resource fork: a fixed resource file.
extern const Sector desktop_fork_image;
void write_desktop_fork(VolumeInfo* infop);

// Free space, the alternate master directory block and the last sector.
void write_tail(VolumeInfo* infop);

}  // namespace hfsmint
