// Name sets of requests checked against resource tables: used by the
// snapshot's consistency check and by the cache's answers. Not part of the
// cache's interface.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "absl/status/status.h"
#include "pkg/cache/resource.h"

namespace ostrel::cache::internal {

// The set of the listed names (duplicates collapse).
StringSet NameSet(const google::protobuf::RepeatedPtrField<std::string>& names);
StringSet NameSet(const std::vector<std::string>& names);

// OK when every key of the table is in `names`; otherwise InvalidArgument
// "%q not listed" with the first missing key met. A null or empty table
// always passes.
absl::Status Superset(const StringSet& names, const ResourceTable* resources);

// The empty text, for functions that hand out references to texts.
const std::string& EmptyString();

}  // namespace ostrel::cache::internal
