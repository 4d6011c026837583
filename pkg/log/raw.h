// Unbuffered writers for the unprefixed debug lines (standard error) and the
// request dumps (standard output). Each call writes its whole text before
// another call of this process writes to the same stream, so the texts of
// concurrent writers never interleave: a line meant to stay whole is written
// by one call. Write errors other than interruptions drop the rest of the text.
#pragma once

#include <string_view>

#include "pkg/log/format.h"

namespace ostrel::log {

void WriteStderr(std::string_view text);
void WriteStdout(std::string_view text);

// Format and write in one call.
template <typename... A>
void Stderrf(std::string_view fmt, const A&... args) {
  WriteStderr(Format(fmt, args...));
}
template <typename... A>
void Stdoutf(std::string_view fmt, const A&... args) {
  WriteStdout(Format(fmt, args...));
}

}  // namespace ostrel::log
