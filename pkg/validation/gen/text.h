// Text helpers of the validator generator: field texts and the printed form of the
// numbers that reason texts carry.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::validation::gen {

// Field text of a schema field or oneof name: the first letter and every lower-case
// letter after an underscore or a digit are upper-cased, and each underscore that stood
// before a lower-case letter is dropped ("port_value" -> "PortValue",
// "enforcing_consecutive_5xx" -> "EnforcingConsecutive_5Xx").
std::string FieldText(const std::string& name);

// A nanosecond count as a duration text: "0s", "1ms", "1.5s", "1m0s", "1193046h28m16s".
std::string FormatDurationNanos(int64_t nanos);

// A double in its shortest decimal form, without a fraction when whole ("0", "100",
// "0.5"); very large or small magnitudes use an exponent ("1e+06", "1e-05").
std::string FormatDouble(double v);

// A double as an exact C++ literal.
std::string DoubleLiteral(double v);

}  // namespace ostrel::validation::gen
