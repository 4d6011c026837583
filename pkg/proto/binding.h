// Message binding over protobuf reflection: the one-line text form, the wire
// encoding and decoding with this system's exact rules, merge, reset, size,
// unknown-field discarding and Any packing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>
#include "absl/status/status.h"

namespace ostrel::proto {

constexpr std::string_view kTypeURLPrefix = "type.googleapis.com/";

// One-line text form; "<nil>" for nullptr. Never contains a line break.
std::string TextForm(const google::protobuf::Message* m);
inline std::string TextForm(const google::protobuf::Message& m) { return TextForm(&m); }

// Text form of an enum value: the name the enum's table gives the number, or
// the decimal number (with a minus sign when negative) when it names none;
// the number alone for a null descriptor.
std::string EnumText(const google::protobuf::EnumDescriptor* e, int number);
template <typename E, typename = std::enable_if_t<google::protobuf::is_proto_enum<E>::value>>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Errors: InvalidArgument for a null message, malformed input and invalid
// UTF-8 in a proto3 text field; the texts are exact output.

// Appends the wire encoding of m to *out. Fields outside oneofs come in number
// order, then the set oneof members, then the retained unknown fields. With
// `deterministic` map entries are written in key order. An invalid UTF-8 text
// is written anyway and reported after the encoding has completed.
absl::Status Encode(const google::protobuf::Message* m, std::string* out, bool deterministic);

// Decodes `in` and merges it into *m (which is not cleared first).
absl::Status Decode(std::string_view in, google::protobuf::Message* m);

// Merges `from` into *to (both of the same type).
void Merge(const google::protobuf::Message& from, google::protobuf::Message* to);

// Clears every field, the unknown fields and the cached size.
void Reset(google::protobuf::Message* m);

// Length of the encoding; also stores it as the message's cached size.
// 0 for nullptr.
size_t Size(const google::protobuf::Message* m);

// Drops the unknown fields of m and of every message reachable from it.
void DiscardUnknown(google::protobuf::Message* m);

// Packs m with the deterministic encoding under kTypeURLPrefix + full name.
absl::Status PackAny(const google::protobuf::Message& m, google::protobuf::Any* out);

// Decodes any.value into *m (after resetting it) when the name after the last
// "/" of the type URL is m's full name; otherwise InvalidArgument
// "mismatched message type: got \"a.B\" want \"c.D\"".
absl::Status UnpackAny(const google::protobuf::Any& any, google::protobuf::Message* m);

}  // namespace ostrel::proto
