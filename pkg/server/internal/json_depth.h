// The first JSON value of a request body, found and bounded before the JSON
// decoder runs: the decoder's time grows much faster than the size of deeply
// nested arrays.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"

namespace ostrel::server {

// Deepest nesting of arrays and objects that a JSON body may have: the depth
// at which the JSON decoder refuses nested objects ("Message too deep").
inline constexpr int kMaxJsonDepth = 100;

// The text of the first JSON value of `body`, found by its brackets and
// strings; the whole body when no complete value can be delimited, so that
// the decoder reports what is wrong with it. An InvalidArgument error when
// that text nests arrays and objects, counted together, deeper than
// kMaxJsonDepth (the offset in the error is the body's). One pass over the
// text; brackets inside strings do not count. Whether the value is valid
// JSON is left to the decoder.
absl::StatusOr<std::string_view> FirstJsonValue(std::string_view body);

}  // namespace ostrel::server
