// The standard line logger: one line per message on standard error, prefixed
// with the local date and time "YYYY/MM/DD HH:MM:SS ", a line break added only
// when the text lacks one. Thread-safe; each line is one write, so lines of
// concurrent callers never interleave.
#pragma once

#include <string_view>

#include "pkg/log/format.h"

namespace ostrel::log {

void PrintLine(std::string_view text);

template <typename... A>
void Printf(std::string_view fmt, const A&... args) {
  PrintLine(Format(fmt, args...));
}

}  // namespace ostrel::log
