#include "pkg/validation/gen/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel::validation::gen {

namespace {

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
  if (u < 1000000000ULL) {
    // Below one second: the largest unit of ns, µs and ms that fits, with a fraction.
    const char* unit = "ms";
    int prec = 6;
    if (u < 1000ULL) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xC2\xB5s";
      prec = 3;
    }
    const std::string frac = Fraction(&u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    const std::string frac = Fraction(&u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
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
  for (; prec <= 17; ++prec) {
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
  if (exp < -4 || exp >= 21) {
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
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string s(buf);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace ostrel::validation::gen
