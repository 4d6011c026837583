#include "pkg/test/main/driver.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/log/line_logger.h"
#include "pkg/log/raw.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/log_format.h"
#include "pkg/proto/registry.h"
#include "pkg/server/server.h"
#include "pkg/sync/tsan.h"
#include "pkg/test/main/options.h"
#include "pkg/test/resource/resource.h"
#include "pkg/test/servers.h"

namespace ostrel::test::driver {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The pause after each snapshot update, which lets the proxy fetch it.
constexpr auto kUpdateInterval = std::chrono::seconds(1);

// Finds the fields by name through reflection, so one function serves any message type with these
// fields. A source that sets neither is left unchanged, since setting an absent field would make
// it present.
void RedactDataSource(Message* source) {
  const auto* descriptor = source->GetDescriptor();
  const Reflection* reflection = source->GetReflection();
  for (const char* name : {"inline_bytes", "inline_string"}) {
    const FieldDescriptor* field = descriptor->FindFieldByName(name);
    if (field != nullptr && reflection->HasField(*source, field)) {
      reflection->SetString(source, field, kRedacted);
    }
  }
}

// Fields whose data sources hold secret material, by message type.
const std::map<std::string, std::vector<std::string>>& SecretFields() {
  // Allocated once and never destroyed, so the table remains usable while the process shuts down.
  static const auto* fields = new std::map<std::string, std::vector<std::string>>{
      {"ostrel.api.v2.auth.TlsCertificate", {"private_key", "password"}},
      {"ostrel.api.v2.auth.TlsSessionTicketKeys", {"keys"}},
  };
  return *fields;
}

// Redacts the secret data sources of m and of every message below it.
// Returns whether anything was there to redact.
bool Redact(Message* m) {
  bool changed = false;
  const auto* descriptor = m->GetDescriptor();
  const Reflection* reflection = m->GetReflection();
  auto secret = SecretFields().find(descriptor->full_name());
  if (secret != SecretFields().end()) {
    for (const auto& name : secret->second) {
      const FieldDescriptor* field = descriptor->FindFieldByName(name);
      if (field == nullptr) continue;
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(*m, field); ++i) {
          RedactDataSource(reflection->MutableRepeatedMessage(m, field, i));
          // Set whenever a secret field is present, even if its source had no inline value to
          // overwrite.
          changed = true;
        }
      } else if (reflection->HasField(*m, field)) {
        RedactDataSource(reflection->MutableMessage(m, field));
        changed = true;
      }
    }
  }
  std::vector<const FieldDescriptor*> fields;
  // Lists only the fields that are set, so the walk adds no empty submessages and ends at the
  // leaves, even for types that contain themselves.
  reflection->ListFields(*m, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(*m, field); ++i) {
        // `|=` always evaluates its right side. A short-circuiting `changed || Redact(...)` would
        // skip the messages after the first hit and leave their secrets readable.
        changed |= Redact(reflection->MutableRepeatedMessage(m, field, i));
      }
    } else {
      changed |= Redact(reflection->MutableMessage(m, field));
    }
  }
  return changed;
}

}  // namespace

// Debug and Info stay silent without the debug flag, while Warn and Error print regardless.
void Logger::Debug(std::string_view text) {
  if (debug_) ostrel::log::PrintLine(std::string(text) + "\n");
}
void Logger::Info(std::string_view text) {
  if (debug_) ostrel::log::PrintLine(std::string(text) + "\n");
}
void Logger::Warn(std::string_view text) { ostrel::log::PrintLine(std::string(text) + "\n"); }
void Logger::Error(std::string_view text) { ostrel::log::PrintLine(std::string(text) + "\n"); }

void Signal::Fire() {
  sync::MutexLock lock(&mu_);
  // The flag stays set, so a waiter that arrives after the call returns at once instead of missing
  // the wake-up.
  fired_ = true;
  cv_.SignalAll();
}

bool Signal::WaitFor(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so wake-ups without a signal don't lengthen the wait. With a
  // timeout of 500 ms and such a wake-up after 200 ms, the next wait lasts at most 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sync::MutexLock lock(&mu_);
  while (!fired_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    cv_.WaitWithTimeout(&mu_, deadline - now);
  }
  // Reads the flag rather than the wait's result, so a Fire that lands right at the deadline still
  // counts.
  return fired_;
}

void Callbacks::FireOnce() {
  // The callers hold `mu_`, which guards `signal_`. Dropping the pointer turns later calls into
  // no-ops; Main keeps its own reference for waiting.
  if (signal_) {
    signal_->Fire();
    signal_.reset();
  }
}

