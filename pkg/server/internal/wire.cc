#include "pkg/server/internal/wire.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "pkg/cache/resource.h"
#include "pkg/proto/wire_format.h"
#include "pkg/sync/tsan.h"

namespace ostrel::server {
namespace {

// The nonce is the last field of a response; the shared body ends before it.
constexpr int kNonceField = DiscoveryResponse::kNonceFieldNumber;
static_assert(DiscoveryResponse::kNonceFieldNumber > DiscoveryResponse::kTypeUrlFieldNumber &&
              DiscoveryResponse::kNonceFieldNumber > DiscoveryResponse::kResourcesFieldNumber &&
              DiscoveryResponse::kNonceFieldNumber > DiscoveryResponse::kVersionInfoFieldNumber);

// The encoded bytes of every resource of the answer, in order; `scratch`
// holds encodings made here for resources without a shared encoding.
absl::Status CollectBytes(const cache::Response& response, std::vector<std::string_view>* bytes,
                          std::vector<std::string>* scratch) {
  if (response.ResourceMarshaled) {
    bytes->reserve(response.MarshaledResources.size());
    for (const auto& b : response.MarshaledResources) bytes->push_back(b);
    return absl::OkStatus();
  }
  if (!response.Resources) return absl::OkStatus();
  const auto& entries = response.Resources->entries();
  // First pass: encode what has no shared encoding, so the views stay valid.
  for (const auto& entry : entries) {
    if (entry.encoded()) continue;
    auto encoded = cache::MarshalResource(entry.resource().get());
    if (!encoded.ok()) return encoded.status();
    scratch->push_back(*std::move(encoded));
  }
  bytes->reserve(entries.size());
  std::size_t next_scratch = 0;
  for (const auto& entry : entries) {
    if (entry.encoded()) {
      bytes->push_back(*entry.encoded());
    } else {
      bytes->push_back((*scratch)[next_scratch++]);
    }
  }
  return absl::OkStatus();
}

// gRPC drops its reference to a body on one of its own threads.
void ReleaseBody(void* user_data) {
  OSTREL_TSAN_ACQUIRE(user_data);
  delete static_cast<std::shared_ptr<const std::string>*>(user_data);
}

}  // namespace

absl::Status FillResponse(const cache::Response& response, std::string_view type_url,
                          DiscoveryResponse* out) {
  std::vector<std::string_view> bytes;
  std::vector<std::string> scratch;
  if (absl::Status s = CollectBytes(response, &bytes, &scratch); !s.ok()) return s;
  out->Clear();
  out->mutable_version_info()->assign(response.Version);
  out->mutable_resources()->Reserve(static_cast<int>(bytes.size()));
  for (std::string_view b : bytes) {
    google::protobuf::Any* any = out->add_resources();
    any->mutable_type_url()->assign(type_url.data(), type_url.size());
    any->mutable_value()->assign(b.data(), b.size());
  }
  out->mutable_type_url()->assign(type_url.data(), type_url.size());
  return absl::OkStatus();
}

absl::StatusOr<DiscoveryResponse> CreateResponse(const cache::Response* response,
                                                 std::string_view type_url) {
  if (response == nullptr) return absl::InvalidArgumentError("missing response");
  DiscoveryResponse out;
  if (absl::Status s = FillResponse(*response, type_url, &out); !s.ok()) return s;
  return out;
}

absl::StatusOr<std::shared_ptr<const std::string>> ResponseBody(const cache::Response& response,
                                                                std::string_view type_url) {
  const std::shared_ptr<const cache::ResourceList>& list = response.Resources;
  if (!response.ResourceMarshaled && list && list->has_body() &&
      list->version() == response.Version && list->type_url() == type_url) {
    // Shares the list's ownership: no copy.
    return std::shared_ptr<const std::string>(list, &list->body());
  }
  std::vector<std::string_view> bytes;
  std::vector<std::string> scratch;
  if (absl::Status s = CollectBytes(response, &bytes, &scratch); !s.ok()) return s;
  auto body = std::make_shared<std::string>();
  cache::AppendResponseBody(body.get(), response.Version, bytes, type_url);
  return std::shared_ptr<const std::string>(std::move(body));
}

grpc::Slice BodySlice(std::shared_ptr<const std::string> body) {
  if (!body || body->empty()) return grpc::Slice();
  const std::string& bytes = *body;
  auto* keep = new std::shared_ptr<const std::string>(std::move(body));
  OSTREL_TSAN_RELEASE(keep);
  return grpc::Slice(const_cast<char*>(bytes.data()), bytes.size(), &ReleaseBody, keep);
}

grpc::ByteBuffer Frame(const grpc::Slice& body, std::string_view nonce) {
  std::string tail;
  proto::AppendStringField(&tail, kNonceField, nonce);
  grpc::Slice slices[2];
  std::size_t n = 0;
  if (body.size() > 0) slices[n++] = body;
  // A nonce field is short enough to be stored inline in the slice.
  if (!tail.empty()) slices[n++] = grpc::Slice(tail);
  if (n == 0) {
    grpc::Slice empty;
    return grpc::ByteBuffer(&empty, 1);
  }
  return grpc::ByteBuffer(slices, n);
}

absl::StatusOr<std::shared_ptr<const DiscoveryResponse>> SharedHookMessages::Get(
    const std::shared_ptr<const std::string>& body, const cache::Response& response,
    std::string_view type_url, const std::string& nonce) {
  std::shared_ptr<Slot> slot;
  {
    sync::MutexLock lock(&mu_);
    if (entries_.size() >= purge_at_) {
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.body.expired() ? entries_.erase(it) : std::next(it);
      }
      purge_at_ = std::max(kMinPurgeSize, 2 * entries_.size());
    }
    Entry& entry = entries_[Key(body.get(), nonce)];
    // An expired entry under the same address belongs to an earlier body.
    if (!entry.slot || entry.body.lock() != body) {
      entry.body = body;
      entry.slot = std::make_shared<Slot>();
    }
    slot = entry.slot;
  }
  sync::MutexLock lock(&slot->mu);
  if (auto message = slot->message.lock()) return message;
  auto message = std::make_shared<DiscoveryResponse>();
  if (absl::Status s = FillResponse(response, type_url, message.get()); !s.ok()) return s;
  message->set_nonce(nonce);
  slot->message = message;
  return std::shared_ptr<const DiscoveryResponse>(std::move(message));
}

std::size_t SharedHookMessages::size() const {
  sync::MutexLock lock(&mu_);
  return entries_.size();
}

}  // namespace ostrel::server
