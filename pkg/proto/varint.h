// Base-128 varints of the wire format, for the hand-written encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::proto {

// Appends v as a varint.
inline void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The number of bytes AppendVarint writes for v.
inline std::size_t VarintSize(uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace ostrel::proto
