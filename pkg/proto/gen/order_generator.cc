#include "pkg/proto/gen/order_generator.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/stubs/strutil.h>

#include "pkg/proto/order/order.h"

namespace ostrel::proto::gen {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldOptions;
using google::protobuf::FileDescriptor;

constexpr char kWfl[] = "::google::protobuf::internal::WireFormatLite";

// Fields the generator writes itself, in a type it writes.
bool FieldWritable(const FieldDescriptor* f) {
  if (f->type() == FieldDescriptor::TYPE_GROUP) return false;
  if (f->options().weak()) return false;
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING &&
      f->options().ctype() != FieldOptions::STRING) {
    return false;
  }
  return true;
}

bool OwnFieldsWritable(const Descriptor* d) {
  if (d->file()->syntax() != FileDescriptor::SYNTAX_PROTO3) return false;
  if (d->options().map_entry() || d->extension_range_count() > 0 ||
      d->options().message_set_wire_format()) {
    return false;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    if (!FieldWritable(d->field(i))) return false;
  }
  return true;
}

// The message type whose values a field holds, as the writers see it: a
// map's value type (null for scalar values), else the field's own type.
const Descriptor* ValueType(const FieldDescriptor* f) {
  if (f->is_map()) return f->message_type()->map_value()->message_type();
  return f->message_type();
}

// Which types need an encoder and which can have one, remembered while one
// file is generated.
class Analysis {
 public:
  // The generated order differs for d or for a type that can appear in it.
  bool Reaches(const Descriptor* d) {
    auto it = reaches_.find(d);
    if (it != reaches_.end()) return it->second;
    return reaches_[d] = !order::GeneratedOrderMatches(d);
  }

  // d gets an encoder: it needs one, writes all its own fields, and every
  // message field whose type needs an encoder has one.
  bool Writable(const Descriptor* d) {
    if (!Reaches(d)) return false;
    auto it = writable_.find(d);
    if (it != writable_.end()) return it->second;
    // The types that need an encoder, reachable from d through such types.
    std::vector<const Descriptor*> group;
    std::set<const Descriptor*> seen{d};
    std::vector<const Descriptor*> stack{d};
    while (!stack.empty()) {
      const Descriptor* t = stack.back();
      stack.pop_back();
      group.push_back(t);
      for (int i = 0; i < t->field_count(); ++i) {
        const Descriptor* sub = ValueType(t->field(i));
        if (sub != nullptr && Reaches(sub) && seen.insert(sub).second) stack.push_back(sub);
      }
    }
    // The largest set that holds itself up: start from the types whose own
    // fields can be written and drop those with a field of a dropped type.
    std::map<const Descriptor*, bool> ok;
    for (const Descriptor* t : group) {
      auto known = writable_.find(t);
      ok[t] = known != writable_.end() ? known->second : OwnFieldsWritable(t);
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (const Descriptor* t : group) {
        if (!ok[t]) continue;
        for (int i = 0; i < t->field_count(); ++i) {
          const Descriptor* sub = ValueType(t->field(i));
          if (sub != nullptr && Reaches(sub) && !ok[sub]) {
            ok[t] = false;
            changed = true;
            break;
          }
        }
      }
    }
    for (const auto& [t, v] : ok) writable_[t] = v;
    return writable_[d];
  }

 private:
  std::map<const Descriptor*, bool> reaches_;
  std::map<const Descriptor*, bool> writable_;
};

using google::protobuf::compiler::cpp::FieldName;
using google::protobuf::compiler::cpp::StripProto;

// "::pkg::Outer_Inner" for pkg.Outer.Inner (a map entry's class ends in
// "_DoNotUse").
std::string ClassName(const Descriptor* d) {
  return google::protobuf::compiler::cpp::QualifiedClassName(d);
}

std::string WriterName(const Descriptor* d) {
  return "Write_" + google::protobuf::StringReplace(d->full_name(), ".", "_", /*replace_all=*/true);
}

// The writer and size function names of a scalar type.
const char* ScalarName(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_INT32: return "Int32";
    case FieldDescriptor::TYPE_INT64: return "Int64";
    case FieldDescriptor::TYPE_UINT32: return "UInt32";
    case FieldDescriptor::TYPE_UINT64: return "UInt64";
    case FieldDescriptor::TYPE_SINT32: return "SInt32";
    case FieldDescriptor::TYPE_SINT64: return "SInt64";
    case FieldDescriptor::TYPE_FIXED32: return "Fixed32";
    case FieldDescriptor::TYPE_FIXED64: return "Fixed64";
    case FieldDescriptor::TYPE_SFIXED32: return "SFixed32";
    case FieldDescriptor::TYPE_SFIXED64: return "SFixed64";
    case FieldDescriptor::TYPE_FLOAT: return "Float";
    case FieldDescriptor::TYPE_DOUBLE: return "Double";
    case FieldDescriptor::TYPE_BOOL: return "Bool";
    case FieldDescriptor::TYPE_ENUM: return "Enum";
    default: return nullptr;
  }
}

