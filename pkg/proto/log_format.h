// Messages as values of ostrel::log::Format: a message, or a pointer to one,
// prints in its one-line text form ("<nil>" for a null pointer, quoted under
// %q) and %T names its type as "v2.Cluster" (exact output: the last component
// of the package, a dot, the nested type names joined by underscores), with
// "proto.Message" for the base type. Include this header in every file that
// formats a message.
#pragma once

#include <string>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "pkg/log/format.h"

namespace ostrel::proto {

// The text form of m (see TextForm), quoted under %q.
void PrintMessage(std::string& out, const google::protobuf::Message* m, const log::Spec& spec);

// "v2.Cluster" for ostrel.api.v2.Cluster, "type.HashPolicy_SourceIp" for the
// nested type ostrel.type.HashPolicy.SourceIp.
std::string MessageTypeName(const google::protobuf::Descriptor* d);

}  // namespace ostrel::proto

namespace ostrel::log {

template <typename T>
struct Printer<T, std::enable_if_t<std::is_base_of_v<google::protobuf::Message, T>>> {
  static constexpr bool kDefined = true;
  static void Print(std::string& out, const T* v, const Spec& spec) {
    proto::PrintMessage(out, v, spec);
  }
  static std::string StaticTypeName() {
    if constexpr (std::is_same_v<T, google::protobuf::Message>) {
      return "proto.Message";
    } else {
      return proto::MessageTypeName(T::descriptor());
    }
  }
  static std::string DynamicTypeName(const T& v) {
    return proto::MessageTypeName(v.GetDescriptor());
  }
};

}  // namespace ostrel::log
