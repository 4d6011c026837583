#include "pkg/log/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace ostrel::log {
namespace {

constexpr int32_t kMaxRune = 0x10FFFF;
constexpr int32_t kSurrogateFirst = 0xD800;
constexpr int32_t kSurrogateLast = 0xDFFF;
constexpr int32_t kDel = 0x7F;

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 with length 1 for a byte that does not start a valid sequence.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  int need;
  int32_t r;
  int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + static_cast<size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > kMaxRune || (r >= kSurrogateFirst && r <= kSurrogateLast)) return -1;
  *len = need + 1;
  return r;
}

bool InRanges(int32_t r, const int32_t (*ranges)[2], size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (r >= ranges[k][0] && r <= ranges[k][1]) return true;
  }
  return false;
}

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space. Outside ASCII this is an approximation: separators, format
// characters, private-use areas and non-characters count as unprintable.
bool IsPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < kDel;
  static const int32_t kUnprintable[][2] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
      {0xF0000, 0x10FFFF}};
  if (InRanges(r, kUnprintable, sizeof kUnprintable / sizeof kUnprintable[0])) return false;
  // The last two code points of every plane are non-characters.
  return (r & 0xFFFE) != 0xFFFE;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

// Quotes s: printable characters as they are, named escapes for the usual
// control characters, invalid bytes and control characters below 0x20 as
// \xNN; `del_as_hex` also writes DEL (0x7F) as \xNN, otherwise it is an
// unprintable character like any other (\u007f).
void Quote(std::string& out, std::string_view s, bool del_as_hex) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.data() + i, len);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || (del_as_hex && r == kDel)) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += len;
  }
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { Quote(out, s, /*del_as_hex=*/true); }

void AppendQuotedBytes(std::string& out, std::string_view s) {
  Quote(out, s, /*del_as_hex=*/false);
}

void AppendDouble(std::string& out, double v, NonFinite non_finite) {
  const bool capitalized = non_finite == NonFinite::kCapitalized;
  if (std::isnan(v)) {
    out += capitalized ? "NaN" : "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? (capitalized ? "+Inf" : "inf") : (capitalized ? "-Inf" : "-inf");
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  if (negative) out += '-';
  // Decimal exponents outside [kMinPlainExponent, kMaxPlainExponent] are
  // written in scientific form.
  constexpr int kMinPlainExponent = -4;
  constexpr int kMaxPlainExponent = 5;
  if (exp < kMinPlainExponent || exp > kMaxPlainExponent) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp >= 0) {
    const size_t intlen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intlen) {
      out += digits;
      out.append(intlen - digits.size(), '0');
    } else {
      out.append(digits, 0, intlen);
      out += '.';
      out.append(digits, intlen, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

}  // namespace ostrel::log
