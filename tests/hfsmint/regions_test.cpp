// Byte-level tests of every structure the image holds.
#include "test_support.h"

#include <cstring>
#include <string>

namespace hfsmint {
namespace {

using test::all_zero;
using test::hex;
using test::slice;
using test::TestVolume;

// The record must already hold the geometry, which TestVolume's constructor stores; the block
// count goes in separately. The sector starts zeroed, so the zero checks below see what fill_mdb
// itself put there.
Sector mdb_of(const TestVolume& v) {
  Sector block{};
  fill_mdb(block, v.info, v.geometry.nalblocks);
  return block;
}

TEST(MasterDirectoryBlock, WorkedExampleFor100SectorsNamedTest) {
  const Sector block = mdb_of(TestVolume(100, "Test"));
  const std::string expected =
      "42 44 A4 AD EE E3 A4 AD EE E3 01 00 00 01 00 03"
      " 00 18 00 5E 00 00 02 00 00 00 08 00 00 04 00 00"
      " 00 11 00 39 04 54 65 73 74 00 00 00 00 00 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 18 00 00 00"
      " 18 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 00 00 00 00 18 00 00 00 00 0C 00 00 00 00 00 00"
      " 00 00 00 00 18 00 00 0C 00 0C 00 00 00 00 00 00 00 00";
  EXPECT_EQ(slice(block, 0, 162), hex(expected));
  EXPECT_TRUE(all_zero(block, 162, SECSIZE));
}

TEST(MasterDirectoryBlock, SizeDependentFields) {
  struct Row {
    std::int32_t n;
    std::uint32_t alloc_ptr, nalblocks, alblock_size, clump_size, first_block, free_blocks, tree_size, tree;
  };
  // Each row follows from S, T and M of the geometry. For 65539, S = 2, T = 32763 / 128 = 255 and
  // M = 8, so the allocation pointer is 2T = 510, the clump four blocks of 1024, the first block 3
  // + M = 11 and a tree 255 * 1024 = 261120 bytes. 100 takes the floor of 12 blocks a tree, 524288
  // the maximum of 511.
  const Row rows[] = {
      {100, 24, 94, 512, 2048, 4, 57, 6144, 12},
      {65539, 510, 32763, 1024, 4096, 11, 31997, 261120, 255},
      {200000, 780, 49995, 2048, 8192, 16, 48824, 798720, 390},
      {524288, 1022, 65533, 4096, 16384, 19, 63999, 2093056, 511},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    const Sector b = mdb_of(TestVolume(r.n, "Size"));
    EXPECT_EQ(get_be16(b, 16), r.alloc_ptr);       // drAllocPtr
    EXPECT_EQ(get_be16(b, 18), r.nalblocks);       // drNmAlBlks
    EXPECT_EQ(get_be32(b, 20), r.alblock_size);    // drAlBlkSiz
    EXPECT_EQ(get_be32(b, 24), r.clump_size);      // drClpSiz
    EXPECT_EQ(get_be16(b, 28), r.first_block);     // drAlBlSt
    EXPECT_EQ(get_be16(b, 34), r.free_blocks);     // drFreeBks
    for (std::size_t offset : {74, 78, 130, 146})  // drXTClpSiz drCTClpSiz drXTFlSize drCTFlSize
      EXPECT_EQ(get_be32(b, offset), r.tree_size) << offset;
    // The extents file starts at block 0 and the catalog right behind it at block T. Each is one
    // extent of T blocks, so the second and third extents of both records stay zero.
    EXPECT_EQ(get_be16(b, 134), 0u);  // drXTExtRec: 0, T
    EXPECT_EQ(get_be16(b, 136), r.tree);
    EXPECT_EQ(get_be16(b, 150), r.tree);  // drCTExtRec: T, T
    EXPECT_EQ(get_be16(b, 152), r.tree);
    EXPECT_TRUE(all_zero(b, 138, 146));
    EXPECT_TRUE(all_zero(b, 154, SECSIZE));
  }
}

TEST(MasterDirectoryBlock, VolumeNameFillsItsFieldExactly) {
  const char* name27 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!";
  const Sector full = mdb_of(TestVolume(100, name27));
  // The field is a length byte and 27 characters, 28 bytes from 36 to 63. A name of 27 must leave
  // no gap and must not spill into offset 64.
  EXPECT_EQ(full[36], 27);
  EXPECT_EQ(std::string(full.begin() + 37, full.begin() + 64), name27);
  EXPECT_EQ(get_be32(full, 64), 0u);  // drVolBkUp follows directly

  const Sector empty = mdb_of(TestVolume(100, ""));
  EXPECT_TRUE(all_zero(empty, 36, 64));
}

TEST(VolumeBitmap, MarksTheBlocksOfTheThreeFiles) {
  struct Row {
    std::int32_t used;
    const char* first_bytes;
  };
  // Bits are filled from the most significant end: 37 = 4 * 8 + 5 gives four full bytes and
  // 11111000. 40 ends on a byte boundary, where the next byte must stay 00, and 94 = 11 * 8 + 6
  // ends in 11111100.
  const Row rows[] = {
      {37, "FF FF FF FF F8"},
      {40, "FF FF FF FF FF 00"},
      {94, "FF FF FF FF FF FF FF FF FF FF FF FC"},
  };
  for (const Row& r : rows) {
    const Sector map = build_bitmap_sector(r.used);
    const auto expected = hex(r.first_bytes);
    EXPECT_EQ(slice(map, 0, expected.size()), expected) << r.used;
    EXPECT_TRUE(all_zero(map, expected.size(), SECSIZE)) << r.used;
  }
  const Sector largest = build_bitmap_sector(1534);  // T = 511
  EXPECT_EQ(slice(largest, 0, 191), std::vector<std::uint8_t>(191, 0xFF));
  EXPECT_EQ(largest[191], 0xFC);
  EXPECT_TRUE(all_zero(largest, 192, SECSIZE));
}

// Node 0 of both trees: the smallest volume, node counts above 65535, and a
// tree of more than 2048 nodes, which its one map record cannot cover.
TEST(TreeHeaderNode, FieldsOfBothKinds) {
  struct Row {
    int kind;
    std::int32_t nnodes;
    const char* first_bytes;  // node descriptor and header record up to bthFree
    std::uint8_t node_map;
  };
  // The free count ending each string is the node count less the nodes in use: 1 for the extents
  // tree, a bare header, and 2 for the catalog with its root leaf. So 12 nodes leave 0x0B or 0x0A,
  // and 510 * 199 = 0x18C72 needs more than 16 bits. The map byte has one bit set for each used
  // node, 0x80 or 0xC0.
  const Row rows[] = {
      {extents_tree_kind, 12,
       "00 00 00 00 00 00 00 00 01 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00"
       " 00 00 00 00 00 00 00 00 02 00 00 07 00 00 00 0C 00 00 00 0B",
       0x80},
      {catalog_tree_kind, 12,
       "00 00 00 00 00 00 00 00 01 00 00 03 00 00 00 01 00 00 00 01 00 00 00 03"
       " 00 00 00 01 00 00 00 01 02 00 00 25 00 00 00 0C 00 00 00 0A",
       0xC0},
      {extents_tree_kind, 510 * 199,
       "00 00 00 00 00 00 00 00 01 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00"
       " 00 00 00 00 00 00 00 00 02 00 00 07 00 01 8C 72 00 01 8C 71",
       0x80},
      {catalog_tree_kind, 510 * 199,
       "00 00 00 00 00 00 00 00 01 00 00 03 00 00 00 01 00 00 00 01 00 00 00 03"
       " 00 00 00 01 00 00 00 01 02 00 00 25 00 01 8C 72 00 01 8C 70",
       0xC0},
      {catalog_tree_kind, 410 * 5,
       "00 00 00 00 00 00 00 00 01 00 00 03 00 00 00 01 00 00 00 01 00 00 00 03"
       " 00 00 00 01 00 00 00 01 02 00 00 25 00 00 08 02 00 00 08 00",
       0xC0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "kind " << r.kind << ", " << r.nnodes << " nodes");
    const Sector bt = build_tree_header(r.kind, r.nnodes);
    EXPECT_EQ(slice(bt, 0, 44), hex(r.first_bytes));
    EXPECT_TRUE(all_zero(bt, 44, 248));
    EXPECT_EQ(bt[248], r.node_map);
    EXPECT_TRUE(all_zero(bt, 249, 504));
    // Record offsets stand at the end of the node in reverse order: record 0 at 14, record 1 at
    // 120, the map at 248, and free space from 504, where this table itself begins.
    EXPECT_EQ(slice(bt, 504, 8), hex("01 F8 00 F8 00 78 00 0E"));
  }
}

// The key length counts the bytes after it, the name's length plus 6, made
// odd so that a key with its length byte takes an even number of bytes.
TEST(CatalogKey, LengthOfNamesFromEmptyToTheLongestKey) {
  const std::uint8_t lengths[][2] = {
      {0, 7}, {1, 7}, {2, 9}, {7, 13}, {8, 15}, {26, 33}, {27, 33}, {31, 37},
  };
  for (const auto& [name_length, keylen] : lengths) {
    std::uint8_t key[40] = {};
    // set_keylen gets nothing but the key, so the name's length has to be at offset 6 before the
    // call. For 8 the sum is 14, made 15; for 7 it is 13, already odd. The longest key takes 37 +
    // 1 bytes and fits the 40 here.
    key[6] = name_length;
    set_keylen(key);
    EXPECT_EQ(key[0], keylen) << int{name_length};
  }
}

// The root leaf node for names of the lengths that matter: empty, odd, even, longest.
TEST(RootLeafNode, RecordLayoutFollowsTheNameLength) {
  struct Row {
    const char* name;
    std::uint8_t keylen;
    std::uint32_t record1, record2, free_space;
  };
  // Every offset follows from the key length K: record 1 at 15 + K + 70, record 2 54 bytes on,
  // free space 116 after that. K = 13 gives 98, 152 and 268.
  const Row rows[] = {
      {"", 7, 92, 146, 262},
      {"Seven77", 13, 98, 152, 268},
      {"Eight888", 15, 100, 154, 270},
      {"Twenty-seven bytes long!!!!", 33, 118, 172, 288},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TestVolume v(100, r.name);
    const Sector node = build_root_leaf_node(v.info);
    const std::size_t length = std::strlen(r.name);
    EXPECT_EQ(slice(node, 0, 14), hex("00 00 00 00 00 00 00 00 FF 01 00 03 00 00"));
    // Record 0: key (1, volname), then the root folder's directory record.
    EXPECT_EQ(node[14], r.keylen);
    EXPECT_EQ(slice(node, 15, 5), hex("00 00 00 00 01"));
    EXPECT_EQ(node[20], length);
    EXPECT_EQ(std::string(node.begin() + 21, node.begin() + 21 + static_cast<long>(length)), r.name);
    // A name of even length leaves a pad byte before the record: "Eight888" fills bytes 21 to 28,
    // but K = 15 puts the record at 30.
    const std::size_t dir = 15 + r.keylen;
    EXPECT_EQ(slice(node, dir, 18), hex("01 00 00 00 00 01 00 00 00 02 A4 AD EE E3 A4 AD EE E3"));
    EXPECT_TRUE(all_zero(node, dir + 18, dir + 70));
    // Record 1: key (2, ""), then the thread back to (1, volname).
    EXPECT_EQ(dir + 70, r.record1);
    EXPECT_EQ(slice(node, r.record1, 8), hex("07 00 00 00 00 02 00 00"));
    const std::size_t thread = r.record1 + 8;
    EXPECT_EQ(slice(node, thread, 14), hex("03 00 00 00 00 00 00 00 00 00 00 00 00 01"));
    EXPECT_EQ(node[thread + 14], length);
    EXPECT_EQ(std::string(node.begin() + static_cast<long>(thread + 15),
                          node.begin() + static_cast<long>(thread + 15 + length)),
              r.name);
    // The thread keeps room for a 31-character name, 15 + 31 = 46 bytes, whatever the name's
    // length. So the name moves the later records through the key of record 0 alone.
    EXPECT_TRUE(all_zero(node, thread + 15 + length, thread + 46));
    // Record 2: key (2, "Desktop"), then the file record.
    EXPECT_EQ(thread + 46, r.record2);
    EXPECT_EQ(slice(node, r.record2, 14), hex("0D 00 00 00 00 02 07 44 65 73 6B 74 6F 70"));
    EXPECT_EQ(r.record2 + 14 + 102, r.free_space);
    EXPECT_TRUE(all_zero(node, r.free_space, 504));
    EXPECT_EQ(get_be16(node, 504), r.free_space);
    EXPECT_EQ(get_be16(node, 506), r.record2);
    EXPECT_EQ(get_be16(node, 508), r.record1);
    EXPECT_EQ(get_be16(node, 510), 14u);
  }
}

TEST(RootLeafNode, DesktopFileRecordOfTheSmallestVolume) {
  const Sector node = build_root_leaf_node(TestVolume(100, "Test").info);
  // 146 is record 2's offset for an empty name, with K = 7; K = 11 moves it by 4, and its own key
  // takes 14 bytes. The assertion below stops the test if the layout shifts, since the comparisons
  // would then read other fields.
  const std::size_t file = 146 + 4 + 14;  // "Test": K = 11, record 2 at 150
  ASSERT_EQ(get_be16(node, 506), 150u);
  const std::string expected =
      "02 00 00 00 46 4E 44 52 5A 4F 56 41 40 00 00 00"   // type, FNDR, ZOVA, invisible
      " 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00"  // filFlNum 16, empty data fork
      " 00 00 00 00 00 00 01 41 00 00 1A 00 A4 AD EE E3"  // filRLgLen 321, filRPyLen 6656
      " A4 AD EE E3 00 00 00 00";
  EXPECT_EQ(slice(node, file, 56), hex(expected));
  EXPECT_TRUE(all_zero(node, file + 56, file + 86));
  EXPECT_EQ(slice(node, file + 86, 4), hex("00 18 00 0D"));  // resource extent: block 24, 13 blocks
  EXPECT_TRUE(all_zero(node, file + 90, file + 102));
}

TEST(RootLeafNode, ResourceForkExtentFollowsTheGeometry) {
  const TestVolume v(524288, "Big");  // S 8, T 511, D 512
  const Sector node = build_root_leaf_node(v.info);
  const std::size_t file = get_be16(node, 506) + 14;
  EXPECT_EQ(get_be32(node, file + 40), 512u * 8 * 512);  // filRPyLen
  // The resource fork lies behind both trees, at block 2T = 1022, and takes D = T + 1 blocks.
  EXPECT_EQ(get_be16(node, file + 86), 1022u);
  EXPECT_EQ(get_be16(node, file + 88), 512u);
}

TEST(DesktopFork, IsOneStrResourceFinder10) {
  const Sector& fork = desktop_fork_image;
  // The header gives data at 256 for 15 bytes and the map at 271 for 50, so the fork ends at 321,
  // the logical length in the Desktop file's record.
  EXPECT_EQ(slice(fork, 0, 16), hex("00 00 01 00 00 00 01 0F 00 00 00 0F 00 00 00 32"));
  EXPECT_TRUE(all_zero(fork, 16, 256));
  EXPECT_EQ(slice(fork, 256, 15), hex("00 00 00 0B 0A 46 69 6E 64 65 72 20 31 2E 30"));
  EXPECT_TRUE(all_zero(fork, 271, 295));
  // The type list is at 28 in the map and the name list at 50, the map's end, so there are no
  // names. Counts are stored less one, so the zeros around "STR " mean one type and one resource.
  EXPECT_EQ(slice(fork, 295, 26), hex("00 1C 00 32 00 00 53 54 52 20 00 00 00 0A"
                                      " 00 00 FF FF 04 00 00 00 00 00 00 00"));
  EXPECT_TRUE(all_zero(fork, 321, SECSIZE));
}

}  // namespace
}  // namespace hfsmint
