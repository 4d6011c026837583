// The one-line text form.
#include <charconv>
#include <cmath>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include "pkg/log/text.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/internal/binding.h"

namespace ostrel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// Works on bytes, not characters, so non-ASCII UTF-8 is escaped byte by byte: the two bytes C3 A9
// become \303\251. The loop variable is unsigned so that bytes from 0x80 up shift and compare as
// 128 to 255.
void AppendOctalQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += '\\';
          // Three octal digits are written even for small values, so a digit that follows in the
          // text cannot be taken as part of the escape. Byte 0xE9 is 233: 233 >> 6 is 3, the
          // middle three bits give 5 and the low three give 1, hence \351.
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        }
    }
  }
  out += '"';
}

// Widening a float directly would expose its rounding error: 0.1f would print as
// 0.10000000149011612. Instead the shortest decimal that identifies the float is reread as a
// double, so AppendDouble is given 0.1.
void AppendFloat(std::string& out, float v) {
  if (std::isnan(v) || std::isinf(v)) {
    log::AppendDouble(out, v, log::NonFinite::kLowerCase);
    return;
  }
  // Shortest digits of the 32-bit value, laid out by the same exponent rule.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  double reread = 0;
  std::from_chars(buf, res.ptr, reread);
  if (reread == 0 && std::signbit(v)) reread = -0.0;
  log::AppendDouble(out, reread, log::NonFinite::kLowerCase);
}

void PrintItems(std::string& out, const Message& m);

// Without a schema there is only a number and a wire type to print. Numbers appear as raw unsigned
// values: a fixed32 that held the float 1.0 shows as 1065353216. A group 5 holding varint 1 = 2
// prints as "5 { 1:2 } ".
void PrintUnknown(std::string& out, const UnknownFieldSet& set) {
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& f = set.field(i);
    out += std::to_string(f.number());
    switch (f.type()) {
      case UnknownField::TYPE_VARINT:
        out += ':';
        out += std::to_string(f.varint());
        break;
      case UnknownField::TYPE_FIXED32:
        out += ':';
        out += std::to_string(f.fixed32());
        break;
      case UnknownField::TYPE_FIXED64:
        out += ':';
        out += std::to_string(f.fixed64());
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED:
        out += ':';
        // These bytes are quoted by the logging helper, not by AppendOctalQuoted, so a change to
        // one quoting does not carry over to the other.
        log::AppendQuotedBytes(out, f.length_delimited());
        break;
      case UnknownField::TYPE_GROUP:
        out += " { ";
        PrintUnknown(out, f.group());
        out += '}';
        break;
    }
    out += ' ';
  }
}

// Appends one value of field f (element `index` of a list, or -1).
void PrintValue(std::string& out, const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  // The sign of index picks the accessor family. Reflection aborts when a repeated field is read
  // with a singular getter or the other way round, so callers must pass -1 exactly for singular
  // fields.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      log::AppendDouble(out, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f),
                        log::NonFinite::kLowerCase);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      AppendFloat(out, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // The accessors that return the plain number are used because an open enum can hold a value
      // with no name, which EnumText then prints as a number.
      out += EnumText(f->enum_type(),
                      rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may return a reference to this scratch string instead of the field's own
      // storage, so it must live until the value has been appended.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      AppendOctalQuoted(out, s);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub = rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      // Items end with a space, so a nested message reads as <name:"x" >, and one with nothing to
      // print as <>.
      out += '<';
      PrintItems(out, sub);
      out += '>';
      break;
    }
  }
}

// Each entry is printed as its own item under the field's name, in sorted order so that equal maps
// give equal text. Key and value are both written even when zero or empty, for example
// labels:<key:"a" value:"" > followed by a space.
void PrintMap(std::string& out, const Message& m, const FieldDescriptor* f) {
  const std::vector<const Message*> entries = internal::MapEntries(m, f, /*sorted=*/true);
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  for (const Message* e : entries) {
    out += f->name();
    out += ":<key:";
    PrintValue(out, *e, key, -1);
    out += " value:";
    PrintValue(out, *e, value, -1);
    out += " > ";
  }
}

// Prints known fields in declaration order, then unknown ones. Each item carries its own trailing
// space, so the text of a non-empty message ends in one: name:"a" ports:1 ports:2 and a space.
void PrintItems(std::string& out, const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  const bool proto3 = internal::IsProto3(d->file());
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The "real" variant leaves out the synthetic oneof that wraps a proto3 optional field; such a
    // field goes on to the ordinary singular path below.
    if (const auto* oneof = f->real_containing_oneof()) {
      // A oneof prints at its first member's position, as its set member.
      if (oneof->field(0) != f) continue;
      const FieldDescriptor* set = r->GetOneofFieldDescriptor(m, oneof);
      if (set == nullptr) continue;
      out += set->name();
      out += ':';
      // No zero check here: which member is set is information in itself, so a member set to 0
      // still prints.
      PrintValue(out, m, set, -1);
      out += ' ';
      continue;
    }
    if (f->is_map()) {
      PrintMap(out, m, f);
      continue;
    }
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int j = 0; j < n; ++j) {
        out += f->name();
        out += ':';
        PrintValue(out, m, f, j);
        out += ' ';
      }
      continue;
    }
    // Proto2 files go by presence, so a field explicitly set to zero is printed; proto3 files go
    // by the value test instead.
    if (proto3 ? !internal::ScalarNonZero(m, f) : !r->HasField(m, f)) continue;
    out += f->name();
    out += ':';
    PrintValue(out, m, f, -1);
    out += ' ';
  }
  PrintUnknown(out, r->GetUnknownFields(m));
}

}  // namespace

// A null message and an empty one stay distinguishable: "<nil>" for the first, an empty string for
// the second.
std::string TextForm(const google::protobuf::Message* m) {
  if (m == nullptr) return "<nil>";
  std::string out;
  PrintItems(out, *m);
  return out;
}

std::string EnumText(const google::protobuf::EnumDescriptor* e, int number) {
  const auto* v = e != nullptr ? e->FindValueByNumber(number) : nullptr;
  return v != nullptr ? v->name() : std::to_string(number);
}

}  // namespace ostrel::proto
