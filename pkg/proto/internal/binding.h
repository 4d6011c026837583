// Shared pieces of the binding's implementation (not an interface; tests and
// the fuzz targets use the reference coders below).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include "absl/status/status.h"
#include "pkg/proto/order/order.h"
#include "pkg/proto/wire_format.h"

namespace ostrel::proto::internal {

struct TypePlan;

// Proto3 syntax: text fields are checked for valid UTF-8, scalars have no
// presence.
inline bool IsProto3(const google::protobuf::FileDescriptor* file) {
  return file->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3;
}

// A declared field as the byte-level passes see it.
struct FieldSlot {
  const google::protobuf::FieldDescriptor* field = nullptr;
  bool in_oneof = false;
  int oneof_index = -1;   // declaration index of its real oneof
  int wire_type = 0;      // wire type of a single value
  bool packable = false;  // also accepted length-delimited (packed)
  bool is_message = false;
  mutable std::atomic<const TypePlan*> sub{nullptr};  // plan of a message field's type
};

// Per message type facts, computed once per descriptor.
struct TypePlan {
  const google::protobuf::Descriptor* type = nullptr;
  // Fields outside real oneofs (extensions not included), by ascending number.
  std::vector<const google::protobuf::FieldDescriptor*> plain_by_number;
  // Real oneofs in declaration order.
  std::vector<const google::protobuf::OneofDescriptor*> oneofs;
  // The generated serializer gives the same bytes for this type and every
  // type that can appear inside it (no oneof member numbered below a field
  // outside oneofs).
  bool generated_encode_matches = false;
  // When the generated order differs: the encoder that writes this type in
  // the binding's order (pkg/proto/order), or null when the bytes of the
  // generated serializer are reordered instead.
  order::Encoder ordered_encoder = nullptr;
  // The generated parser gives the same result for this type and every type
  // that can appear inside it (no oneof with a message member).
  bool generated_decode_matches = false;
  bool proto3 = true;  // IsProto3 of the type's file
  // This type's own fields: no oneof member numbered below a plain field.
  bool own_order_ok = true;
  // What the reordering pass does at a one-byte tag (field numbers 0 to 15,
  // indexed by the tag byte).
  static constexpr int kOneByteTags = 128;
  struct TagAction {
    // kPlainField, a oneof member's oneof index, or kOtherField.
    int8_t cls = -1;
    // kTagSlow (look the tag up by its slot), kTagVarint, kTagFixed64,
    // kTagFixed32, kTagBytes, or kTagMessage (a length-delimited message
    // whose bytes may need reordering; other messages are kTagBytes).
    uint8_t kind = 0;
    uint8_t number = 0;
  };
  static constexpr int8_t kPlainField = -2;
  static constexpr int8_t kOtherField = -1;
  enum : uint8_t { kTagSlow, kTagVarint, kTagFixed64, kTagFixed32, kTagBytes, kTagMessage };
  TagAction tag_actions[kOneByteTags];
  // Fields by number (numbers up to slots_size; larger ones via Slot()).
  std::unique_ptr<FieldSlot[]> slots;
  int slots_size = 0;
  std::vector<std::unique_ptr<FieldSlot>> far_slots;

  // The slot of a field number, or nullptr when the type declares none.
  const FieldSlot* Slot(uint64_t number) const {
    if (number < static_cast<uint64_t>(slots_size)) {
      const FieldSlot* s = &slots[number];
      return s->field != nullptr ? s : nullptr;
    }
    return FarSlot(number);
  }
  const FieldSlot* FarSlot(uint64_t number) const;
  // Plan of the message type of a slot's field.
  const TypePlan& SubPlan(const FieldSlot& s) const;
};

// Plan of a type; computed on first use, thread-safe, never freed.
const TypePlan& PlanOf(const google::protobuf::Descriptor* d);

// Installs the log handler that keeps protobuf silent on standard error and
// reports invalid UTF-8 that the generated serializer meets (idempotent).
void InstallLogHandler();

// While an instance lives on a thread, invalid UTF-8 reported by protobuf's
// serializer on that thread is recorded in `first` (only the first report).
class Utf8Capture {
 public:
  Utf8Capture();
  ~Utf8Capture();
  Utf8Capture(const Utf8Capture&) = delete;
  Utf8Capture& operator=(const Utf8Capture&) = delete;
  // Name of the first offending field as the encoder's error names it.
  std::string first;
  bool seen = false;

 private:
  Utf8Capture* prev_;
};

bool ValidUtf8(std::string_view s);

// Wire type of one value of a field (a packed list is length-delimited).
int WireTypeOf(const google::protobuf::FieldDescriptor* f);

// Whether a singular field holds a value other than its zero value (a message
// field: whether it is present). Negative zero counts as zero.
bool ScalarNonZero(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f);

// The entries of map field `f` of `m`, in key order when `sorted` is set:
// byte-wise for text, numeric for integers, false before true.
std::vector<const google::protobuf::Message*> MapEntries(const google::protobuf::Message& m,
                                                         const google::protobuf::FieldDescriptor* f,
                                                         bool sorted);

// The camel-case field name of the encoder's UTF-8 error (exact output):
// "default_host_for_http_10" -> "DefaultHostForHttp_10".
std::string CamelCase(std::string_view s);

// The field that names f in UTF-8 errors: a map entry's key or value is
// named by its map field, any other field by itself.
const google::protobuf::FieldDescriptor* NamingField(const google::protobuf::FieldDescriptor* f);

// Name used in the encoder's UTF-8 error for a field: the naming field's
// message's full name, a dot and its camel-case name.
std::string EncodeFieldName(const google::protobuf::FieldDescriptor* f);

// "proto: field \"<name>\" contains invalid UTF-8" (exact output).
std::string InvalidUtf8Error(std::string_view name);

// Entries added to a map through reflection's list view stay duplicated in
// that view (the map folds them only when it is next read); this drops every
// entry but the last of each key from the view.
void SettleMap(google::protobuf::Message* m, const google::protobuf::FieldDescriptor* f);

// The decoder with the binding's rules for every input. Decode gives the
// same result, using protobuf's generated parser where that is provably
// equal, and falls back to this one elsewhere; tests and the decode fuzzer
// compare the two.
absl::Status DecodeExact(std::string_view in, google::protobuf::Message* m);

// The reference encoder: reflection over every field, in the binding's order.
// Encode gives the same bytes faster; kept for the UTF-8 error's field name
// and for tests.
absl::Status EncodeByReflection(const google::protobuf::Message& m, std::string* out,
                                bool deterministic);

}  // namespace ostrel::proto::internal
