#include "pkg/test/main/options.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "pkg/log/format.h"

namespace ostrel::test::driver {
namespace {

// ParseDuration has no range error: its limit checks return this text too.
constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

// 2^63: one past the largest int64_t, the largest magnitude of a negative
// one.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

// Set in an ASCII letter, it makes the letter lower case.
constexpr char kLowerCaseBit = 0x20;

// The value of a character that is a digit in no base.
constexpr int kNotADigit = 99;

// A usage entry this long or shorter ("  -r" and the like) has its help on
// the same line, after a tab.
constexpr std::size_t kInlineHelpWidth = 4;

// Decides the type word and default format in the usage and, for kFlag, that Parse never takes the
// next argument as the value. The parser itself comes from the row's setter, so kind and setter
// must agree.
enum class Kind { kFlag, kUint, kInt, kDuration, kString };

struct Option {
  const char* name;
  Kind kind;
  const char* help;
  const char* default_text;  // as the usage shows it; "" for a flag's false
  // Sets the value from its text; gives "" or the error.
  std::function<std::string(Options*, const std::string&)> set;
};

const char* KindWord(Kind kind) {
  switch (kind) {
    case Kind::kFlag: return "";
    case Kind::kUint: return "uint";
    case Kind::kInt: return "int";
    case Kind::kDuration: return "duration";
    case Kind::kString: return "string";
  }
  return "";
}

// Captures a pointer to member rather than an object, so the one static table works for whichever
// Options Parse was given. A failed parse leaves the member as it was.
std::function<std::string(Options*, const std::string&)> SetUint(uint64_t Options::*field) {
  return [field](Options* o, const std::string& text) { return ParseUint64(text, &(o->*field)); };
}
std::function<std::string(Options*, const std::string&)> SetInt(int64_t Options::*field) {
  return [field](Options* o, const std::string& text) { return ParseInt64(text, &(o->*field)); };
}
// ParseBool only says yes or no, so a failure is turned into the error text that Parse expects
// from a setter.
std::function<std::string(Options*, const std::string&)> SetFlag(bool Options::*field) {
  return [field](Options* o, const std::string& text) {
    return ParseBool(text, &(o->*field)) ? std::string() : std::string(kParseError);
  };
}
// Accepts every text, the empty one included. An unknown mode such as -xds=foo therefore passes
// here and must be caught by whoever uses the value.
std::function<std::string(Options*, const std::string&)> SetText(std::string Options::*field) {
  return [field](Options* o, const std::string& text) {
    o->*field = text;
    return std::string();
  };
}

// The options in registration order.
const std::vector<Option>& Table() {
  // Built on the first call and constant from then on, so the row pointers taken by Find and Usage
  // stay valid.
  static const std::vector<Option> table = {
      {"debug", Kind::kFlag, "Use debug logging", "", SetFlag(&Options::debug)},
      {"port", Kind::kUint, "Management server port", "18000", SetUint(&Options::port)},
      {"gateway", Kind::kUint, "Management server port for HTTP gateway", "18001",
       SetUint(&Options::gateway)},
      {"upstream", Kind::kUint, "Upstream HTTP/1.1 port", "18080", SetUint(&Options::upstream)},
      {"base", Kind::kUint, "Listener port", "9000", SetUint(&Options::base)},
      {"als", Kind::kUint, "Accesslog server port", "18090", SetUint(&Options::als)},
      {"delay", Kind::kDuration, "Interval between request batch retries", "500ms",
       [](Options* o, const std::string& text) { return ParseDuration(text, &o->delay_nanos); }},
      {"r", Kind::kInt, "Number of requests between snapshot updates", "5",
       SetInt(&Options::requests)},
      {"u", Kind::kInt, "Number of snapshot updates", "3", SetInt(&Options::updates)},
      {"xds", Kind::kString, "Management server type (ads, xds, rest)", "ads",
       SetText(&Options::xds)},
      {"clusters", Kind::kInt, "Number of clusters", "4", SetInt(&Options::clusters)},
      {"http", Kind::kInt, "Number of HTTP listeners (and RDS configs)", "2",
       SetInt(&Options::http)},
      {"tcp", Kind::kInt, "Number of TCP pass-through listeners", "2", SetInt(&Options::tcp)},
      {"runtimes", Kind::kInt, "Number of RTDS layers", "1", SetInt(&Options::runtimes)},
      {"nodeID", Kind::kString, "Node ID", "test-id", SetText(&Options::node_id)},
      {"tls", Kind::kFlag, "Enable TLS on all listeners and use SDS for secret delivery", "",
       SetFlag(&Options::tls)},
  };
  return table;
}

// The match is exact and case-sensitive: "nodeid" does not find "nodeID". Null also comes back for
// "h" and "help", which Parse handles itself.
const Option* Find(const std::string& name) {
  for (const auto& option : Table()) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Letters count from 10 to 35 whatever the base; the caller must compare the result with its base.
// kNotADigit is above every base used here, so the same comparison rejects signs and blanks.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return kNotADigit;
}

}  // namespace

bool ParseBool(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) {
      *out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (text == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// The prefix picks the base: "0b" is 2, "0x" is 16, "0o" or a plain leading zero is 8, anything
// else 10. A sign is an error, so ParseInt64 strips it first.
std::string ParseUint64(const std::string& text, uint64_t* out) {
  std::string_view s = text;
  if (s.empty()) return kParseError;
  int base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. "0x" alone falls through to octal, where the
    // "x" is then refused as a digit.
    char prefix = s.size() >= 3 ? static_cast<char>(s[1] | kLowerCaseBit) : '\0';
    if (prefix == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (prefix == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (prefix == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "017" gives 15 and "09" fails. A lone "0" leaves nothing for the loop, and value stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return kParseError;
    // Tested before multiplying, since the product could wrap unnoticed. In base 10,
    // 1844674407370955161 may be followed by 5, which gives the largest uint64_t, but a 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (value > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return kRangeError;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = value;
  return "";
}

// Strips one sign and leaves the rest to ParseUint64, so base prefixes work after it: "-0x10"
// gives -16. A sign alone or a second sign is a parse error.
std::string ParseInt64(const std::string& text, int64_t* out) {
  if (text.empty()) return kParseError;
  bool negative = false;
  std::string rest = text;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.erase(0, 1);
  }
  uint64_t magnitude = 0;
  std::string err = ParseUint64(rest, &magnitude);
  if (!err.empty()) return err;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same number
  // without the sign is not. The negation below is done unsigned because that magnitude has no
  // positive int64_t.
  if (negative ? magnitude > kMagnitudeLimit : magnitude >= kMagnitudeLimit) return kRangeError;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return "";
}

// Adds up number-and-unit pairs as an unsigned count of nanoseconds and applies the sign last:
// "1h30m" is 3600000000000 + 1800000000000. Units may repeat and come in any order. On an error
// *nanos is left alone.
std::string ParseDuration(const std::string& text, int64_t* nanos) {
  static const std::pair<const char*, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ULL * 1000000000},
      {"h", 3600ULL * 1000000000},
  };
  const uint64_t limit = kMagnitudeLimit;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero needs no unit only when it is the whole text after the sign: "-0" passes, "00" fails for
  // want of a unit.
  if (s == "0") {
    *nanos = 0;
    return "";
  }
  if (s.empty()) return kParseError;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return kParseError;
    // The whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Keeps the multiplication below from wrapping; the second test then enforces the exact
      // limit.
      if (whole > limit / 10) return kParseError;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > limit) return kParseError;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction, as many digits as fit.
    uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Digits that no longer fit are still consumed, or they would be taken for the unit.
        // Neither fraction nor scale changes for them, so the two stay in step.
        if (overflow) continue;
        if (fraction > (limit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > limit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point is enough: ".5s" and "5.s" pass, ".s" does not.
    if (!pre && !post) return kParseError;
    // The unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    // The unit runs to the next digit or point, so a number at the end of the text has none.
    if (k == 0) return kParseError;
    std::string_view unit_name = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    for (const auto& [name, value] : kUnits) {
      if (unit_name == name) unit = value;
    }
    // No unit in the table is worth 0, so 0 means that the name was not found.
    if (unit == 0) return kParseError;
    if (whole > limit / unit) return kParseError;
    whole *= unit;
    if (fraction > 0) {
      // For "1.25s" the fraction is 25 and scale 100, which adds 25 * 10000000 = 250000000 to the
      // whole second. The cast drops any part of a nanosecond: "0.5ns" gives 0.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (whole > limit) return kParseError;
    }
    total += whole;
    if (total > limit) return kParseError;
  }
  if (negative) {
    *nanos = static_cast<int64_t>(0 - total);
    return "";
  }
  // A magnitude of exactly 2^63 fits only with a minus sign, so the positive case stops one
  // earlier.
  if (total > limit - 1) return kParseError;
  *nanos = static_cast<int64_t>(total);
  return "";
}

std::string Usage(const std::string& program) {
  std::vector<const Option*> sorted;
  for (const auto& option : Table()) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) {
    // The views compare the characters; comparing the bare pointers would order by address.
    return std::string_view(a->name) < std::string_view(b->name);
  });
  std::string out = ostrel::log::Format("Usage of %s:\n", program);
  for (const Option* option : sorted) {
    std::string entry = std::string("  -") + option->name;
    std::string kind = KindWord(option->kind);
    if (!kind.empty()) entry += " " + kind;
    // The kind word counts towards the width: "  -r int" has 8 characters, so its help moves to
    // the next line.
    entry += entry.size() <= kInlineHelpWidth ? "\t" : "\n    \t";
    entry += option->help;
    if (*option->default_text != '\0') {
      entry += option->kind == Kind::kString
                   ? ostrel::log::Format(" (default %q)", option->default_text)
                   : ostrel::log::Format(" (default %v)", option->default_text);
    }
    out += entry + "\n";
  }
  return out;
}

// A repeated option overwrites the earlier value. Arguments left after the stopping point are not
// reported, and the result is still kOk.
ParseResult Parse(const std::string& program, const std::vector<std::string>& args,
                  Options* options, std::string* diagnostics) {
  auto fail = [&](const std::string& line) {
    *diagnostics = line + "\n" + Usage(program);
    return ParseResult::kError;
  };
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // Catches "---x" and "-=5"; from here on the name has a first character other than "=".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(ostrel::log::Format("bad flag syntax: %s", arg));
    }
    ++next;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "-nodeID=a=b" has the value "a=b". "-u=" has an empty value,
    // which does not fall back to the next argument.
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Option* option = Find(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        *diagnostics = Usage(program);
        return ParseResult::kHelp;
      }
      return fail(ostrel::log::Format("flag provided but not defined: -%s", name));
    }
    // "-tls false" sets tls to true and then stops at "false", leaving later options unread;
    // switching off takes "-tls=false".
    if (option->kind == Kind::kFlag) {
      std::string err = option->set(options, has_value ? value : "true");
      if (!err.empty()) {
        return fail(ostrel::log::Format("invalid boolean value %q for -%s: %v", value, name, err));
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "-u -1" works, and "-xds -tls" sets
    // xds to "-tls".
    if (!has_value && next < args.size()) {
      value = args[next++];
      has_value = true;
    }
    if (!has_value) return fail(ostrel::log::Format("flag needs an argument: -%s", name));
    std::string err = option->set(options, value);
    if (!err.empty()) {
      return fail(ostrel::log::Format("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  return ParseResult::kOk;
}

}  // namespace ostrel::test::driver
