// The answer to one request and the one-slot queue that carries it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include "absl/base/thread_annotations.h"
#include "pkg/sync/mutex.h"

#include "ostrel/api/v2/discovery.pb.h"
#include "pkg/cache/resource.h"

namespace ostrel::cache {

class ResourceList;

// A list of `entries`; with `with_body`, also its response body for
// `version` and `type_url` when every entry has its encoding. The only way to
// make a list, so that its body always encodes its own entries.
std::shared_ptr<const ResourceList> NewResourceList(std::vector<ResourceEntry> entries,
                                                    bool with_body, const std::string& version,
                                                    std::string_view type_url);

// The resources of one answer, in the answer's order. Never modified after
// construction: the cache makes one list per stored snapshot and kind for
// the answers that give every resource of the kind, and every such response
// shares it (one reference per response).
class ResourceList {
 public:
  // Each resource with its deterministic encoding made with the snapshot (an
  // encoding is null when the resource could not be encoded; MarshalResource
  // then gives the error).
  const std::vector<ResourceEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // When has_body(): body() is the DiscoveryResponse encoding of
  // version_info = version(), one Any per entry (type URL type_url(), the
  // entry's encoding) and type_url = type_url(), that is the message's
  // deterministic encoding up to the nonce (which comes last). Built with
  // the list when every entry has its encoding.
  bool has_body() const { return has_body_; }
  const std::string& version() const { return version_; }
  const std::string& type_url() const { return type_url_; }
  const std::string& body() const { return body_; }

 private:
  friend std::shared_ptr<const ResourceList> NewResourceList(std::vector<ResourceEntry> entries,
                                                             bool with_body,
                                                             const std::string& version,
                                                             std::string_view type_url);
  ResourceList() = default;

  std::vector<ResourceEntry> entries_;
  bool has_body_ = false;
  std::string version_;
  std::string type_url_;
  std::string body_;
};

// Appends the DiscoveryResponse encoding of version_info (skipped when
// empty), one `resources` Any per encoded resource (type URL `type_url`, the
// bytes) and type_url (skipped when empty): the deterministic encoding of the
// message up to its nonce.
void AppendResponseBody(std::string* out, std::string_view version,
                        const std::vector<std::string_view>& encoded, std::string_view type_url);

// The resource names of a request, in the request's order.
using ResourceNames = google::protobuf::RepeatedPtrField<std::string>;

// The request a response answers. It holds either the whole request or the
// request less its resource names together with the names; both parts are
// immutable and shared, so that the many answers of one snapshot copy no
// request. A request converts to it implicitly (`response.Request =
// request`). Cheap to copy.
class AnsweredRequest {
 public:
  using DiscoveryRequest = ostrel::api::v2::DiscoveryRequest;

  // The empty request.
  AnsweredRequest() = default;
  // The whole request.
  AnsweredRequest(DiscoveryRequest request);  // NOLINT(google-explicit-constructor)
  // `rest` (whose own resource names are ignored) with the names `names`;
  // a null `names` means no names. `rest` must not be null.
  AnsweredRequest(std::shared_ptr<const DiscoveryRequest> rest,
                  std::shared_ptr<const ResourceNames> names);

  const std::string& type_url() const { return Rest().type_url(); }
  const std::string& version_info() const { return Rest().version_info(); }
  const ResourceNames& resource_names() const;

  // The names when they are held apart from the rest of the request; null
  // otherwise.
  const std::shared_ptr<const ResourceNames>& names() const { return names_; }

  // The request as it was answered: the held message itself when there are
  // no separate names, otherwise `*scratch` filled with the request (its
  // storage reused) and returned. `scratch_has_names` says that `*scratch`
  // already lists exactly names(), which then stay as they are.
  const DiscoveryRequest& View(DiscoveryRequest* scratch, bool scratch_has_names = false) const;
  // The same as a value.
  DiscoveryRequest Get() const;

 private:
  const DiscoveryRequest& Rest() const {
    return rest_ ? *rest_ : DiscoveryRequest::default_instance();
  }

  std::shared_ptr<const DiscoveryRequest> rest_;  // null: the empty request
  std::shared_ptr<const ResourceNames> names_;    // null: rest_ has the names
};

// What the cache hands back for one request.
struct Response {
  // The request answered.
  AnsweredRequest Request;
  // The snapshot's version for the requested kind.
  std::string Version;
  // True when MarshaledResources holds the answer instead of Resources; the
  // snapshot cache always leaves it false.
  bool ResourceMarshaled = false;
  // The resources answered, in no particular order; null means none. Shared
  // with every other response that gives the same list.
  std::shared_ptr<const ResourceList> Resources;
  // Encoded resources, used only when ResourceMarshaled is true.
  std::vector<std::string> MarshaledResources;

  // The number of resources answered.
  std::size_t size() const {
    return ResourceMarshaled ? MarshaledResources.size() : Resources ? Resources->size() : 0;
  }
};

// A queue with room for exactly one Response that receives at most one answer
// in its life. Put never blocks, so the cache never waits on a slow consumer.
// Thread-safe. Its lock is a leaf in the order of the system's locks (see
// pkg/cache/cache.h): no other lock is taken while it is held, and the notify
// hook runs after it is released.
class ResponseQueue {
 public:
  ResponseQueue() = default;
  ResponseQueue(const ResponseQueue&) = delete;
  ResponseQueue& operator=(const ResponseQueue&) = delete;

  // Stores the answer; false (and the answer dropped) when the queue already
  // received one. Runs the notify hook, if set, after storing.
  bool Put(Response response) ABSL_LOCKS_EXCLUDED(mu_);

  // Takes the answer if it is there.
  std::optional<Response> TryTake() ABSL_LOCKS_EXCLUDED(mu_);

  // True while an answer waits to be taken.
  bool Ready() const ABSL_LOCKS_EXCLUDED(mu_);

  // Consumer hook, called once: right after the Put (on the putting thread,
  // while cache locks are held, so it must be cheap and must not call into the
  // cache), or at once when an answer already waits. Replaces an earlier hook
  // that has not run yet.
  void SetNotify(std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable sync::Mutex mu_;
  // On the heap: a queue waits empty for most of its life.
  std::unique_ptr<Response> slot_ ABSL_GUARDED_BY(mu_);
  bool filled_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> notify_ ABSL_GUARDED_BY(mu_);
};

// What CreateWatch gives: the queue of the answer and the cancel function,
// empty when the request was answered (or deliberately left unanswered) at
// once and no watch was filed.
struct Watch {
  std::shared_ptr<ResponseQueue> queue;
  std::function<void()> cancel;
};

}  // namespace ostrel::cache
