#include "pkg/cache/response_queue.h"

#include <utility>

#include "pkg/proto/varint.h"

namespace ostrel::cache {
namespace {

using proto::AppendVarint;
using proto::VarintSize;

void AppendStringField(std::string* out, int field, std::string_view value) {
  if (value.empty()) return;
  AppendVarint(*out, (static_cast<uint64_t>(field) << 3) | 2);
  AppendVarint(*out, value.size());
  out->append(value.data(), value.size());
}

}  // namespace

void AppendResponseBody(std::string* out, std::string_view version,
                        const std::vector<std::string_view>& encoded, std::string_view type_url) {
  std::size_t total = 16 + version.size() + type_url.size();
  for (std::string_view b : encoded) total += b.size() + type_url.size() + 16;
  out->reserve(out->size() + total);
  AppendStringField(out, 1, version);
  const std::size_t url_field =
      type_url.empty() ? 0 : 1 + VarintSize(type_url.size()) + type_url.size();
  for (std::string_view b : encoded) {
    const std::size_t value_field = b.empty() ? 0 : 1 + VarintSize(b.size()) + b.size();
    out->push_back(0x12);  // field 2 (resources), length-delimited
    AppendVarint(*out, url_field + value_field);
    AppendStringField(out, 1, type_url);
    AppendStringField(out, 2, b);
  }
  AppendStringField(out, 4, type_url);
}

std::shared_ptr<const ResourceList> NewResourceList(std::vector<ResourceEntry> entries,
                                                    bool with_body, const std::string& version,
                                                    std::string_view type_url) {
  auto list = std::make_shared<ResourceList>();
  list->entries = std::move(entries);
  if (with_body) {
    std::vector<std::string_view> encoded;
    encoded.reserve(list->entries.size());
    bool complete = true;
    for (const ResourceEntry& e : list->entries) {
      if (!e.encoded) {
        complete = false;
        break;
      }
      encoded.push_back(*e.encoded);
    }
    if (complete) {
      list->has_body = true;
      list->version = version;
      list->type_url = std::string(type_url);
      AppendResponseBody(&list->body, version, encoded, type_url);
    }
  }
  return list;
}

bool ResponseQueue::Put(Response response) {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (filled_) return false;
    filled_ = true;
    slot_ = std::make_unique<Response>(std::move(response));
    notify = std::move(notify_);
    notify_ = nullptr;
    // Under the lock: a waiter may otherwise destroy the queue in between.
    if (waiter_) waiter_->notify_all();
  }
  // Outside the queue's lock, so the hook may take the answer at once.
  if (notify) notify();
  return true;
}

std::optional<Response> ResponseQueue::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Response> out;
  if (slot_) out.emplace(std::move(*slot_));
  slot_.reset();
  return out;
}

std::optional<Response> ResponseQueue::Take(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (slot_ == nullptr && !filled_) {
    if (!waiter_) waiter_ = std::make_unique<std::condition_variable>();
    waiter_->wait_for(lock, timeout, [this] { return slot_ != nullptr; });
  }
  std::optional<Response> out;
  if (slot_) out.emplace(std::move(*slot_));
  slot_.reset();
  return out;
}

bool ResponseQueue::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slot_ != nullptr;
}

void ResponseQueue::SetNotify(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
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
