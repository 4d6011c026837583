// protoc-gen-validation: generates the validators of the configuration API.
#include <google/protobuf/compiler/plugin.h>

#include "pkg/validation/gen/generator.h"

int main(int argc, char* argv[]) {
  ostrel::validation::gen::ValidatorGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
