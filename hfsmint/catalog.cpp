// The catalog file: its header node, its one leaf node holding the root
// folder, the root folder's thread and the Desktop file, and free nodes.
#include "btree_node.h"
#include "check.h"
#include "regions.h"

#include <cstring>

namespace hfsmint {

namespace {

constexpr std::uint8_t leaf_height = 1;
constexpr std::uint32_t leaf_nrecords = 3;

// Catalog node IDs.
constexpr std::uint32_t root_parent_cnid = 1;
constexpr std::uint32_t root_folder_cnid = 2;
constexpr std::uint32_t desktop_cnid = 16;

constexpr std::uint8_t directory_record = 1;
constexpr std::uint8_t file_record = 2;
constexpr std::uint8_t directory_thread_record = 3;
constexpr std::size_t directory_record_size = 70;
constexpr std::size_t thread_record_size = 46;
constexpr std::size_t file_record_size = 102;

constexpr std::uint32_t root_valence = 1;  // the Desktop file
constexpr std::uint16_t finder_invisible = 0x4000;
constexpr std::uint32_t desktop_fork_size = 321;  // the resource file's length

enum CatalogKey : std::size_t { ckrKeyLen = 0, ckrResrv1 = 1, ckrParID = 2, ckrCName = 6 };
enum DirectoryRecord : std::size_t {
  dirType = 0,
  dirFlags = 2,
  dirVal = 4,
  dirDirID = 6,
  dirCrDat = 10,
  dirMdDat = 14,
};
enum ThreadRecord : std::size_t { thdType = 0, thdParID = 10, thdCName = 14 };
enum FileRecord : std::size_t {
  filType = 0,
  fdType = 4,
  fdCreator = 8,
  fdFlags = 12,
  filFlNum = 20,
  filRLgLen = 36,
  filRPyLen = 40,
  filCrDat = 44,
  filMdDat = 48,
  filRExtRec = 86,
};

// Builds the key at offset and returns the offset of the record's data.
std::size_t put_key(Sector& node, std::size_t offset, std::uint32_t parent, const char* name) {
  node[offset + ckrResrv1] = 0;
  put_be32(node, offset + ckrParID, parent);
  put_pstring(node, offset + ckrCName, name, std::strlen(name));
  set_keylen(&node[offset]);
  return offset + 1 + node[offset + ckrKeyLen];
}

// Record 0: the root folder, keyed by its parent and the volume name.
void put_directory_record(Sector& node, std::size_t at, const VolumeInfo& info) {
  node[at + dirType] = directory_record;
  put_be16(node, at + dirFlags, 0);
  put_be16(node, at + dirVal, root_valence);
  put_be32(node, at + dirDirID, root_folder_cnid);
  put_be32(node, at + dirCrDat, info.create_time);
  put_be32(node, at + dirMdDat, info.create_time);
}

// Record 1: the root folder's thread, back to its parent and name.
void put_thread_record(Sector& node, std::size_t at, const VolumeInfo& info) {
  node[at + thdType] = directory_thread_record;
  put_be32(node, at + thdParID, root_parent_cnid);
  put_pstring(node, at + thdCName, info.volname, std::strlen(info.volname));
}

// Record 2: the invisible Desktop file, an empty data fork and a resource
// fork of one extent right after the catalog file.
void put_file_record(Sector& node, std::size_t at, const VolumeInfo& info) {
  const std::uint32_t tree = static_cast<std::uint32_t>(info.nalblocks_in_tree);
  const std::uint32_t desktop = static_cast<std::uint32_t>(info.nalblocks_in_desktop);
  node[at + filType] = file_record;
  put_code(node, at + fdType, "FNDR");
  put_code(node, at + fdCreator, "ZOVA");
  put_be16(node, at + fdFlags, finder_invisible);
  put_be32(node, at + filFlNum, desktop_cnid);
  put_be32(node, at + filRLgLen, desktop_fork_size);
  put_be32(node, at + filRPyLen, desktop * static_cast<std::uint32_t>(info.nsecs_in_alblock) * SECSIZE);
  put_be32(node, at + filCrDat, info.create_time);
  put_be32(node, at + filMdDat, info.create_time);
  put_be16(node, at + filRExtRec, 2 * tree);
  put_be16(node, at + filRExtRec + 2, desktop);
}

}  // namespace

// The key length counts the bytes after the length byte; an odd length keeps
// every key, with its length byte, an even number of bytes long.
void set_keylen(std::uint8_t* key) { key[ckrKeyLen] = static_cast<std::uint8_t>((key[ckrCName] + 6) | 1); }

Sector build_root_leaf_node(const VolumeInfo& info) {
  Sector node{};
  put_be32(node, ndFLink, 0);
  put_be32(node, ndBLink, 0);
  node[ndType] = leaf_node_type;
  node[ndNHeight] = leaf_height;
  put_be16(node, ndNRecs, leaf_nrecords);

  std::size_t data = put_key(node, node_first_record, root_parent_cnid, info.volname);
  put_directory_record(node, data, info);
  put_be16(node, offset_slot(0), node_first_record);

  std::size_t key = data + directory_record_size;
  data = put_key(node, key, root_folder_cnid, "");
  put_thread_record(node, data, info);
  put_be16(node, offset_slot(1), key);

  key = data + thread_record_size;
  data = put_key(node, key, root_folder_cnid, "Desktop");
  put_file_record(node, data, info);
  put_be16(node, offset_slot(2), key);
  put_be16(node, offset_slot(3), data + file_record_size);
  return node;
}

void write_catalog_file(VolumeInfo* infop) {
  HFSMINT_ASSERT(infop->nsecs_left >= infop->nalblocks_in_tree * infop->nsecs_in_alblock);
  const std::int32_t nsecs = infop->nalblocks_in_tree * infop->nsecs_in_alblock;
  write_tree_header(infop, catalog_tree_kind);
  infop->output->write_sector(build_root_leaf_node(*infop));
  // Free nodes: what the two nodes leave of the first block (or of the
  // first two blocks, at one sector a block), then whole blocks.
  const std::int32_t s = infop->nsecs_in_alblock;
  const std::int32_t t = infop->nalblocks_in_tree;
  if (s >= 2) {
    infop->output->write_zero_sectors(s - 2);
    infop->output->write_zero_sectors(std::int64_t{t - 1} * s);
  } else {
    infop->output->write_zero_sectors(std::int64_t{t - 2} * s);
  }
  infop->nsecs_left -= nsecs;
}

}  // namespace hfsmint
