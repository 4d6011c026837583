#include "pkg/validation/validation.h"

#include <google/protobuf/duration.pb.h>

namespace ostrel::validation {

namespace {

// Range of a valid Duration: about 10,000 years either way, and a nanos part
// below one second.
constexpr int64_t kMaxSeconds = 315576000000;
constexpr int32_t kMaxNanos = 999999999;
constexpr int64_t kNanosPerSecond = 1000000000;

// UTF-8 bytes: ASCII below kAsciiEnd, continuation bytes in
// [kContinuationMin, kContinuationMax], and the lead bytes of the two-, three-
// and four-byte forms (C0, C1 and F5..FF never start a valid sequence).
constexpr unsigned char kAsciiEnd = 0x80;
constexpr unsigned char kContinuationMin = 0x80;
constexpr unsigned char kContinuationMax = 0xBF;
constexpr unsigned char kLead2Min = 0xC2;
constexpr unsigned char kLead2Max = 0xDF;
constexpr unsigned char kLead3Min = 0xE0;
constexpr unsigned char kLead3Max = 0xEF;
constexpr unsigned char kLead4Min = 0xF0;
constexpr unsigned char kLead4Max = 0xF4;
// Second-byte bounds that exclude overlong forms after E0 and F0, surrogates
// after ED, and values above U+10FFFF after F4.
constexpr unsigned char kSurrogateLead = 0xED;
constexpr unsigned char kAfterE0Min = 0xA0;
constexpr unsigned char kAfterEDMax = 0x9F;
constexpr unsigned char kAfterF0Min = 0x90;
constexpr unsigned char kAfterF4Max = 0x8F;

// The one-line text form of a Duration: each non-zero field as "name:value ".
std::string DurationText(int64_t seconds, int32_t nanos) {
  std::string out;
  if (seconds != 0) out += "seconds:" + std::to_string(seconds) + " ";
  if (nanos != 0) out += "nanos:" + std::to_string(nanos) + " ";
  return out;
}

}  // namespace

std::string ValidationError::ErrorName() const {
  return std::string(binding_name_) + "ValidationError";
}

std::string ValidationError::Error() const {
  std::string out = "invalid ";
  if (key_) out += "key for ";
  out += binding_name_;
  out += '.';
  out += field_;
  out += ": ";
  out += reason_;
  if (cause_) {
    out += " | caused by: ";
    out += cause_->Error();
  }
  return out;
}

std::unique_ptr<ErrorValue> DurationToNanos(const google::protobuf::Duration& d, int64_t* nanos) {
  return DurationToNanos(d.seconds(), d.nanos(), nanos);
}

std::unique_ptr<ErrorValue> DurationToNanos(int64_t seconds, int32_t nanos, int64_t* out) {
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) {
    return std::make_unique<DurationError>("duration: " + DurationText(seconds, nanos) +
                                           ": seconds out of range");
  }
  if (nanos < -kMaxNanos || nanos > kMaxNanos) {
    return std::make_unique<DurationError>("duration: " + DurationText(seconds, nanos) +
                                           ": nanos out of range");
  }
  if ((seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) {
    return std::make_unique<DurationError>("duration: " + DurationText(seconds, nanos) +
                                           ": seconds and nanos have different signs");
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, static_cast<int64_t>(nanos), &total)) {
    return std::make_unique<DurationError>("duration: " + DurationText(seconds, nanos) +
                                           " is out of range for a signed 64-bit nanosecond count");
  }
  *out = total;
  return nullptr;
}

std::size_t RuneCount(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t count = 0;
  std::size_t i = 0;
  auto cont = [&](std::size_t at, unsigned char lo, unsigned char hi) {
    return at < n && s[at] >= lo && s[at] <= hi;
  };
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 1;
    auto tail = [&](std::size_t at) { return cont(at, kContinuationMin, kContinuationMax); };
    if (c < kAsciiEnd) {
      len = 1;
    } else if (c >= kLead2Min && c <= kLead2Max) {
      if (tail(i + 1)) len = 2;
    } else if (c >= kLead3Min && c <= kLead3Max) {
      const unsigned char lo = c == kLead3Min ? kAfterE0Min : kContinuationMin;
      const unsigned char hi = c == kSurrogateLead ? kAfterEDMax : kContinuationMax;
      if (cont(i + 1, lo, hi) && tail(i + 2)) len = 3;
    } else if (c >= kLead4Min && c <= kLead4Max) {
      const unsigned char lo = c == kLead4Min ? kAfterF0Min : kContinuationMin;
      const unsigned char hi = c == kLead4Max ? kAfterF4Max : kContinuationMax;
      if (cont(i + 1, lo, hi) && tail(i + 2) && tail(i + 3)) len = 4;
    }
    // Anything else (stray continuation byte, C0/C1, F5..FF, truncated sequence)
    // counts as one code point of its own.
    i += len;
    ++count;
  }
  return count;
}

std::string Indexed(const char* field, int index) {
  return std::string(field) + "[" + std::to_string(index) + "]";
}

std::string Keyed(const char* field, std::string_view key) {
  std::string out(field);
  out += '[';
  out.append(key.data(), key.size());
  out += ']';
  return out;
}

std::string Keyed(const char* field, int64_t key) {
  return std::string(field) + "[" + std::to_string(key) + "]";
}

std::string Keyed(const char* field, uint64_t key) {
  return std::string(field) + "[" + std::to_string(key) + "]";
}

std::string Keyed(const char* field, bool key) {
  return std::string(field) + (key ? "[true]" : "[false]");
}

}  // namespace ostrel::validation
