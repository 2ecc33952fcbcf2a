// Helpers shared by the unit tests: hex byte strings, slices of sectors, and
// (from test_volume.h) a volume of a given size.
#pragma once

#include "bytes.h"
#include "test_volume.h"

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

}  // namespace hfsmint::test
