// Conversion of a Struct into a typed message through the JSON mapping.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>

#include "absl/status/status.h"

namespace ostrel::conversion {

// Writes the Struct as proto3 JSON and parses that text into `target`.
// A null Struct fails with InvalidArgument "nil struct" (exact output); a
// Struct that does not fit the target fails with the JSON mapping's error.
// Fields set before a parse failure stay set.
absl::Status StructToMessage(const google::protobuf::Struct* pbst,
                             google::protobuf::Message* target);

}  // namespace ostrel::conversion