absl::Status Callbacks::OnFetchRequest(const ostrel::server::CallContext& /*context*/,
                                       const ostrel::server::DiscoveryRequest& /*request*/) {
  ostrel::log::WriteStderr("FETCH REQUEST\n");
  sync::MutexLock lock(&mu_);
  ++fetches_;
  // A fetch or a stream request, whichever comes first, ends Main's wait.
  FireOnce();
  return absl::OkStatus();
}

void Callbacks::OnFetchResponse(const ostrel::server::DiscoveryRequest& /*request*/,
                                const ostrel::server::DiscoveryResponse* /*response*/) {
  ostrel::log::WriteStderr("FETCH RESPONSE\n");
}

void Callbacks::OnStreamClosed(int64_t stream_id) {
  if (debug_) ostrel::log::Printf("stream %d closed\n", stream_id);
}

absl::Status Callbacks::OnStreamOpen(const ostrel::server::CallContext& /*context*/,
                                     int64_t stream_id, const std::string& type_url) {
  if (debug_) ostrel::log::Printf("stream %d open for %s\n", stream_id, type_url);
  return absl::OkStatus();
}

absl::Status Callbacks::OnStreamRequest(int64_t /*stream_id*/,
                                        const ostrel::server::DiscoveryRequest& request) {
  sync::MutexLock lock(&mu_);
  ++requests_;
  // Fires before the request is printed, so Main's output may come ahead of this line. Printing
  // happens under `mu_`, which keeps Report and other requests waiting until it is done.
  FireOnce();
  ostrel::log::Stdoutf("OnStreamRequest %+v\n", request);
  return absl::OkStatus();
}

void Callbacks::OnStreamResponse(int64_t stream_id,
                                 const ostrel::server::DiscoveryRequest& /*request*/,
                                 const ostrel::server::DiscoveryResponse& /*response*/) {
  ostrel::log::WriteStderr("*********************RESPONSE\n");
  ostrel::log::Stderrf("OnStreamResponse %d\n", stream_id);
}

void Callbacks::Report() {
  // Both counters are read under one lock, so the printed pair belongs to a single moment.
  sync::MutexLock lock(&mu_);
  ostrel::log::Printf("server callbacks fetches=%d requests=%d\n", fetches_, requests_);
}

int64_t Callbacks::fetches() {
  sync::MutexLock lock(&mu_);
  return fetches_;
}

int64_t Callbacks::requests() {
  sync::MutexLock lock(&mu_);
  return requests_;
}

ostrel::cache::Snapshot RedactSecrets(const ostrel::cache::Snapshot& snapshot) {
  ostrel::cache::Snapshot copy = snapshot;
  for (auto& slot : copy.Resources) {
    if (!slot.Items) continue;
    bool changed = false;
    std::vector<ostrel::cache::ResourcePtr> items;
    for (const auto& [name, entry] : *slot.Items) {
      if (entry.resource() == nullptr) {
        items.push_back(entry.resource());
        continue;
      }
      std::shared_ptr<Message> clone(entry.resource()->New());
      clone->CopyFrom(*entry.resource());
      if (Redact(clone.get())) {
        changed = true;
        items.push_back(std::move(clone));
      } else {
        items.push_back(entry.resource());
      }
    }
    if (changed) slot = ostrel::cache::NewResources(slot.Version, items);
  }
  return copy;
}

