// The wire format's building blocks: tags and wire types, varints and
// fixed-width values, written and read with one set of bounds checks. The
// binding's encoder, decoder and plans and the hand-written response framing
// of the cache and the server do their wire arithmetic with these alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::proto {

// Wire types: the low kWireTypeBits bits of a tag; the field number is above.
inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;  // length-delimited
inline constexpr int kWireStartGroup = 3;
inline constexpr int kWireEndGroup = 4;
inline constexpr int kWireFixed32 = 5;
// Wire types 6 and 7 are not defined.
inline constexpr int kFirstIllegalWireType = 6;

inline constexpr int kWireTypeBits = 3;
inline constexpr uint64_t kWireTypeMask = (uint64_t{1} << kWireTypeBits) - 1;
// The largest field number a tag may carry.
inline constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;
// A varint has at most ten bytes; the tenth may only carry the top bit.
inline constexpr int kMaxVarintBytes = 10;

constexpr uint64_t MakeTag(uint64_t field, int wire_type) {
  return (field << kWireTypeBits) | static_cast<uint64_t>(wire_type);
}
constexpr uint64_t TagField(uint64_t tag) { return tag >> kWireTypeBits; }
constexpr int TagWireType(uint64_t tag) { return static_cast<int>(tag & kWireTypeMask); }

// The tag of the length-delimited field `field`.
constexpr uint64_t LengthDelimitedTag(uint64_t field) { return MakeTag(field, kWireBytes); }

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

// Appends the low `n` (4 or 8) bytes of v, least significant first.
inline void AppendFixed(std::string& out, uint64_t v, int n) {
  char b[8];
  for (int i = 0; i < n; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, static_cast<std::size_t>(n));
}

inline void AppendTag(std::string& out, uint64_t field, int wire_type) {
  AppendVarint(out, MakeTag(field, wire_type));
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

enum class ReadStatus {
  kOk,
  kTruncated,  // the input ends inside the value
  kOverflow,   // more than 64 bits (a tenth byte above 1, or an eleventh)
};

// Reads a varint from [*p, end) and advances *p past it. On failure *p is
// left somewhere inside the value.
inline ReadStatus ReadVarint(const uint8_t** p, const uint8_t* end, uint64_t* v) {
  constexpr int kLastShift = 7 * (kMaxVarintBytes - 1);
  uint64_t result = 0;
  for (int shift = 0; shift <= kLastShift; shift += 7) {
    if (*p >= end) return ReadStatus::kTruncated;
    const uint8_t b = *(*p)++;
    if (shift == kLastShift && b > 1) return ReadStatus::kOverflow;
    result |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      *v = result;
      return ReadStatus::kOk;
    }
  }
  return ReadStatus::kOverflow;
}

// Reads `n` (4 or 8) little-endian bytes; false when fewer remain.
inline bool ReadFixed(const uint8_t** p, const uint8_t* end, int n, uint64_t* v) {
  if (end - *p < n) return false;
  uint64_t result = 0;
  for (int i = 0; i < n; ++i) result |= static_cast<uint64_t>((*p)[i]) << (8 * i);
  *p += n;
  *v = result;
  return true;
}

// Reads a varint from bytes this process encoded itself, so known to be
// well formed: no bounds checks. Never use it on received bytes.
template <typename Byte>
inline uint64_t ReadOwnVarint(Byte*& q) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = static_cast<uint8_t>(*q++);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

}  // namespace ostrel::proto
