/*
 * Thin wrappers over protobuf's JSON utilities; whatever the library's failure was, the caller
 * gets its text back under the InvalidArgument code.
 */
#include "pkg/proto/json.h"

#include <google/protobuf/util/json_util.h>

namespace ostrel::proto {

absl::Status ToJson(const google::protobuf::Message& m, std::string* out) {
  google::protobuf::util::JsonPrintOptions opts;
  // Without this the printer would write foo_bar as fooBar.
  opts.preserve_proto_field_names = true;
  // Cleared before converting, so not even a failed call leaves the old text.
  out->clear();
  auto st = google::protobuf::util::MessageToJsonString(m, out, opts);
  if (!st.ok()) return absl::InvalidArgumentError(std::string(st.message()));
  return absl::OkStatus();
}

absl::Status FromJson(std::string_view json, google::protobuf::Message* m) {
  google::protobuf::util::JsonParseOptions opts;
  auto st = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), m, opts);
  if (!st.ok()) return absl::InvalidArgumentError(std::string(st.message()));
  return absl::OkStatus();
}

}  // namespace ostrel::proto
