#include "pkg/validation/gen/generator.h"

#include <cctype>
#include <memory>
#include <sstream>

#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/stubs/strutil.h>

#include "pkg/validation/gen/text.h"

namespace ostrel::validation::gen {

namespace gp = google::protobuf;
using gp::Descriptor;
using gp::FieldDescriptor;
using gp::FileDescriptor;

namespace {

// Spaces per indentation level of the generated code.
constexpr int kIndentWidth = 2;

std::string Base(const FileDescriptor* file) { return gp::compiler::cpp::StripProto(file->name()); }

std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to) {
  return gp::StringReplace(s, from, to, /*replace_all=*/true);
}

// "::a::b" for package "a.b".
std::string QualifiedNamespace(const std::string& package) {
  return package.empty() ? "" : "::" + ReplaceAll(package, ".", "::");
}

std::string CppString(const std::string& s) { return "\"" + gp::CEscape(s) + "\""; }

std::string ErrorClass(const MessagePlan& p) { return p.binding_name + "ValidationError"; }

void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>* out) {
  if (d->options().map_entry()) return;
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

class Emitter {
 public:
  explicit Emitter(std::ostringstream* out) : out_(*out) {}

  void Line(int indent, const std::string& s) {
    out_ << std::string(indent * kIndentWidth, ' ') << s << "\n";
  }

  void Fail(int indent, const std::string& field_text, const std::string& reason,
            const std::string& cause = "") {
    Line(indent, "return ::ostrel::validation::Fail<Err>(" + field_text + ", " + CppString(reason) +
                     (cause.empty() ? "" : ", std::move(" + cause + ")") + ");");
  }

  // The checks of one value. `value`: expression of the value; `has`: presence of a
  // message value, or empty when it is always present (list item, map value) or a scalar.
  void Value(int indent, const ValuePlan& plan, const std::string& value, const std::string& has,
             const std::string& field_text) {
    if (plan.required) {
      Line(indent, "if (!" + has + ") {");
      Fail(indent + 1, field_text, "value is required");
      Line(indent, "}");
    }
    if (plan.duration) {
      Line(indent, has.empty() ? "{" : "if (" + has + ") {");
      Line(indent + 1, "int64_t ns = 0;");
      Line(indent + 1,
           "if (auto cause = ::ostrel::validation::DurationToNanos(" + value + ", &ns)) {");
      Fail(indent + 2, field_text, "value is not a valid duration", "cause");
      Line(indent + 1, "}");
      Checks(indent + 1, plan.checks, "ns", field_text);
      Line(indent, "}");
    } else if (plan.wrapper) {
      if (!plan.checks.empty()) {
        Line(indent, has.empty() ? "{" : "if (" + has + ") {");
        Line(indent + 1, "const auto wrapped = " + value + ".value();");
        Checks(indent + 1, plan.checks, "wrapped", field_text);
        Line(indent, "}");
      }
    } else {
      Checks(indent, plan.checks, value, field_text);
    }
    if (plan.embedded) {
      const std::string ns = QualifiedNamespace(plan.embedded_type->file()->package());
      int inner = indent;
      if (!has.empty()) {
        Line(indent, "if (" + has + ") {");
        ++inner;
      }
      Line(inner, "if (auto cause = " + ns + "::Validate(&" + value + ")) {");
      Fail(inner + 1, field_text, "embedded message failed validation", "cause");
      Line(inner, "}");
      if (!has.empty()) Line(indent, "}");
    }
  }

  void Checks(int indent, const std::vector<ValueCheck>& checks, const std::string& value,
              const std::string& field_text) {
    for (const auto& c : checks) {
      Line(indent, "if (" + ReplaceAll(c.fail, "$v$", value) + ") {");
      Fail(indent + 1, field_text, c.reason);
      Line(indent, "}");
    }
  }

  void Field(int indent, const FieldPlan& fp) {
    const FieldDescriptor* f = fp.field;
    const std::string name = gp::compiler::cpp::FieldName(f);
    const std::string text = CppString(fp.text);
    Line(indent, "// " + f->name());
    if (fp.shape == Shape::kSingle) {
      const bool is_message = f->type() == FieldDescriptor::TYPE_MESSAGE;
      Value(indent, fp.value, "m->" + name + "()", is_message ? "m->has_" + name + "()" : "", text);
      return;
    }
    Line(indent, "{");
    if (fp.shape == Shape::kList) {
      Checks(indent + 1, fp.count_checks, "m->" + name + "_size()", text);
      if (!fp.value.empty()) {
        Line(indent + 1, "for (int i = 0; i < m->" + name + "_size(); ++i) {");
        Line(indent + 2, "const auto& item = m->" + name + "(i);");
        Value(indent + 2, fp.value, "item", "", "::ostrel::validation::Indexed(" + text + ", i)");
        Line(indent + 1, "}");
      }
    } else {
      const FieldDescriptor* key = f->message_type()->map_key();
      std::string key_expr = "kv.first";
      switch (key->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: break;
        case FieldDescriptor::CPPTYPE_BOOL: key_expr = "static_cast<bool>(kv.first)"; break;
        case FieldDescriptor::CPPTYPE_UINT32:
        case FieldDescriptor::CPPTYPE_UINT64: key_expr = "static_cast<uint64_t>(kv.first)"; break;
        default: key_expr = "static_cast<int64_t>(kv.first)"; break;
      }
      Line(indent + 1, "for (const auto& kv : m->" + name + "()) {");
      Line(indent + 2, "const auto& item = kv.second;");
      Value(indent + 2, fp.value, "item", "",
            "::ostrel::validation::Keyed(" + text + ", " + key_expr + ")");
      Line(indent + 1, "}");
    }
    Line(indent, "}");
  }

 private:
  std::ostringstream& out_;
};

// "namespace a {\nnamespace b {\n" for package "a.b".
std::string NamespaceOpen(const std::string& package) {
  if (package.empty()) return "";
  return "namespace " + ReplaceAll(package, ".", " {\nnamespace ") + " {\n";
}

std::string NamespaceClose(const std::string& package) {
  if (package.empty()) return "";
  return "}  // namespace " + ReplaceAll(package, ".", "::") + "\n";
}

void CloseAll(const std::string& package, std::ostringstream* out) {
  std::size_t n = package.empty() ? 0 : 1;
  for (char c : package) n += c == '.';
  for (std::size_t i = 0; i + 1 < n; ++i) *out << "}\n";
  *out << NamespaceClose(package);
}

// The value of the last `dump=` item of the parameter, or "".
std::string ParseDump(const std::string& parameter) {
  std::vector<std::pair<std::string, std::string>> items;
  gp::compiler::ParseGeneratorParameter(parameter, &items);
  std::string dump;
  for (const auto& [key, value] : items) {
    if (key == "dump") dump = value;
  }
  return dump;
}

bool WriteFile(gp::compiler::GeneratorContext* context, const std::string& name,
               const std::string& content) {
  std::unique_ptr<gp::io::ZeroCopyOutputStream> stream(context->Open(name));
  gp::io::Printer printer(stream.get(), '$');
  printer.WriteRaw(content.data(), static_cast<int>(content.size()));
  return !printer.failed();
}

}  // namespace

