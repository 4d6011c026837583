#include "pkg/validation/gen/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ostrel::validation::gen {

namespace {

constexpr uint64_t kNanosPerMicro = 1000;
constexpr uint64_t kNanosPerMilli = 1000 * kNanosPerMicro;
constexpr uint64_t kNanosPerSecond = 1000 * kNanosPerMilli;
// Decimal digits of a nanosecond count below each unit.
constexpr int kMicroDigits = 3;
constexpr int kMilliDigits = 6;
constexpr int kSecondDigits = 9;
constexpr uint64_t kSixty = 60;  // seconds per minute, minutes per hour

// Significant decimal digits that always read back as the same double.
constexpr int kMaxDoubleDigits = 17;
// Decimal exponents printed without an exponent part: [kMinPlainExponent,
// kMaxPlainExponent).
constexpr int kMinPlainExponent = -4;
constexpr int kMaxPlainExponent = 21;

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Upper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Digits of v / 10^prec after the decimal point, trailing zeros dropped; empty when the
// fraction is zero. v is left holding the integer part.
std::string Fraction(uint64_t* v, int prec) {
  std::string digits;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(*v % 10);
    printed = printed || digit != 0;
    if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    *v /= 10;
  }
  return printed ? "." + digits : std::string();
}

}  // namespace

std::string FieldText(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' && i + 1 < name.size() && IsLower(name[i + 1])) continue;
    const bool after_break = i == 0 || name[i - 1] == '_' || IsDigit(name[i - 1]);
    out += after_break ? Upper(c) : c;
  }
  return out;
}

std::string FormatDurationNanos(int64_t nanos) {
  if (nanos == 0) return "0s";
  const bool negative = nanos < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  std::string out;
  if (u < kNanosPerSecond) {
    // Below one second: the largest unit of ns, µs and ms that fits, with a fraction.
    const char* unit = "ms";
    int prec = kMilliDigits;
    if (u < kNanosPerMicro) {
      unit = "ns";
      prec = 0;
    } else if (u < kNanosPerMilli) {
      unit = "\xC2\xB5s";
      prec = kMicroDigits;
    }
    const std::string frac = Fraction(&u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    const std::string frac = Fraction(&u, kSecondDigits);
    out = std::to_string(u % kSixty) + frac + "s";
    u /= kSixty;
    if (u > 0) {
      out = std::to_string(u % kSixty) + "m" + out;
      u /= kSixty;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest digit string that reads back as the same double.
  char buf[64];
  int prec = 1;
  for (; prec <= kMaxDoubleDigits; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  // buf is "[-]d.ddde[+-]xx": split into digits and exponent.
  std::string s(buf);
  const std::size_t epos = s.find('e');
  const int exp = std::atoi(s.c_str() + epos + 1);
  std::string mantissa = s.substr(0, epos);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (exp < kMinPlainExponent || exp >= kMaxPlainExponent) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0');
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return negative ? "-" + out : out;
}

std::string DoubleLiteral(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", kMaxDoubleDigits, v);
  std::string s(buf);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace ostrel::validation::gen
