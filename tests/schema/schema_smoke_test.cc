#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "ostrel/api/v2/cluster.pb.h"

namespace {

// Every schema type is linked into the generated pool, also when no code names it.
TEST(SchemaPool, AllFilesAreLinked) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"ostrel.api.v2.Cluster", "ostrel.data.accesslog.v2.HTTPAccessLogEntry",
                           "ostrel.config.filter.network.tcp_proxy.v2.TcpProxy",
                           "ostrel.service.discovery.v2.Runtime", "validate.FieldRules"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  EXPECT_NE(pool->FindServiceByName("ostrel.service.discovery.v2.AggregatedDiscoveryService"),
            nullptr);
}

}  // namespace
