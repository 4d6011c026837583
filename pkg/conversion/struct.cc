/*
 * Goes through JSON text so that the target type's JSON mapping decides how loosely typed values
 * fit its fields; a failure before parsing leaves `target` untouched.
 */
#include "pkg/conversion/struct.h"

#include <string>

#include "pkg/proto/json.h"

namespace ostrel::conversion {

absl::Status StructToMessage(const google::protobuf::Struct* pbst,
                             google::protobuf::Message* target) {
  if (pbst == nullptr) return absl::InvalidArgumentError("nil struct");
  std::string json;
  absl::Status status = ostrel::proto::ToJson(*pbst, &json);
  if (!status.ok()) return status;
  return ostrel::proto::FromJson(json, target);
}

}  // namespace ostrel::conversion