bool FixedWidth(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_BOOL: return true;
    default: return false;
  }
}

class FileWriter {
 public:
  FileWriter(const FileDescriptor* file, Analysis* analysis) : file_(file), analysis_(analysis) {
    for (int i = 0; i < file->message_type_count(); ++i) Collect(file->message_type(i));
  }

  std::string Header() const {
    std::ostringstream out;
    const std::string guard = "ORDER_" + Guard(StripProto(file_->name())) + "_H_";
    out << "// Generated by ostrel-order-gen from " << file_->name() << ". Do not edit.\n"
        << "#ifndef " << guard << "\n#define " << guard << "\n\n";
    if (!types_.empty()) {
      out << "#include <cstdint>\n\n#include <google/protobuf/io/coded_stream.h>\n\n"
          << "#include \"" << StripProto(file_->name()) << ".pb.h\"\n\n"
          << "namespace ostrel::proto::order::gen {\n\n";
      for (const Descriptor* d : types_) {
        out << "// Writes the fields of " << d->full_name() << " in the binding's order, into\n"
            << "// a stream over one flat array (ostrel::proto::order::EncodeAs).\n"
            << "uint8_t* " << WriterName(d) << "(const " << ClassName(d)
            << "& m, uint8_t* target, ::google::protobuf::io::EpsCopyOutputStream* stream);\n";
      }
      out << "\n}  // namespace ostrel::proto::order::gen\n\n";
    }
    out << "#endif  // " << guard << "\n";
    return out.str();
  }

  std::string Source() {
    std::ostringstream body;
    for (const Descriptor* d : types_) WriteType(d, body);
    std::ostringstream out;
    out << "// Generated by ostrel-order-gen from " << file_->name() << ". Do not edit.\n"
        << "#include \"" << StripProto(file_->name()) << ".order.h\"\n";
    if (types_.empty()) return out.str();
    out << "\n#include <cstddef>\n#include <cstring>\n#include <string>\n#include <type_traits>\n\n"
        << "#include <google/protobuf/map_entry_lite.h>\n"
        << "#include <google/protobuf/wire_format.h>\n"
        << "#include <google/protobuf/wire_format_lite.h>\n\n";
    for (const std::string& include : includes_) out << "#include \"" << include << "\"\n";
    out << "#include \"pkg/proto/order/order.h\"\n\n"
        << "namespace ostrel::proto::order::gen {\n\n"
        << body.str() << "}  // namespace ostrel::proto::order::gen\n\n"
        << "namespace {\n\nconst bool kRegistered = ::ostrel::proto::order::Register({\n";
    for (const Descriptor* d : types_) {
      out << "    {\"" << d->full_name() << "\", &::ostrel::proto::order::EncodeAs<" << ClassName(d)
          << ", &::ostrel::proto::order::gen::" << WriterName(d) << ">},\n";
    }
    out << "});\n\n}  // namespace\n";
    return out.str();
  }

