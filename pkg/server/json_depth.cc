#include "pkg/server/json_depth.h"

#include "absl/strings/str_cat.h"
#include "pkg/proto/json.h"

namespace pkg::server {

absl::Status CheckJsonDepth(std::string_view json) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Message too deep: arrays and objects nested more than ", kMaxJsonDepth,
            " levels at offset ", i));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return absl::OkStatus();
}

absl::Status FromJsonWithinDepth(std::string_view json, google::protobuf::Message* message) {
  if (absl::Status s = CheckJsonDepth(json); !s.ok()) return s;
  return proto::FromJson(json, message);
}

}  // namespace pkg::server
