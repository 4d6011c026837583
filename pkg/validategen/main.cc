// protoc-gen-rulecheck: generates the validators of the configuration API.
#include <google/protobuf/compiler/plugin.h>

#include "pkg/validategen/generator.h"

int main(int argc, char* argv[]) {
  ostrel::validategen::RuleCheckGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
