// Reads arbitrary text as a JSON DiscoveryRequest, the gateway's input. A
// request that parses and prints again must read back as the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "ostrel/api/v2/discovery.pb.h"
#include "pkg/proto/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ostrel::api::v2::DiscoveryRequest request;
  if (!ostrel::proto::FromJson(input, &request).ok()) return 0;

  std::string json;
  // Printing may fail for values JSON cannot carry (for example an Any of an
  // unknown type); what prints must read back.
  if (!ostrel::proto::ToJson(request, &json).ok()) return 0;
  ostrel::api::v2::DiscoveryRequest again;
  if (!ostrel::proto::FromJson(json, &again).ok()) {
    fprintf(stderr, "printed JSON does not parse: %s\n", json.c_str());
    abort();
  }
  if (!google::protobuf::util::MessageDifferencer::Equals(request, again)) {
    fprintf(stderr, "JSON round trip changed the request: %s\n", json.c_str());
    abort();
  }
  return 0;
}
