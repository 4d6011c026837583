// Text of single values as the formatter writes them: quoted texts and
// decimal numbers. The message text form (pkg/proto) writes its numbers and
// retained bytes with these as well.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::log {

// Appends s in double quotes: \a \b \f \n \r \t \v \\ \" for those
// characters, \xNN for bytes that are not valid UTF-8 and for control
// characters below 0x20 and DEL (0x7F), \uNNNN or \UNNNNNNNN for other
// unprintable characters, printable characters as they are.
void AppendQuoted(std::string& out, std::string_view s);

// The same quoting, except that DEL (0x7F) is an unprintable character like
// those above it and prints as \u007f. The text form quotes retained unknown
// bytes so.
void AppendQuotedBytes(std::string& out, std::string_view s);

// How AppendDouble writes infinities and NaN.
enum class NonFinite {
  kCapitalized,  // "+Inf", "-Inf", "NaN" (the formatter's %v)
  kLowerCase,    // "inf", "-inf", "nan" (the message text form)
};

// Appends the shortest decimal that reads back as v: scientific when the
// decimal exponent is below -4 or above 5 ("1e+06", "123456", "1.5e-07").
void AppendDouble(std::string& out, double v, NonFinite non_finite);

}  // namespace ostrel::log
