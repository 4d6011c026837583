// Merge, reset, size, unknown-field discarding and Any packing.
#include "pkg/proto/binding.h"

#include <google/protobuf/unknown_field_set.h>

#include "pkg/log/format.h"
#include "pkg/proto/internal/binding.h"

namespace ostrel::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Copies the value of singular field f from `from` to `to`.
void CopySingular(const Message& from, Message* to, const FieldDescriptor* f) {
  const Reflection* rf = from.GetReflection();
  const Reflection* rt = to->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: rt->SetBool(to, f, rf->GetBool(from, f)); break;
    case FieldDescriptor::CPPTYPE_INT32: rt->SetInt32(to, f, rf->GetInt32(from, f)); break;
    case FieldDescriptor::CPPTYPE_INT64: rt->SetInt64(to, f, rf->GetInt64(from, f)); break;
    case FieldDescriptor::CPPTYPE_UINT32: rt->SetUInt32(to, f, rf->GetUInt32(from, f)); break;
    case FieldDescriptor::CPPTYPE_UINT64: rt->SetUInt64(to, f, rf->GetUInt64(from, f)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: rt->SetDouble(to, f, rf->GetDouble(from, f)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: rt->SetFloat(to, f, rf->GetFloat(from, f)); break;
    // Enums travel as plain numbers, so a number the enum type does not name needs no value
    // descriptor.
    case FieldDescriptor::CPPTYPE_ENUM: rt->SetEnumValue(to, f, rf->GetEnumValue(from, f)); break;
    case FieldDescriptor::CPPTYPE_STRING: rt->SetString(to, f, rf->GetString(from, f)); break;
    // Nothing is copied for a message field; MergeInto recurses into those itself and calls this
    // for scalars, enums and strings.
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
}

void AppendRepeated(const Message& from, Message* to, const FieldDescriptor* f) {
  const Reflection* rf = from.GetReflection();
  const Reflection* rt = to->GetReflection();
  const int n = rf->FieldSize(from, f);
  for (int i = 0; i < n; ++i) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_BOOL:
        rt->AddBool(to, f, rf->GetRepeatedBool(from, f, i));
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        rt->AddInt32(to, f, rf->GetRepeatedInt32(from, f, i));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        rt->AddInt64(to, f, rf->GetRepeatedInt64(from, f, i));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        rt->AddUInt32(to, f, rf->GetRepeatedUInt32(from, f, i));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        rt->AddUInt64(to, f, rf->GetRepeatedUInt64(from, f, i));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        rt->AddDouble(to, f, rf->GetRepeatedDouble(from, f, i));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        rt->AddFloat(to, f, rf->GetRepeatedFloat(from, f, i));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        rt->AddEnumValue(to, f, rf->GetRepeatedEnumValue(from, f, i));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        rt->AddString(to, f, rf->GetRepeatedString(from, f, i));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Copies; for a map the list view makes a later equal key win.
        rt->AddMessage(to, f)->CopyFrom(rf->GetRepeatedMessage(from, f, i));
        break;
    }
  }
}

// Walks the fields in two passes, first those outside oneofs, then the member set in each oneof,
// and appends unknown fields last. Both messages must share one descriptor, because the fields
// found in `from` are used with the reflection of `to`; Merge checks this before the first call.
void MergeInto(const Message& from, Message* to) {
  const auto* d = from.GetDescriptor();
  const Reflection* rf = from.GetReflection();
  const Reflection* rt = to->GetReflection();
  const bool proto3 = internal::IsProto3(d->file());
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Null for a proto3 optional field, whose oneof is synthetic, so such a field is handled in
    // this loop as a plain one.
    if (f->real_containing_oneof() != nullptr) continue;
    if (f->is_repeated()) {
      AppendRepeated(from, to, f);
      // With a:1 in `to` and a:2 in `from`, the list now holds both entries, and folding leaves
      // a:2. If `from` had no entries, nothing was appended and there is nothing to fold.
      if (f->is_map() && rf->FieldSize(from, f) > 0) internal::SettleMap(to, f);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The presence test comes first because MutableMessage would otherwise create an empty
      // submessage in `to`. One that is set but empty in `from` does become present.
      if (rf->HasField(from, f)) MergeInto(rf->GetMessage(from, f), rt->MutableMessage(to, f));
    } else if (proto3 ? internal::ScalarNonZero(from, f) : rf->HasField(from, f)) {
      // Proto3 fields get here by their value and others by presence, so an explicitly set proto2
      // zero overwrites the value in `to`.
      CopySingular(from, to, f);
    }
  }
  // Real oneofs are numbered before synthetic ones, so an index below this count reaches only real
  // ones.
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
    const auto* oneof = d->oneof_decl(i);
    const FieldDescriptor* f = rf->GetOneofFieldDescriptor(from, oneof);
    // A oneof unset in `from` leaves the choice in `to` alone.
    if (f == nullptr) continue;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // A different member is replaced by a fresh one, the same member merged.
      if (rt->GetOneofFieldDescriptor(*to, oneof) != f) rt->ClearOneof(to, oneof);
      MergeInto(rf->GetMessage(from, f), rt->MutableMessage(to, f));
    } else {
      // No zero test here: a selected member holding 0 is still a choice and must carry over.
      // Setting it also clears whichever other member `to` had.
      CopySingular(from, to, f);
    }
  }
  const auto& unknown = rf->GetUnknownFields(from);
  if (!unknown.empty()) rt->MutableUnknownFields(to)->MergeFrom(unknown);
}

}  // namespace

void Merge(const Message& from, Message* to) {
  // A null target or a different type makes this a silent no-op. Descriptors are compared by
  // address, so a type of the same name from another descriptor pool does not match.
  if (to == nullptr || from.GetDescriptor() != to->GetDescriptor()) return;
  MergeInto(from, to);
}

void Reset(Message* m) {
  if (m == nullptr) return;
  m->Clear();
  // Clear leaves the cached size as it was; sizing the now empty message
  // stores 0.
  m->ByteSizeLong();
}

size_t Size(const Message* m) { return m == nullptr ? 0 : m->ByteSizeLong(); }

void DiscardUnknown(Message* m) {
  if (m != nullptr) m->DiscardUnknownFields();
}

// Encodes into a local string first, so on any error, including invalid UTF-8 reported after the
// bytes were written, `out` keeps its old contents.
absl::Status PackAny(const Message& m, google::protobuf::Any* out) {
  std::string bytes;
  absl::Status st = Encode(&m, &bytes, true);
  if (!st.ok()) return st;
  out->set_type_url(std::string(kTypeURLPrefix) + m.GetDescriptor()->full_name());
  out->set_value(std::move(bytes));
  return absl::OkStatus();
}

absl::Status UnpackAny(const google::protobuf::Any& any, Message* m) {
  const std::string& url = any.type_url();
  const size_t slash = url.rfind('/');
  // "type.googleapis.com/a.B" has its last slash at 19, and the text from 20 on is "a.B". A URL
  // without a slash is taken whole as the name; an empty one gives an empty name and fails the
  // comparison below.
  const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  const std::string& want = m->GetDescriptor()->full_name();
  if (name != want) {
    // Exact output.
    return absl::InvalidArgumentError(
        log::Format("mismatched message type: got %q want %q", name, want));
  }
  // Decode merges, so old fields must go first. This follows the name check: a mismatch leaves m
  // untouched, while a failed decode has already lost the earlier contents.
  m->Clear();
  return Decode(any.value(), m);
}

}  // namespace ostrel::proto
