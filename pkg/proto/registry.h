// Process-wide registry of schema types, enum tables, extensions and compressed
// file descriptors, filled once at start-up from the generated descriptor pool.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace ostrel::proto {

// Fills the registry; call first thing in main. Idempotent and thread-safe:
// only the first call does the work. Every lookup below calls it as well.
void InitRegistry();

// Message types by full name ("ostrel.type.HashPolicy.SourceIp"); map-entry
// types are not in this table. nullptr when not registered.
const google::protobuf::Descriptor* FindMessageType(std::string_view full_name);
// Map-entry types by full name ("ostrel.api.v2.core.Metadata.FilterMetadataEntry").
const google::protobuf::Descriptor* FindMapEntryType(std::string_view full_name);
// Any resolution: message types first, then map-entry types.
const google::protobuf::Descriptor* ResolveType(std::string_view full_name);
// Registered name of a type (reverse table); empty when not registered.
std::string_view RegisteredName(const google::protobuf::Descriptor* d);

// Enum tables under their registered name: the package, a dot, then the
// enclosing messages and the enum joined by underscores
// ("ostrel.type.FractionalPercent_DenominatorType").
using EnumValueMap = std::map<std::string, int32_t, std::less<>>;
const EnumValueMap* FindEnumValueMap(std::string_view registered_name);
// Registered name of an enum type.
std::string EnumRegisteredName(const google::protobuf::EnumDescriptor* e);

struct ExtensionRecord {
  std::string extended_type;  // full name of the extended options message
  int32_t number = 0;
  std::string name;        // full name of the extension
  std::string value_type;  // full name of the value message, or the scalar type word
  int wire_type = 0;       // wire type of the value
  std::string file;        // path of the declaring schema file
  const google::protobuf::FieldDescriptor* field = nullptr;
};
const ExtensionRecord* FindExtension(std::string_view extended_type, int32_t number);

// Compressed (gzip) serialized FileDescriptorProto of a schema file by path
// ("ostrel/type/percent.proto"); empty when not registered.
std::string_view FindFileDescriptor(std::string_view path);

// The declaring file's compressed descriptor and the type's index path in it.
struct DescriptorRef {
  std::string_view compressed;
  std::vector<int> path;
};
DescriptorRef DescriptorOf(const google::protobuf::Descriptor* d);
DescriptorRef DescriptorOf(const google::protobuf::EnumDescriptor* e);
template <typename M>
DescriptorRef DescriptorOf() {
  return DescriptorOf(M::descriptor());
}

// Paths of the registered files, in registration order.
std::vector<std::string> RegisteredFiles();

// Registrations. Used by InitRegistry; also callable afterwards, but not
// concurrently with lookups. A second message or map-entry type under one
// name logs the line "proto: duplicate proto type registered: %s" and keeps
// the first (returns false). A second enum table or extension writes "proto:
// duplicate enum registered: <name>" or "proto: duplicate extension
// registered: <type> <number>" and ends the process with exit status 2. A
// second file descriptor replaces the first silently. These texts are exact
// output.
bool RegisterMessageType(std::string_view full_name, const google::protobuf::Descriptor* d);
bool RegisterMapEntryType(std::string_view full_name, const google::protobuf::Descriptor* d);
void RegisterEnum(std::string_view registered_name, EnumValueMap values);
void RegisterExtension(ExtensionRecord record);
void RegisterFileDescriptor(std::string_view path, std::string compressed);

// Inflates a gzip stream; empty on failure.
std::string Gunzip(std::string_view gz);

}  // namespace ostrel::proto
