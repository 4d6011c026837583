// The API messages the fuzz targets decode, picked by the first input byte.
// Each entry carries the type's prototype and its validator, so that every
// target can build and check any of them through one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <google/protobuf/message.h>

#include "ostrel/api/v2/auth/cert.pb.h"
#include "ostrel/api/v2/auth/cert.validation.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/cluster.validation.h"
#include "ostrel/api/v2/core/base.pb.h"
#include "ostrel/api/v2/core/base.validation.h"
#include "ostrel/api/v2/core/health_check.pb.h"
#include "ostrel/api/v2/core/health_check.validation.h"
#include "ostrel/api/v2/discovery.pb.h"
#include "ostrel/api/v2/discovery.validation.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/endpoint.validation.h"
#include "ostrel/api/v2/listener.pb.h"
#include "ostrel/api/v2/listener.validation.h"
#include "ostrel/api/v2/route.pb.h"
#include "ostrel/api/v2/route.validation.h"
#include "ostrel/api/v2/scoped_route.pb.h"
#include "ostrel/api/v2/scoped_route.validation.h"
#include "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.validation.h"
#include "ostrel/config/filter/network/tcp_proxy/v2/tcp_proxy.pb.h"
#include "ostrel/config/filter/network/tcp_proxy/v2/tcp_proxy.validation.h"
#include "ostrel/data/accesslog/v2/accesslog.pb.h"
#include "ostrel/data/accesslog/v2/accesslog.validation.h"
#include "ostrel/service/accesslog/v2/als.pb.h"
#include "ostrel/service/accesslog/v2/als.validation.h"
#include "ostrel/service/discovery/v2/rtds.pb.h"
#include "ostrel/service/discovery/v2/rtds.validation.h"
#include "pkg/validation/validation.h"

namespace fuzz {

using ValidateFn =
    std::unique_ptr<ostrel::validation::ValidationError> (*)(const google::protobuf::Message&);

// The two members must belong to the same message type, because the validator casts its argument
// to that type without a check. Building entries through Entry keeps them paired.
struct MessageType {
  // Points at the type's default instance, which protobuf owns. It must not be changed or deleted;
  // targets call New() on it to get a message of their own.
  const google::protobuf::Message* prototype;
  // Returns null when the message passes, otherwise an error that the caller owns.
  ValidateFn validate;
};

template <class T>
std::unique_ptr<ostrel::validation::ValidationError> ValidateAs(
    const google::protobuf::Message& m) {
  // The generated validator lives in the message's namespace (found by ADL).
  return Validate(static_cast<const T*>(&m));
}

template <class T>
constexpr MessageType Entry() {
  return {&T::default_instance(), &ValidateAs<T>};
}

inline const MessageType* MessageTypes(std::size_t* count) {
  namespace v2 = ::ostrel::api::v2;
  static const MessageType kTypes[] = {
      Entry<v2::DiscoveryRequest>(),
      Entry<v2::DiscoveryResponse>(),
      Entry<v2::Cluster>(),
      Entry<v2::Listener>(),
      Entry<v2::RouteConfiguration>(),
      Entry<v2::ClusterLoadAssignment>(),
      Entry<v2::auth::Secret>(),
      Entry<::ostrel::service::discovery::v2::Runtime>(),
      Entry<::ostrel::service::accesslog::v2::StreamAccessLogsMessage>(),
      Entry<
          ::ostrel::config::filter::network::http_connection_manager::v2::HttpConnectionManager>(),
      Entry<::ostrel::config::filter::network::tcp_proxy::v2::TcpProxy>(),
      Entry<v2::core::Node>(),
      Entry<v2::core::HealthCheck>(),
      Entry<v2::ScopedRouteConfiguration>(),
      Entry<v2::DeltaDiscoveryRequest>(),
      Entry<::ostrel::data::accesslog::v2::HTTPAccessLogEntry>(),
  };
  *count = sizeof kTypes / sizeof kTypes[0];
  return kTypes;
}

// The type selected by `selector` (taken modulo the table size).
inline const MessageType& SelectType(uint8_t selector) {
  std::size_t count = 0;
  const MessageType* types = MessageTypes(&count);
  // With the 16 entries above, selector 18 gives 18 % 16 = 2, the Cluster entry. The table must
  // not be empty, or the modulo would divide by zero; entries past the 256th could not be reached
  // by one byte.
  return types[selector % count];
}

}  // namespace fuzz
