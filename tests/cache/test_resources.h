// Small builders of resources and a logger that records what it is given,
// shared by the cache tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>

#include "absl/base/thread_annotations.h"
#include "ostrel/api/v2/auth/cert.pb.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/listener.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "ostrel/service/discovery/v2/rtds.pb.h"
#include "pkg/cache/resource.h"
#include "pkg/log/logger.h"
#include "pkg/sync/mutex.h"

namespace ostrel::cache::testing {

namespace v2 = ::ostrel::api::v2;
using Hcm = ::ostrel::config::filter::network::http_connection_manager::v2::HttpConnectionManager;
using ostrel::cache::ResourcePtr;

inline ResourcePtr Endpoint(const std::string& name) {
  auto m = std::make_shared<v2::ClusterLoadAssignment>();
  m->set_cluster_name(name);
  return m;
}

inline ResourcePtr EdsCluster(const std::string& name, std::optional<std::string> service = {}) {
  auto m = std::make_shared<v2::Cluster>();
  m->set_name(name);
  m->set_type(v2::Cluster::EDS);
  if (service) m->mutable_eds_cluster_config()->set_service_name(*service);
  return m;
}

inline ResourcePtr StaticCluster(const std::string& name) {
  auto m = std::make_shared<v2::Cluster>();
  m->set_name(name);
  m->set_type(v2::Cluster::STATIC);
  return m;
}

inline ResourcePtr Route(const std::string& name) {
  auto m = std::make_shared<v2::RouteConfiguration>();
  m->set_name(name);
  return m;
}

inline ResourcePtr Secret(const std::string& name) {
  auto m = std::make_shared<v2::auth::Secret>();
  m->set_name(name);
  return m;
}

inline ResourcePtr Runtime(const std::string& name) {
  auto m = std::make_shared<::ostrel::service::discovery::v2::Runtime>();
  m->set_name(name);
  return m;
}

// How a listener's filter carries its connection-manager settings.
enum class FilterConfig { kTyped, kStruct, kNone };

// A listener with one filter chain holding one filter of the given name whose
// connection manager refers to `route` over RDS (or holds an inline route
// configuration when `route` is empty and `inline_route` is set).
inline ResourcePtr ListenerWith(const std::string& name, const std::string& filter_name,
                                FilterConfig how, const std::string& route,
                                bool inline_route = false) {
  auto m = std::make_shared<v2::Listener>();
  m->set_name(name);
  auto* filter = m->add_filter_chains()->add_filters();
  filter->set_name(filter_name);
  Hcm hcm;
  hcm.set_stat_prefix("http");
  if (inline_route) {
    hcm.mutable_route_config()->set_name("inline");
  } else {
    hcm.mutable_rds()->set_route_config_name(route);
  }
  switch (how) {
    case FilterConfig::kTyped: filter->mutable_typed_config()->PackFrom(hcm); break;
    case FilterConfig::kStruct: {
      google::protobuf::Struct config;
      if (inline_route) {
        (*(*config.mutable_fields())["route_config"]
              .mutable_struct_value()
              ->mutable_fields())["name"]
            .set_string_value("inline");
      } else {
        (*(*config.mutable_fields())["rds"]
              .mutable_struct_value()
              ->mutable_fields())["route_config_name"]
            .set_string_value(route);
      }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      *filter->mutable_config() = config;
#pragma GCC diagnostic pop
      break;
    }
    case FilterConfig::kNone: break;
  }
  return m;
}

inline ResourcePtr Listener(const std::string& name, const std::string& route) {
  return ListenerWith(name, "ostrel.http_connection_manager", FilterConfig::kTyped, route);
}

// Records every line it is given, with its level.
class CapturingLogger : public ostrel::log::Logger {
 public:
  void Debug(std::string_view text) override { Add("DEBUG", text); }
  void Info(std::string_view text) override { Add("INFO", text); }
  void Warn(std::string_view text) override { Add("WARN", text); }
  void Error(std::string_view text) override { Add("ERROR", text); }

  std::vector<std::string> Lines() const {
    ostrel::sync::MutexLock lock(&mu_);
    return lines_;
  }
  void Clear() {
    ostrel::sync::MutexLock lock(&mu_);
    lines_.clear();
  }

 private:
  void Add(const char* level, std::string_view text) {
    ostrel::sync::MutexLock lock(&mu_);
    lines_.push_back(std::string(level) + " " + std::string(text));
  }
  mutable ostrel::sync::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

}  // namespace ostrel::cache::testing
