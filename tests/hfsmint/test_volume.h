// The volume info record as the master directory block's writer leaves it,
// for the tests and the fuzzer that call the writers and builders after it.
// Free of GoogleTest, so that the fuzzer can use it too.
#pragma once

#include "regions.h"
#include "volume.h"

#include <cstdint>

namespace hfsmint::test {

inline constexpr std::uint32_t test_create_time = 2762862307u;

// The record as write_mdb leaves it: the geometry stored, nsecs_left the
// sectors after the master directory block, no output chosen yet.
inline VolumeInfo record_after_mdb(const Geometry& geometry, std::int32_t nsecs_left, const char* name = "Test",
                                   std::uint32_t create_time = test_create_time) {
  VolumeInfo info{};
  info.create_time = create_time;
  info.volname = name;
  info.nsecs_left = nsecs_left;
  store_geometry(info, geometry);
  return info;
}

// An image of n sectors: its geometry, and the record as write_mdb leaves it.
struct TestVolume {
  Geometry geometry;
  VolumeInfo info;

  TestVolume(std::int32_t n, const char* name, std::uint32_t create_time = test_create_time)
      : geometry(compute_geometry(n - 2)), info(record_after_mdb(geometry, n - 3, name, create_time)) {}
};

}  // namespace hfsmint::test