bool PlanFile(const FileDescriptor* file, std::vector<MessagePlan>* plans, std::string* error) {
  plans->clear();
  if (!IsApiFile(file)) return true;
  std::vector<const Descriptor*> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    CollectMessages(file->message_type(i), &messages);
  }
  for (const Descriptor* d : messages) {
    MessagePlan plan;
    if (!BuildPlan(d, &plan, error)) return false;
    plans->push_back(std::move(plan));
  }
  return true;
}

std::string EmitHeader(const FileDescriptor* file, const std::vector<MessagePlan>& plans) {
  std::ostringstream out;
  out << "// Validators of " << file->name()
      << ", generated by ostrel-validation-gen. Do not edit.\n";
  out << "#pragma once\n\n";
  if (!IsApiFile(file)) return out.str();
  out << "#include <memory>\n\n";
  out << "#include \"pkg/validation/validation.h\"\n";
  out << "#include \"" << Base(file) << ".pb.h\"\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    if (IsApiFile(file->dependency(i))) {
      out << "#include \"" << Base(file->dependency(i)) << ".validation.h\"\n";
    }
  }
  out << "\n" << NamespaceOpen(file->package()) << "\n";
  for (const MessagePlan& p : plans) {
    const std::string cls = gp::compiler::cpp::ClassName(p.message);
    if (p.has_error_type) {
      const std::string err = ErrorClass(p);
      out << "// Validation error of " << p.message->full_name() << ".\n";
      out << "class " << err << " final : public ::ostrel::validation::ValidationError {\n";
      out << " public:\n";
      out << "  " << err << "(std::string field, std::string reason,\n";
      out << "      std::shared_ptr<const ::ostrel::validation::ErrorValue> cause = nullptr, bool "
             "key = false)\n";
      out << "      : ValidationError(\"" << p.binding_name
          << "\", std::move(field), std::move(reason), std::move(cause), key) {}\n";
      out << "};\n\n";
    }
    out << "// Validates a " << p.message->full_name()
        << "; nullptr when valid (also when absent).\n";
    out << "::ostrel::validation::ValidationErrorPtr Validate(const " << cls << "* m);\n";
    out << "inline ::ostrel::validation::ValidationErrorPtr Validate(const " << cls
        << "& m) { return Validate(&m); }\n\n";
  }
  CloseAll(file->package(), &out);
  return out.str();
}

