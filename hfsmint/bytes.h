// Sectors and the big-endian field helpers that every on-disk structure is built with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hfsmint {

inline constexpr std::size_t SECSIZE = 512;

using Sector = std::array<std::uint8_t, SECSIZE>;

// Multi-byte integers of HFS are stored most significant byte first; a 16-bit
// field takes the low 16 bits of its value.
constexpr void put_be16(Sector& s, std::size_t offset, std::uint32_t value) {
  s[offset] = static_cast<std::uint8_t>(value >> 8);
  s[offset + 1] = static_cast<std::uint8_t>(value);
}

constexpr void put_be32(Sector& s, std::size_t offset, std::uint32_t value) {
  put_be16(s, offset, value >> 16);
  put_be16(s, offset + 2, value);
}

// Four-character codes ("FNDR", "STR ") are stored as their characters, no terminator.
constexpr void put_code(Sector& s, std::size_t offset, const char (&code)[5]) {
  for (std::size_t i = 0; i < 4; ++i) s[offset + i] = static_cast<std::uint8_t>(code[i]);
}

// A Pascal string: the length byte, then that many bytes, no terminator.
constexpr void put_pstring(Sector& s, std::size_t offset, const char* text, std::size_t length) {
  s[offset] = static_cast<std::uint8_t>(length);
  for (std::size_t i = 0; i < length; ++i) s[offset + 1 + i] = static_cast<std::uint8_t>(text[i]);
}

inline void zero_buffer(void* buffer, std::size_t length) { std::memset(buffer, 0, length); }

inline std::uint32_t get_be16(const Sector& s, std::size_t offset) {
  return static_cast<std::uint32_t>(s[offset] << 8 | s[offset + 1]);
}

inline std::uint32_t get_be32(const Sector& s, std::size_t offset) {
  return get_be16(s, offset) << 16 | get_be16(s, offset + 2);
}

}  // namespace hfsmint
