// Helpers shared by the unit tests: hex byte strings and a volume of a given size.
#pragma once

#include "bytes.h"
#include "regions.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace hfsmint::test {

// "42 44 A4" -> {0x42, 0x44, 0xA4}
inline std::vector<std::uint8_t> hex(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::uint8_t> bytes;
  unsigned value;
  while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

inline std::vector<std::uint8_t> slice(const Sector& s, std::size_t offset, std::size_t length) {
  return {s.begin() + static_cast<std::ptrdiff_t>(offset), s.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

inline bool all_zero(const Sector& s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (s[i] != 0) return false;
  return true;
}

// The record as write_mdb leaves it for an image of n sectors.
struct TestVolume {
  VolumeInfo info{};
  Geometry geometry{};

  TestVolume(std::int32_t n, const char* name, std::uint32_t create_time = 2762862307u) {
    info.create_time = create_time;
    info.volname = name;
    geometry = compute_geometry(n - 2);
    store_geometry(info, geometry);
    info.nsecs_left = n - 3;
  }
};

}  // namespace hfsmint::test