std::string EmitSource(const FileDescriptor* file, const std::vector<MessagePlan>& plans) {
  std::ostringstream out;
  out << "// Validators of " << file->name()
      << ", generated by ostrel-validation-gen. Do not edit.\n";
  out << "#include \"" << Base(file) << ".validation.h\"\n";
  if (!IsApiFile(file)) return out.str();
  out << "\n#include <cstdint>\n#include <string>\n#include <string_view>\n#include <utility>\n\n";
  out << NamespaceOpen(file->package()) << "\n";

  // Lookup sets: fixed constant arrays, one per field that uses one.
  std::vector<std::string> decls;
  auto collect = [&](const FieldPlan& fp) {
    for (const auto& c : fp.value.checks) {
      if (!c.decl.empty()) decls.push_back(c.decl);
    }
  };
  for (const MessagePlan& p : plans) {
    for (const auto& fp : p.plain) collect(fp);
    for (const auto& op : p.oneofs) {
      for (const auto& fp : op.members) collect(fp);
    }
  }
  if (!decls.empty()) {
    out << "namespace {\n\n";
    for (const auto& d : decls) out << d << "\n";
    out << "\n}  // namespace\n\n";
  }

  Emitter e(&out);
  for (const MessagePlan& p : plans) {
    const std::string cls = gp::compiler::cpp::ClassName(p.message);
    out << "::ostrel::validation::ValidationErrorPtr Validate(const " << cls << "* m) {\n";
    if (!p.HasRows()) {
      out << "  (void)m;\n  return nullptr;\n}\n\n";
      continue;
    }
    out << "  if (m == nullptr) return nullptr;\n";
    out << "  using Err = " << ErrorClass(p) << ";\n";
    for (const auto& fp : p.plain) e.Field(1, fp);
    for (const auto& op : p.oneofs) {
      if (op.members.empty() && !op.required) continue;
      out << "  switch (m->" << op.oneof->name() << "_case()) {\n";
      for (const auto& fp : op.members) {
        out << "    case " << gp::compiler::cpp::QualifiedOneofCaseConstantName(fp.field)
            << ": {\n";
        e.Field(3, fp);
        out << "      break;\n    }\n";
      }
      if (op.required) {
        std::string upper = op.oneof->name();
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out << "    case " << cls << "::" << upper << "_NOT_SET:\n";
        e.Fail(3, CppString(FieldText(op.oneof->name())), "value is required");
      }
      out << "    default:\n      break;\n  }\n";
    }
    out << "  return nullptr;\n}\n\n";
  }
  CloseAll(file->package(), &out);
  return out.str();
}

std::string DumpFile(const FileDescriptor* file, const std::vector<MessagePlan>& plans) {
  std::ostringstream out;
  out << "## " << file->name() << "\n\n";
  if (plans.empty()) {
    out << "(no validators)\n\n";
    return out.str();
  }
  out << "| Message | Field | Checks, in order | Reason texts |\n|---|---|---|---|\n";
  for (const MessagePlan& p : plans) {
    for (const auto& row : DumpRows(p)) out << row << "\n";
  }
  out << "\nError types:";
  for (const MessagePlan& p : plans) {
    if (p.has_error_type) out << " " << ErrorClass(p);
  }
  out << "\nNo error type:";
  for (const MessagePlan& p : plans) {
    if (!p.has_error_type) out << " " << p.binding_name;
  }
  out << "\n\n";
  return out.str();
}

bool ValidatorGenerator::Generate(const FileDescriptor* file, const std::string& parameter,
                                  gp::compiler::GeneratorContext* context,
                                  std::string* error) const {
  return GenerateAll({file}, parameter, context, error);
}

bool ValidatorGenerator::GenerateAll(const std::vector<const FileDescriptor*>& files,
                                     const std::string& parameter,
                                     gp::compiler::GeneratorContext* context,
                                     std::string* error) const {
  const std::string dump = ParseDump(parameter);
  std::string text;
  int messages = 0;
  int with_error_type = 0;
  for (const FileDescriptor* file : files) {
    std::vector<MessagePlan> plans;
    if (!PlanFile(file, &plans, error)) return false;
    if (!dump.empty()) {
      text += DumpFile(file, plans);
      for (const auto& p : plans) {
        ++messages;
        with_error_type += p.has_error_type ? 1 : 0;
      }
      continue;
    }
    if (!WriteFile(context, Base(file) + ".validation.h", EmitHeader(file, plans)) ||
        !WriteFile(context, Base(file) + ".validation.cc", EmitSource(file, plans))) {
      *error = file->name() + ": cannot write the generated validators";
      return false;
    }
  }
  if (!dump.empty()) {
    text += "Messages: " + std::to_string(messages) +
            ", with an error type: " + std::to_string(with_error_type) + "\n";
    if (!WriteFile(context, dump, text)) {
      *error = "cannot write " + dump;
      return false;
    }
  }
  return true;
}

}  // namespace ostrel::validation::gen
