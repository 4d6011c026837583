// The encoder generator: a protoc plugin that writes, for every message type
// whose generated serializer does not write the binding's order (a oneof
// member numbered below a field outside oneofs, here or in any type that can
// appear inside it), a function that writes the type's fields in the
// binding's order with the generated code's own writers, and registers it
// with pkg/proto/order.
//
// For <file>.proto it writes <file>.order.h and <file>.order.cc, empty of
// encoders when the file has no such type. A type the generator does not
// write (outside proto3, with a group, a weak field, an extension range or a
// string of another C++ type) gets no encoder, and nor does any type that
// holds it: the binding reorders their bytes after the generated serializer
// instead.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

namespace ostrel::proto::gen {

class OrderGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace ostrel::proto::gen
