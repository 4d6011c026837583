// protoc-gen-order: generates the encoders that write the configuration API's
// types in the binding's order.
#include <google/protobuf/compiler/plugin.h>

#include "pkg/proto/gen/order_generator.h"

int main(int argc, char* argv[]) {
  ostrel::proto::gen::OrderGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
