#include "pkg/server/wire.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <grpcpp/support/slice.h>

#include "pkg/cache/resource.h"
#include "pkg/proto/varint.h"
#include "pkg/server/tsan.h"

namespace pkg::server {
namespace {

using proto::AppendVarint;
using proto::VarintSize;

void AppendLengthDelimited(std::string* out, int field, std::string_view value) {
  AppendVarint(*out, (static_cast<uint64_t>(field) << 3) | 2);
  AppendVarint(*out, value.size());
  out->append(value.data(), value.size());
}

// Appends one `resources` entry: an Any with the type URL and the bytes.
void AppendAnyEntry(std::string* out, std::string_view type_url, std::string_view value) {
  std::size_t any_size = 0;
  if (!type_url.empty()) any_size += 1 + VarintSize(type_url.size()) + type_url.size();
  if (!value.empty()) any_size += 1 + VarintSize(value.size()) + value.size();
  out->push_back(0x12);  // field 2, length-delimited
  AppendVarint(*out, any_size);
  AppendStringField(out, 1, type_url);
  AppendStringField(out, 2, value);
}

// The encoded bytes of every resource of the answer, in order; `scratch`
// holds encodings made here for resources without a shared encoding.
absl::Status CollectBytes(const cache::Response& response, std::vector<std::string_view>* bytes,
                          std::vector<std::string>* scratch) {
  if (response.ResourceMarshaled) {
    for (const auto& b : response.MarshaledResources) bytes->push_back(b);
    return absl::OkStatus();
  }
  // First pass: encode what has no shared encoding, so the views stay valid.
  for (std::size_t i = 0; i < response.Resources.size(); ++i) {
    if (i < response.Encoded.size() && response.Encoded[i]) continue;
    auto encoded = cache::MarshalResource(response.Resources[i].get());
    if (!encoded.ok()) return encoded.status();
    scratch->push_back(*std::move(encoded));
  }
  std::size_t next_scratch = 0;
  for (std::size_t i = 0; i < response.Resources.size(); ++i) {
    if (i < response.Encoded.size() && response.Encoded[i]) {
      bytes->push_back(*response.Encoded[i]);
    } else {
      bytes->push_back((*scratch)[next_scratch++]);
    }
  }
  return absl::OkStatus();
}

// gRPC drops its reference to a block on one of its own threads.
void ReleaseBlock(void* user_data) {
  OSTREL_TSAN_ACQUIRE(user_data);
  delete static_cast<std::shared_ptr<const std::string>*>(user_data);
}

}  // namespace

void AppendStringField(std::string* out, int field, std::string_view value) {
  if (!value.empty()) AppendLengthDelimited(out, field, value);
}

absl::Status FillResponse(const cache::Response& response, std::string_view type_url,
                          DiscoveryResponse* out) {
  std::vector<std::string_view> bytes;
  std::vector<std::string> scratch;
  if (absl::Status s = CollectBytes(response, &bytes, &scratch); !s.ok()) return s;
  // Cleared only after every resource is encoded, so a failure leaves *out as it was.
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
  if (response == nullptr) return absl::UnknownError("missing response");
  DiscoveryResponse out;
  if (absl::Status s = FillResponse(*response, type_url, &out); !s.ok()) return s;
  return out;
}

bool ResponseEncoder::Entry::Alive() const {
  for (const auto& p : parts) {
    if (p.expired()) return false;
  }
  return true;
}

absl::StatusOr<std::shared_ptr<const std::string>> ResponseEncoder::ResourcesBlock(
    const cache::Response& response, std::string_view type_url) {
  // Only answers made entirely of shared encodings can be recognised again.
  bool shareable = !response.ResourceMarshaled && !response.Resources.empty() &&
                   response.Encoded.size() == response.Resources.size() &&
                   std::all_of(response.Encoded.begin(), response.Encoded.end(),
                               [](const auto& e) { return e != nullptr; });
  std::size_t hash = std::hash<std::string_view>()(type_url);
  if (shareable) {
    for (const auto& e : response.Encoded) {
      hash = hash * 1000003u ^ std::hash<const void*>()(e.get());
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry& entry : entries_) {
      if (entry.hash != hash || entry.type_url != type_url ||
          entry.keys.size() != response.Encoded.size()) {
        continue;
      }
      bool same = true;
      for (std::size_t i = 0; i < entry.keys.size() && same; ++i) {
        same = entry.keys[i] == response.Encoded[i].get();
      }
      // A key is only the same resource while its encoding is alive.
      if (same && entry.Alive()) return entry.block;
    }
  }

  std::vector<std::string_view> bytes;
  std::vector<std::string> scratch;
  if (absl::Status s = CollectBytes(response, &bytes, &scratch); !s.ok()) return s;
  std::size_t total = 0;
  for (std::string_view b : bytes) total += b.size() + type_url.size() + 16;
  auto block = std::make_shared<std::string>();
  block->reserve(total);
  for (std::string_view b : bytes) AppendAnyEntry(block.get(), type_url, b);
  std::shared_ptr<const std::string> result = std::move(block);
  if (!shareable) return result;

  Entry entry;
  entry.hash = hash;
  entry.type_url = std::string(type_url);
  entry.keys.reserve(response.Encoded.size());
  entry.parts.reserve(response.Encoded.size());
  for (const auto& e : response.Encoded) {
    entry.keys.push_back(e.get());
    entry.parts.push_back(e);
  }
  entry.block = result;
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const Entry& e) { return !e.Alive(); }),
                 entries_.end());
  if (capacity_ == 0) return result;
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
  return result;
}

grpc::ByteBuffer ResponseEncoder::Frame(std::string_view version,
                                        const std::shared_ptr<const std::string>& block,
                                        std::string_view type_url, std::string_view nonce) {
  std::string head;
  AppendStringField(&head, 1, version);
  std::string tail;
  AppendStringField(&tail, 4, type_url);
  AppendStringField(&tail, 5, nonce);
  grpc::Slice slices[3];
  std::size_t n = 0;
  if (!head.empty()) slices[n++] = grpc::Slice(head);
  if (block && !block->empty()) {
    auto* keep = new std::shared_ptr<const std::string>(block);
    OSTREL_TSAN_RELEASE(keep);
    slices[n++] = grpc::Slice(const_cast<char*>(block->data()), block->size(), &ReleaseBlock, keep);
  }
  if (!tail.empty()) slices[n++] = grpc::Slice(tail);
  if (n == 0) {
    grpc::Slice empty;
    return grpc::ByteBuffer(&empty, 1);
  }
  return grpc::ByteBuffer(slices, n);
}

std::size_t ResponseEncoder::kept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace pkg::server
