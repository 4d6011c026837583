// A bound on the nesting of JSON request bodies, checked before the JSON
// decoder runs: the decoder's time grows much faster than the size of deeply
// nested arrays.
#ifndef PKG_SERVER_JSON_DEPTH_H_
#define PKG_SERVER_JSON_DEPTH_H_

#include <string_view>

#include <google/protobuf/message.h>

#include "absl/status/status.h"

namespace pkg::server {

// Deepest nesting of arrays and objects that a JSON body may have: the depth
// at which the JSON decoder refuses nested objects ("Message too deep").
inline constexpr int kMaxJsonDepth = 100;

// An InvalidArgument error when `json` nests arrays and objects, counted
// together, deeper than kMaxJsonDepth; OK otherwise, whether or not `json`
// is valid (the decoder judges that). One pass over the text; brackets
// inside strings do not count.
absl::Status CheckJsonDepth(std::string_view json);

// CheckJsonDepth, then the proto3 JSON decoding of `json` into `message`.
absl::Status FromJsonWithinDepth(std::string_view json, google::protobuf::Message* message);

}  // namespace pkg::server

#endif  // PKG_SERVER_JSON_DEPTH_H_
