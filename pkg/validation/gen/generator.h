// protoc plugin that generates, beside protoc's C++ output, the validators of every
// message of a schema file: `<base>.validation.h` (error types and `Validate`
// declarations) and `<base>.validation.cc` (the checks).
//
// Parameter `dump=<name>`: instead of code, write one text file <name> into the output
// directory listing, for every message of the given files, its checks in order with
// their reason texts (one table row per checked field) and the count of messages that
// have an error type.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

#include "pkg/validation/gen/plan.h"

namespace ostrel::validation::gen {

// The plugin: the validators of each schema file, or with `dump=<name>` the dump of
// every file of the run.
class ValidatorGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
  bool GenerateAll(const std::vector<const google::protobuf::FileDescriptor*>& files,
                   const std::string& parameter,
                   google::protobuf::compiler::GeneratorContext* context,
                   std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

// Plans of every message of a file (nested ones included, map entries excluded), in
// declaration pre-order. Files outside the API packages have no plans.
bool PlanFile(const google::protobuf::FileDescriptor* file, std::vector<MessagePlan>* plans,
              std::string* error);

// The generated header and source of a file.
std::string EmitHeader(const google::protobuf::FileDescriptor* file,
                       const std::vector<MessagePlan>& plans);
std::string EmitSource(const google::protobuf::FileDescriptor* file,
                       const std::vector<MessagePlan>& plans);

// The dump of one file's plans (see above), without the summary line.
std::string DumpFile(const google::protobuf::FileDescriptor* file,
                     const std::vector<MessagePlan>& plans);

}  // namespace ostrel::validation::gen
