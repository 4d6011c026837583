// The proto3 JSON mapping used by the REST/JSON gateway.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include "absl/status/status.h"

namespace ostrel::proto {

// Compact JSON with the field names as declared; default values left out.
// Replaces *out.
absl::Status ToJson(const google::protobuf::Message& m, std::string* out);

// Parses JSON into *m (merging into its content). Accepts declared and
// lowerCamelCase member names; a member the type does not define is an error.
absl::Status FromJson(std::string_view json, google::protobuf::Message* m);

}  // namespace ostrel::proto
