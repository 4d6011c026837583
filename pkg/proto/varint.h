// Base-128 varints and length-delimited fields of the wire format, for the
// hand-written encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// A tag is the field number above kWireTypeBits bits of wire type.
inline constexpr int kWireTypeBits = 3;
inline constexpr uint64_t kWireLengthDelimited = 2;

// The tag of the length-delimited field `field`.
constexpr uint64_t LengthDelimitedTag(uint64_t field) {
  return (field << kWireTypeBits) | kWireLengthDelimited;
}

// Appends the string or bytes field `field` holding `value`; nothing when
// `value` is empty, which proto3 does not write.
inline void AppendStringField(std::string* out, uint64_t field, std::string_view value) {
  if (value.empty()) return;
  AppendVarint(*out, LengthDelimitedTag(field));
  AppendVarint(*out, value.size());
  out->append(value.data(), value.size());
}

// The number of bytes AppendStringField writes.
inline std::size_t StringFieldSize(uint64_t field, std::string_view value) {
  if (value.empty()) return 0;
  return VarintSize(LengthDelimitedTag(field)) + VarintSize(value.size()) + value.size();
}

}  // namespace ostrel::proto