 private:
  void Collect(const Descriptor* d) {
    if (analysis_->Writable(d)) types_.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i));
  }

  static std::string Guard(const std::string& path) {
    std::string out;
    for (char c : path) {
      out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A')
                    : ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ? c
                                                                         : '_');
    }
    return out;
  }

  void WriteType(const Descriptor* d, std::ostringstream& out) {
    std::vector<const FieldDescriptor*> plain, members;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      (f->real_containing_oneof() != nullptr ? members : plain).push_back(f);
    }
    auto by_number = [](const FieldDescriptor* a, const FieldDescriptor* b) {
      return a->number() < b->number();
    };
    std::sort(plain.begin(), plain.end(), by_number);
    std::sort(members.begin(), members.end(), by_number);
    out << "uint8_t* " << WriterName(d) << "(const " << ClassName(d)
        << "& m, uint8_t* target, ::google::protobuf::io::EpsCopyOutputStream* stream) {\n"
        << "  uint8_t* const start = target;\n";
    for (const FieldDescriptor* f : plain) WriteField(f, out);
    for (const FieldDescriptor* f : members) WriteField(f, out);
    // In the flat buffer the declared fields took their bytes; what the
    // cached size has beyond them is unknown fields.
    out << "  if (static_cast<std::size_t>(target - start) < "
           "static_cast<std::size_t>(m.GetCachedSize())) {\n"
        << "    target = ::google::protobuf::internal::WireFormat::"
           "InternalSerializeUnknownFieldsToArray(\n"
        << "        m.GetReflection()->GetUnknownFields(m), target, stream);\n"
        << "  }\n  return target;\n}\n\n";
  }

  // Writes one message value `value` of field f.
  void WriteMessage(const FieldDescriptor* f, const std::string& value, const std::string& indent,
                    std::ostringstream& out) {
    const Descriptor* sub = f->message_type();
    if (!analysis_->Writable(sub)) {
      out << indent << "target = " << kWfl << "::InternalWriteMessage(" << f->number() << ", "
          << value << ", " << value << ".GetCachedSize(), target, stream);\n";
      return;
    }
    if (sub->file() != file_) includes_.insert(StripProto(sub->file()->name()) + ".order.h");
    out << indent << "{\n"
        << indent << "  const " << ClassName(sub) << "& sub = " << value << ";\n"
        << indent << "  target = stream->EnsureSpace(target);\n"
        << indent << "  target = " << kWfl << "::WriteTagToArray(" << f->number() << ", " << kWfl
        << "::WIRETYPE_LENGTH_DELIMITED, target);\n"
        << indent
        << "  target = ::google::protobuf::io::CodedOutputStream::WriteVarint32ToArray("
           "static_cast<uint32_t>(sub.GetCachedSize()), target);\n"
        << indent << "  target = " << WriterName(sub) << "(sub, target, stream);\n"
        << indent << "}\n";
  }

  void VerifyUtf8(const FieldDescriptor* f, const std::string& value, const std::string& indent,
                  std::ostringstream& out) {
    if (f->type() != FieldDescriptor::TYPE_STRING) return;
    out << indent << kWfl << "::VerifyUtf8String(" << value << ".data(), static_cast<int>(" << value
        << ".length()), " << kWfl << "::SERIALIZE, \"" << f->full_name() << "\");\n";
  }

  void WriteField(const FieldDescriptor* f, std::ostringstream& out) {
    const std::string name = FieldName(f);
    const int number = f->number();
    out << "  // " << f->name() << " = " << number << "\n";
    if (f->is_repeated()) {
      WriteRepeated(f, name, out);
      return;
    }
    const std::string value = "m." + name + "()";
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        out << "  if (m.has_" << name << "()) {\n";
        WriteMessage(f, value, "    ", out);
        out << "  }\n";
        return;
      case FieldDescriptor::CPPTYPE_STRING:
        if (f->has_presence()) {
          out << "  if (m.has_" << name << "()) {\n";
        } else {
          out << "  if (!" << value << ".empty()) {\n";
        }
        VerifyUtf8(f, value, "    ", out);
        out << "    target = stream->Write"
            << (f->type() == FieldDescriptor::TYPE_STRING ? "String" : "Bytes") << "MaybeAliased("
            << number << ", " << value << ", target);\n  }\n";
        return;
      default: break;
    }
    const char* scalar = ScalarName(f->type());
    if (f->has_presence()) {
      out << "  if (m.has_" << name << "()) {\n";
    } else if (f->type() == FieldDescriptor::TYPE_FLOAT ||
               f->type() == FieldDescriptor::TYPE_DOUBLE) {
      const char* raw = f->type() == FieldDescriptor::TYPE_FLOAT ? "uint32_t" : "uint64_t";
      out << "  {\n    const auto value = " << value << ";\n    " << raw
          << " raw;\n    std::memcpy(&raw, &value, sizeof value);\n    if (raw != 0) {\n"
          << "      target = stream->EnsureSpace(target);\n      target = " << kWfl << "::Write"
          << scalar << "ToArray(" << number << ", value, target);\n    }\n  }\n";
      return;
    } else {
      out << "  if (" << value << " != 0) {\n";
    }
    out << "    target = stream->EnsureSpace(target);\n    target = " << kWfl << "::Write" << scalar
        << "ToArray(" << number << ", " << value << ", target);\n  }\n";
  }

  // A map, as the generated serializer writes it: each entry with the
  // generated entry writer, sorted by key when the stream is deterministic,
  // and the UTF-8 checks after each entry.
  void WriteMap(const FieldDescriptor* f, const std::string& name, std::ostringstream& out) {
    const Descriptor* entry = f->message_type();
    const FieldDescriptor* key = entry->map_key();
    const FieldDescriptor* value = entry->map_value();
    const char* sorter =
        key->type() == FieldDescriptor::TYPE_STRING ? "MapSorterPtr" : "MapSorterFlat";
    out << "  if (!m." << name << "().empty()) {\n"
        << "    using MapType = std::decay_t<decltype(m." << name << "())>;\n"
        << "    using WireHelper = " << ClassName(entry) << "::Funcs;\n"
        << "    const auto& map_field = m." << name << "();\n"
        << "    auto check_utf8 = [](const MapType::value_type& entry) {\n"
        << "      (void)entry;\n";
    VerifyUtf8(key, "entry.first", "      ", out);
    VerifyUtf8(value, "entry.second", "      ", out);
    out << "    };\n"
        << "    if (stream->IsSerializationDeterministic() && map_field.size() > 1) {\n"
        << "      for (const auto& entry : ::google::protobuf::internal::" << sorter
        << "<MapType>(map_field)) {\n";
    WriteEntry(f, "        ", out);
    out << "      }\n"
        << "    } else {\n"
        << "      for (const auto& entry : map_field) {\n";
    WriteEntry(f, "        ", out);
    out << "      }\n"
        << "    }\n"
        << "  }\n";
  }

  // One map entry; a message value that needs an encoder is written with it.
  void WriteEntry(const FieldDescriptor* f, const std::string& indent, std::ostringstream& out) {
    const FieldDescriptor* value = f->message_type()->map_value();
    const Descriptor* sub = value->message_type();
    if (sub == nullptr || !analysis_->Reaches(sub)) {
      out << indent << "target = WireHelper::InternalSerialize(" << f->number()
          << ", entry.first, entry.second, target, stream);\n";
    } else {
      out << indent << "target = stream->EnsureSpace(target);\n"
          << indent << "target = " << kWfl << "::WriteTagToArray(" << f->number() << ", " << kWfl
          << "::WIRETYPE_LENGTH_DELIMITED, target);\n"
          << indent
          << "target = ::google::protobuf::io::CodedOutputStream::WriteVarint32ToArray("
             "static_cast<uint32_t>(WireHelper::GetCachedSize(entry.first, entry.second)), "
             "target);\n"
          << indent
          << "target = WireHelper::KeyTypeHandler::Write(1, entry.first, target, stream);\n";
      WriteMessage(value, "entry.second", indent, out);
    }
    out << indent << "check_utf8(entry);\n";
  }

  void WriteRepeated(const FieldDescriptor* f, const std::string& name, std::ostringstream& out) {
    if (f->is_map()) {
      WriteMap(f, name, out);
      return;
    }
    const int number = f->number();
    const std::string element = "m." + name + "(i)";
    const std::string loop = "  for (int i = 0, n = m." + name + "_size(); i < n; ++i) {\n";
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        out << loop;
        WriteMessage(f, element, "    ", out);
        out << "  }\n";
        return;
      case FieldDescriptor::CPPTYPE_STRING:
        out << loop << "    const std::string& s = " << element << ";\n";
        VerifyUtf8(f, "s", "    ", out);
        out << "    target = stream->Write"
            << (f->type() == FieldDescriptor::TYPE_STRING ? "String" : "Bytes") << "(" << number
            << ", s, target);\n  }\n";
        return;
      default: break;
    }
    const char* scalar = ScalarName(f->type());
    if (!f->is_packed()) {
      out << loop << "    target = stream->EnsureSpace(target);\n    target = " << kWfl << "::Write"
          << scalar << "ToArray(" << number << ", " << element << ", target);\n  }\n";
      return;
    }
    if (FixedWidth(f->type())) {
      out << "  if (m." << name << "_size() > 0) {\n    target = stream->WriteFixedPacked("
          << number << ", m." << name << "(), target);\n  }\n";
      return;
    }
    out << "  {\n    const int byte_size = static_cast<int>(" << kWfl << "::" << scalar << "Size(m."
        << name << "()));\n    if (byte_size > 0) {\n      target = stream->Write" << scalar
        << "Packed(" << number << ", m." << name << "(), byte_size, target);\n    }\n  }\n";
  }

  const FileDescriptor* const file_;
  Analysis* const analysis_;
  std::vector<const Descriptor*> types_;
  std::set<std::string> includes_;
};

}  // namespace

bool OrderGenerator::Generate(const FileDescriptor* file, const std::string& /*parameter*/,
                              google::protobuf::compiler::GeneratorContext* context,
                              std::string* /*error*/) const {
  Analysis analysis;
  FileWriter writer(file, &analysis);
  const std::string base = StripProto(file->name());
  auto write = [context](const std::string& name, const std::string& text) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> stream(context->Open(name));
    google::protobuf::io::Printer printer(stream.get(), '$');
    printer.WriteRaw(text.data(), static_cast<int>(text.size()));
    return !printer.failed();
  };
  return write(base + ".order.h", writer.Header()) && write(base + ".order.cc", writer.Source());
}

}  // namespace ostrel::proto::gen
