// The master directory block: the volume's header at sector 2, repeated at N - 2.
#include "check.h"
#include "regions.h"

#include <cstring>

namespace hfsmint {

Sector bufu;

namespace {

constexpr std::uint16_t hfs_signature = 0x4244;   // "BD"
constexpr std::uint16_t attr_unmounted = 0x0100;  // bit 8: unmounted cleanly
constexpr std::uint32_t first_free_cnid = 17;     // IDs up to 16 (the Desktop file) are taken
constexpr std::uint32_t clump_in_alblocks = 4;
constexpr std::uint32_t nfiles = 1;  // the Desktop file, in the root folder

// Offsets of the fields, in HFS names.
enum MdbOffset : std::size_t {
  drSigWord = 0,
  drCrDate = 2,
  drLsMod = 6,
  drAtrb = 10,
  drNmFls = 12,
  drVBMSt = 14,
  drAllocPtr = 16,
  drNmAlBlks = 18,
  drAlBlkSiz = 20,
  drClpSiz = 24,
  drAlBlSt = 28,
  drNxtCNID = 30,
  drFreeBks = 34,
  drVN = 36,
  drVolBkUp = 64,
  drVSeqNum = 68,
  drWrCnt = 70,
  drXTClpSiz = 74,
  drCTClpSiz = 78,
  drNmRtDirs = 82,
  drFilCnt = 84,
  drDirCnt = 88,
  drFndrInfo = 92,
  drVCSize = 124,
  drVBMCSize = 126,
  drCtlCSize = 128,
  drXTFlSize = 130,
  drXTExtRec = 134,
  drCTFlSize = 146,
  drCTExtRec = 150,
};

// The first extent of a three-extent record: start block, then block count.
void put_first_extent(Sector& block, std::size_t offset, std::uint32_t start, std::uint32_t count) {
  put_be16(block, offset, start);
  put_be16(block, offset + 2, count);
}

}  // namespace

void store_geometry(VolumeInfo& info, const Geometry& geometry) {
  info.nsecs_in_alblock = geometry.nsecs_in_alblock;
  info.nsecs_in_map = geometry.nsecs_in_map;
  info.nalblocks_in_tree = geometry.nalblocks_in_tree;
  info.nalblocks_in_desktop = geometry.nalblocks_in_desktop;
}

// Fields that stay zero (drVolBkUp, drVSeqNum, drWrCnt, drNmRtDirs, drDirCnt,
// drFndrInfo, the cache sizes, the second and third extents) are not touched.
void fill_mdb(Sector& block, const VolumeInfo& info, std::uint16_t nalblocks) {
  const std::uint32_t tree = static_cast<std::uint32_t>(info.nalblocks_in_tree);
  const std::uint32_t alblock_size = static_cast<std::uint32_t>(info.nsecs_in_alblock) * SECSIZE;
  const std::uint32_t tree_size = tree * alblock_size;

  put_be16(block, drSigWord, hfs_signature);
  put_be32(block, drCrDate, info.create_time);
  put_be32(block, drLsMod, info.create_time);
  put_be16(block, drAtrb, attr_unmounted);
  put_be16(block, drNmFls, nfiles);
  put_be16(block, drVBMSt, bitmap_first_sector);
  put_be16(block, drAllocPtr, 2 * tree);
  put_be16(block, drNmAlBlks, nalblocks);
  put_be32(block, drAlBlkSiz, alblock_size);
  put_be32(block, drClpSiz, clump_in_alblocks * alblock_size);
  put_be16(block, drAlBlSt, bitmap_first_sector + static_cast<std::uint32_t>(info.nsecs_in_map));
  put_be32(block, drNxtCNID, first_free_cnid);
  put_be16(block, drFreeBks, nalblocks - static_cast<std::uint32_t>(nalblocks_in_use(info)));
  put_pstring(block, drVN, info.volname, std::strlen(info.volname));
  put_be32(block, drXTClpSiz, tree_size);
  put_be32(block, drCTClpSiz, tree_size);
  put_be32(block, drFilCnt, nfiles);
  put_be32(block, drXTFlSize, tree_size);
  put_first_extent(block, drXTExtRec, 0, tree);
  put_be32(block, drCTFlSize, tree_size);
  put_first_extent(block, drCTExtRec, tree, tree);
}

void write_mdb(VolumeInfo* infop) {
  HFSMINT_ASSERT(infop->nsecs_left >= 1);
  zero_buffer(bufu.data(), bufu.size());
  const Geometry geometry = compute_geometry(infop->nsecs_left);
  store_geometry(*infop, geometry);
  fill_mdb(bufu, *infop, geometry.nalblocks);
  infop->output->write_sector(bufu);
  infop->nsecs_left -= 1;
}

}  // namespace hfsmint
