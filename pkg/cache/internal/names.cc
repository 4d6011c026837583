/*
 * Turns name lists into hash sets and looks for a table key outside such a set.
 */
#include "pkg/cache/internal/names.h"

#include "pkg/log/format.h"

namespace ostrel::cache::internal {

StringSet NameSet(const google::protobuf::RepeatedPtrField<std::string>& names) {
  return StringSet(names.begin(), names.end());
}

StringSet NameSet(const std::vector<std::string>& names) {
  return StringSet(names.begin(), names.end());
}

absl::Status Superset(const StringSet& names, const ResourceTable* resources) {
  if (resources == nullptr) return absl::OkStatus();
  // The table is unordered, so which of several unlisted names gets reported is not fixed.
  for (const auto& [name, entry] : *resources) {
    if (names.find(name) == names.end()) {
      return absl::InvalidArgumentError(ostrel::log::Format("%q not listed", name));
    }
  }
  return absl::OkStatus();
}

const std::string& EmptyString() {
  // Allocated once and never freed, so returned references stay valid even during static
  // destruction.
  static const std::string* const empty = new std::string();
  return *empty;
}

}  // namespace ostrel::cache::internal
