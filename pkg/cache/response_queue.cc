#include "pkg/cache/response_queue.h"

#include <cstdint>
#include <utility>

#include <google/protobuf/any.pb.h>

#include "pkg/proto/wire_format.h"

namespace ostrel::cache {
namespace {

using proto::AppendStringField;
using proto::AppendVarint;
using proto::LengthDelimitedTag;
using proto::StringFieldSize;

using google::protobuf::Any;
using ostrel::api::v2::DiscoveryResponse;

// Room reserved per message for its tags and length prefixes.
constexpr std::size_t kFramingAllowance = 16;

}  // namespace

AnsweredRequest::AnsweredRequest(DiscoveryRequest request)
    : rest_(std::make_shared<const DiscoveryRequest>(std::move(request))) {}

AnsweredRequest::AnsweredRequest(std::shared_ptr<const DiscoveryRequest> rest,
                                 std::shared_ptr<const ResourceNames> names)
    : rest_(std::move(rest)), names_(std::move(names)) {}

const ResourceNames& AnsweredRequest::resource_names() const {
  return names_ ? *names_ : Rest().resource_names();
}

const AnsweredRequest::DiscoveryRequest& AnsweredRequest::View(DiscoveryRequest* scratch,
                                                               bool scratch_has_names) const {
  if (!names_) return Rest();
  if (scratch_has_names) {
    // Only the rest is copied; the names are set aside meanwhile.
    ResourceNames names;
    names.Swap(scratch->mutable_resource_names());
    scratch->CopyFrom(Rest());
    scratch->mutable_resource_names()->Swap(&names);
    return *scratch;
  }
  scratch->CopyFrom(Rest());
  // Whatever names the rest held are replaced; the storage is reused.
  *scratch->mutable_resource_names() = *names_;
  return *scratch;
}

AnsweredRequest::DiscoveryRequest AnsweredRequest::Get() const {
  DiscoveryRequest out;
  if (!names_) {
    out = Rest();
  } else {
    View(&out);
  }
  return out;
}

void AppendResponseBody(std::string* out, std::string_view version,
                        const std::vector<std::string_view>& encoded, std::string_view type_url) {
  std::size_t total = kFramingAllowance + version.size() + type_url.size();
  for (std::string_view b : encoded) total += b.size() + type_url.size() + kFramingAllowance;
  out->reserve(out->size() + total);
  AppendStringField(out, DiscoveryResponse::kVersionInfoFieldNumber, version);
  const std::size_t url_field = StringFieldSize(Any::kTypeUrlFieldNumber, type_url);
  for (std::string_view b : encoded) {
    AppendVarint(*out, LengthDelimitedTag(DiscoveryResponse::kResourcesFieldNumber));
    AppendVarint(*out, url_field + StringFieldSize(Any::kValueFieldNumber, b));
    AppendStringField(out, Any::kTypeUrlFieldNumber, type_url);
    AppendStringField(out, Any::kValueFieldNumber, b);
  }
  AppendStringField(out, DiscoveryResponse::kTypeUrlFieldNumber, type_url);
}

std::shared_ptr<const ResourceList> NewResourceList(std::vector<ResourceEntry> entries,
                                                    bool with_body, const std::string& version,
                                                    std::string_view type_url) {
  std::shared_ptr<ResourceList> list(new ResourceList());
  list->entries_ = std::move(entries);
  if (with_body) {
    std::vector<std::string_view> encoded;
    encoded.reserve(list->entries_.size());
    bool complete = true;
    for (const ResourceEntry& e : list->entries_) {
      if (!e.encoded()) {
        complete = false;
        break;
      }
      encoded.push_back(*e.encoded());
    }
    if (complete) {
      list->has_body_ = true;
      list->version_ = version;
      list->type_url_ = std::string(type_url);
      AppendResponseBody(&list->body_, version, encoded, type_url);
    }
  }
  return list;
}

bool ResponseQueue::Put(Response response) {
  std::function<void()> notify;
  {
    sync::MutexLock lock(&mu_);
    // Tests `filled_`, not `slot_`, so a second answer is refused even after the first was taken.
    if (filled_) return false;
    filled_ = true;
    slot_ = std::make_unique<Response>(std::move(response));
    notify = std::move(notify_);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly.
    notify_ = nullptr;
  }
  // Outside the queue's lock, so the hook may take the answer at once.
  if (notify) notify();
  return true;
}

std::optional<Response> ResponseQueue::TryTake() {
  sync::MutexLock lock(&mu_);
  std::optional<Response> out;
  if (slot_) out.emplace(std::move(*slot_));
  slot_.reset();
  return out;
}

bool ResponseQueue::Ready() const {
  sync::MutexLock lock(&mu_);
  return slot_ != nullptr;
}

void ResponseQueue::SetNotify(std::function<void()> fn) {
  {
    sync::MutexLock lock(&mu_);
    if (slot_ == nullptr) {
      // Not answered yet, or the answer was already taken: in the latter case
      // the hook is never called, as no answer can follow.
      if (!filled_) notify_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

}  // namespace ostrel::cache
