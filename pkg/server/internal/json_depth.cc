#include "pkg/server/internal/json_depth.h"

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace ostrel::server {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

absl::Status TooDeep(std::size_t offset) {
  return absl::InvalidArgumentError(
      absl::StrCat("Message too deep: arrays and objects nested more than ", kMaxJsonDepth,
                   " levels at offset ", offset));
}

}  // namespace

absl::StatusOr<std::string_view> FirstJsonValue(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && IsJsonSpace(body[i])) ++i;
  if (i == body.size()) return body;
  const std::size_t start = i;
  const char c = body[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < body.size(); ++i) {
      const char d = body[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        if (++depth > kMaxJsonDepth) return TooDeep(i);
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return body.substr(start, i + 1 - start);
      }
    }
    return body;
  }
  if (c == '"') {
    for (++i; i < body.size(); ++i) {
      if (body[i] == '\\') {
        ++i;
      } else if (body[i] == '"') {
        return body.substr(start, i + 1 - start);
      }
    }
    return body;
  }
  // A scalar: up to the next separator or bracket.
  while (i < body.size() && !IsJsonSpace(body[i]) && body[i] != ',' && body[i] != ']' &&
         body[i] != '}' && body[i] != '{' && body[i] != '[' && body[i] != '"') {
    ++i;
  }
  return body.substr(start, i - start);
}

}  // namespace ostrel::server
