// The check plan of a message: which field texts are checked, by which checks, in
// which order, with which reason texts. Built from the `(validate.rules)` field options
// and `(validate.required)` oneof options; both the C++ emitter and the dump read it.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace ostrel::validation::gen {

// One value test with a fixed reason text.
struct ValueCheck {
  std::string label;   // dump form, e.g. "> 0", "length >= 1 bytes", "in [0s, 1193046h28m16s)"
  std::string reason;  // e.g. "value must be greater than 0"
  std::string fail;    // C++ condition that holds when the check fails; "$v$" is the value
  std::string decl;    // namespace-scope declaration the condition needs (lookup sets), or empty
};

// Rules applied to one value: a singular field, a list item or a map value.
struct ValuePlan {
  bool required = false;  // message, Duration or wrapper must be present
  bool duration = false;  // Duration: convert (valid duration) before the value checks
  bool wrapper = false;   // wrapper: value checks read the wrapped value when present
  std::vector<ValueCheck> checks;
  bool embedded = false;  // an API message: run its own Validate
  const google::protobuf::Descriptor* embedded_type = nullptr;

  bool empty() const { return !required && !duration && checks.empty() && !embedded; }
};

enum class Shape { kSingle, kList, kMap };

// One row of the table: a field (plain or oneof member) or the `set` check of a
// required oneof (field == nullptr).
struct FieldPlan {
  const google::protobuf::FieldDescriptor* field = nullptr;
  const google::protobuf::OneofDescriptor* oneof = nullptr;  // containing oneof, or the set oneof
  std::string text;                                          // field text, e.g. "PortValue"
  Shape shape = Shape::kSingle;
  std::vector<ValueCheck> count_checks;  // item counts of a list
  ValuePlan value;                       // the value, or each item / value
};

struct OneofPlan {
  const google::protobuf::OneofDescriptor* oneof = nullptr;
  bool required = false;
  std::vector<FieldPlan> members;  // members with a row, in declaration order
};

struct MessagePlan {
  const google::protobuf::Descriptor* message = nullptr;
  std::string binding_name;       // "Cluster_LbSubsetConfig"
  bool has_error_type = false;    // a rule or a field of message type
  std::vector<FieldPlan> plain;   // plain fields with a row, in declaration order
  std::vector<OneofPlan> oneofs;  // every real oneof, in declaration order

  // Whether any check runs: a field row, or a oneof with members or required.
  bool HasRows() const;
};

// Whether validation enters messages of this type: only the API's own messages (the
// `ostrel` packages), never well-known types, the RPC status or the rules schema.
bool IsApiMessage(const google::protobuf::Descriptor* d);

// Whether a file gets validators: files of the `ostrel` packages.
bool IsApiFile(const google::protobuf::FileDescriptor* f);

// Binding name: enclosing message names and its own, outermost first, joined by '_'.
std::string BindingName(const google::protobuf::Descriptor* d);

// Builds the plan of one message. On an unsupported rule kind or a rule that does not
// fit its field, returns false and sets *error to a text naming the file and field.
bool BuildPlan(const google::protobuf::Descriptor* d, MessagePlan* plan, std::string* error);

// The table rows of a plan, one line per row: "| `Msg` | `Field` | checks | reasons |".
std::vector<std::string> DumpRows(const MessagePlan& plan);

}  // namespace ostrel::validation::gen