std::string FormatSnapshot(const ostrel::cache::Snapshot& snapshot) {
  std::string out = "{Resources:[";
  bool first_slot = true;
  for (const auto& slot : snapshot.Resources) {
    if (!first_slot) out += ' ';
    first_slot = false;
    out += "{Version:" + slot.Version + " Items:map[";
    std::map<std::string, const Message*> sorted;
    if (slot.Items) {
      for (const auto& [name, entry] : *slot.Items) sorted[name] = entry.resource().get();
    }
    bool first_item = true;
    for (const auto& [name, resource] : sorted) {
      if (!first_item) out += ' ';
      first_item = false;
      out += name + ":" + ostrel::proto::TextForm(resource);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

namespace {

// Parses the command line into *options; on a malformed or inconsistent
// one (or a request for help) prints why and gives false.
bool ParseCommandLine(int argc, char** argv, Options* options) {
  const std::string program = argc > 0 ? argv[0] : "ostrel-xds-harness";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string diagnostics;
  if (Parse(program, args, options, &diagnostics) != ParseResult::kOk) {
    ostrel::log::WriteStderr(diagnostics);
    return false;
  }
  // Routes and TCP listeners pick their cluster by a remainder of the
  // cluster count, which needs at least one cluster.
  if (options->clusters == 0 && (options->http > 0 || options->tcp > 0)) {
    ostrel::log::WriteStderr(
        "invalid option values: -clusters must be at least 1 when -http or -tcp is above 0\n");
    return false;
  }
  return true;
}

// What the update loop needs of the servers that Start runs.
struct Servers {
  std::shared_ptr<Signal> first_request;
  std::shared_ptr<Callbacks> callbacks;
  std::shared_ptr<ostrel::cache::SnapshotCache> cache;
  ostrel::test::AccessLogService* collector;  // lives until the process ends
};

// Starts the echo upstream, then the access-log, management and gateway
// servers, each on a thread of its own that runs as long as the process.
Servers Start(const Options& options) {
  // The servers live as long as the process; nothing ever cancels them.
  static const ostrel::test::Context* const background = new ostrel::test::Context();
  ostrel::test::RunHTTP(*background, options.upstream);

  Servers out;
  out.first_request = std::make_shared<Signal>();
  out.callbacks = std::make_shared<Callbacks>(out.first_request, options.debug);
  auto logger = std::make_shared<Logger>(options.debug);
  out.cache = ostrel::cache::NewSnapshotCache(options.xds == ostrel::test::resource::kAds,
                                              std::make_shared<ostrel::cache::IDHash>(), logger);
  std::shared_ptr<ostrel::server::Server> server =
      ostrel::server::NewServer(out.cache, out.callbacks);
  out.collector = new ostrel::test::AccessLogService();

  std::thread([collector = out.collector, port = options.als] {
    ostrel::test::RunAccessLogServer(*background, collector, port);
  }).detach();
  std::thread([server, port = options.port] {
    ostrel::test::RunManagementServer(*background, server, port);
  }).detach();
  std::thread([server, port = options.gateway] {
    ostrel::test::RunManagementGateway(*background, server, port);
  }).detach();
  return out;
}

ostrel::test::resource::TestSnapshot SnapshotParams(const Options& options) {
  ostrel::test::resource::TestSnapshot params;
  params.Xds = options.xds;
  params.UpstreamPort = static_cast<uint32_t>(options.upstream);
  params.BasePort = static_cast<uint32_t>(options.base);
  params.NumClusters = options.clusters;
  params.NumHTTPListeners = options.http;
  params.NumTCPListeners = options.tcp;
  params.NumRuntimes = options.runtimes;
  params.TLS = options.tls;
  return params;
}

// Stores one generated snapshot per update, a second apart, logging the
// collected access-log lines (with -debug) and the callback counters after
// each. Ends the process with status 1 when a snapshot cannot be stored.
void RunUpdates(const Options& options, ostrel::test::resource::TestSnapshot params,
                const Servers& servers) {
  ostrel::log::Printf("initial snapshot %+v\n", params);
  ostrel::log::Printf("executing sequence updates=%d request=%d\n", options.updates,
                      options.requests);
  const bool debug = options.debug;
  for (int64_t i = 0; i < options.updates; ++i) {
    params.Version = ostrel::log::Format("v%d", i);
    ostrel::log::Printf("update snapshot %v\n", params.Version);

    ostrel::cache::Snapshot snapshot = ostrel::test::resource::Generate(params);
    if (absl::Status st = snapshot.Consistent(); !st.ok()) {
      ostrel::log::Printf("snapshot inconsistency: %s\n", FormatSnapshot(RedactSecrets(snapshot)));
    }
    if (absl::Status st = servers.cache->SetSnapshot(options.node_id, snapshot); !st.ok()) {
      ostrel::log::Printf("snapshot error %q for %s\n", std::string(st.message()),
                          FormatSnapshot(RedactSecrets(snapshot)));
      Exit(1);
    }
    servers.collector->Dump([debug](const std::string& line) {
      if (debug) ostrel::log::Printf("%s\n", line);
    });
    servers.callbacks->Report();
    std::this_thread::sleep_for(kUpdateInterval);
  }
}

}  // namespace

int Main(int argc, char** argv, const RunOptions& run) {
  ostrel::proto::InitRegistry();
  Options options;
  if (!ParseCommandLine(argc, argv, &options)) return 2;
  if (options.tls) {
    auto material = ostrel::test::resource::NewTlsMaterial();
    if (!material.ok()) {
      ostrel::log::Printf("cannot create the TLS material: %s",
                          std::string(material.status().message()));
      Exit(1);
    }
    ostrel::test::resource::SetTlsMaterial(*std::move(material));
  }

  const Servers servers = Start(options);
  ostrel::log::Printf("waiting for the first request...");
  if (!servers.first_request->WaitFor(run.first_request_timeout)) {
    ostrel::log::Printf("timeout waiting for the first request");
    Exit(1);
  }
  RunUpdates(options, SnapshotParams(options), servers);
  ostrel::log::Printf("Test for %s passed!\n", options.xds);
  Exit(0);
}

}  // namespace ostrel::test::driver
