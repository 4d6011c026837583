#include "pkg/conversion/struct.h"

#include <string>

#include "pkg/proto/json.h"

namespace pkg::conversion {

absl::Status StructToMessage(const google::protobuf::Struct* pbst,
                             google::protobuf::Message* target) {
  if (pbst == nullptr) return absl::UnknownError("nil struct");
  std::string json;
  absl::Status status = pkg::proto::ToJson(*pbst, &json);
  if (!status.ok()) return status;
  return pkg::proto::FromJson(json, target);
}

}  // namespace pkg::conversion
