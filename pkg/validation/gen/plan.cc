#include "pkg/validation/gen/plan.h"

#include <cctype>
#include <cstdint>
#include <set>
#include <string_view>
#include <type_traits>

#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/stubs/strutil.h>

#include "pkg/validation/gen/text.h"
#include "pkg/validation/validation.h"
#include "validate/validate.pb.h"

namespace ostrel::validation::gen {

namespace gp = google::protobuf;
using gp::Descriptor;
using gp::FieldDescriptor;
using gp::OneofDescriptor;

namespace {

// Packages of the API's own schema files: "ostrel" and those below it.
constexpr std::string_view kApiPackage = "ostrel";
// The trailing dot makes the prefix test stop at a package boundary: "ostrel.api" matches,
// "ostrelx" does not.
constexpr std::string_view kApiSubpackagePrefix = "ostrel.";

// The dump's cell for a check without a reason text of its own: an em dash.
constexpr char kNoReason[] = "\xE2\x80\x94";

// The bounds of a numeric rule kind, read from its rules message.
template <class T>
struct NumberRules {
  const gp::Message* rules;
  bool has_gt, has_gte, has_lt, has_lte;
  T gt, gte, lt, lte;
};
template <class T, class Rules>
NumberRules<T> Numbers(const Rules& r) {
  return {&r, r.has_gt(), r.has_gte(), r.has_lt(), r.has_lte(), r.gt(), r.gte(), r.lt(), r.lte()};
}

// What sets one numeric rule kind apart: its name, the field and wrapper
// types it applies to, and how its bounds print in texts and in C++.
template <class T>
struct NumberKind {
  const char* word;  // "uint32"
  FieldDescriptor::Type type;
  const char* wrapper;       // "google.protobuf.UInt32Value"
  const char* wrapper_name;  // "UInt32Value"
  std::string (*show)(T);
  std::string (*lit)(T);
};

// Collects the first error met while planning one message.
class Planner {
 public:
  explicit Planner(const Descriptor* d) : message_(d) {}

  // Always returns false, so that callers can record the error and leave in one return statement.
  // Later calls keep the first text.
  bool Fail(const FieldDescriptor* f, const std::string& what) {
    if (error_.empty()) {
      error_ = f->file()->name() + ": field " + f->full_name() + ": " + what +
               " (the validator generator supports only the rule kinds the API uses)";
    }
    return false;
  }
  const std::string& error() const { return error_; }

  // Rejects any rule of `rules` outside `allowed`.
  bool OnlyFields(const FieldDescriptor* f, const gp::Message& rules, const std::string& kind,
                  const std::set<std::string>& allowed) {
    // ListFields reports only the members that are set, so an unsupported rule matters only when
    // the schema uses it. With gt and lt allowed, a set `const` fails and an unset one passes.
    std::vector<const FieldDescriptor*> set;
    rules.GetReflection()->ListFields(rules, &set);
    for (const FieldDescriptor* r : set) {
      if (allowed.count(r->name()) == 0) {
        return Fail(f, "unsupported rule `" + kind + "." + r->name() + "`");
      }
    }
    // A rule member that the compiled-in rules schema does not know ends up among the unknown
    // fields, where ListFields cannot see it. Without this test it would be dropped and the field
    // checked less strictly than its schema asks.
    if (!rules.GetReflection()->GetUnknownFields(rules).empty()) {
      return Fail(f, "unknown rule in `" + kind + "`");
    }
    return true;
  }

  // Adds the checks of one rule set to *out. With item set, f is the list field and the rules
  // apply to each element. On false, *out may be partly filled and has to be discarded.
  bool PlanValue(const FieldDescriptor* f, const validate::FieldRules& rules, bool item,
                 ValuePlan* out);
  // Plans a whole field: shape, item counts, value rules, then embedded validation. It succeeds
  // with an empty plan for a field that needs no check, and the caller decides whether that makes
  // a row.
  bool PlanField(const FieldDescriptor* f, FieldPlan* out);

 private:
  // One method per rule kind; each checks that the kind fits the field and
  // adds its checks to `out`.
  template <class T>
  bool PlanNumber(const FieldDescriptor* f, const NumberRules<T>& r, bool scalar_shape,
                  const NumberKind<T>& kind, ValuePlan* out);
  bool PlanString(const FieldDescriptor* f, const validate::StringRules& r, bool scalar_shape,
                  const std::string& set_name, ValuePlan* out);
  bool PlanBytes(const FieldDescriptor* f, const validate::BytesRules& r, bool scalar_shape,
                 ValuePlan* out);
  bool PlanEnum(const FieldDescriptor* f, const validate::EnumRules& r, bool scalar_shape,
                const std::string& set_name, ValuePlan* out);
  bool PlanMessage(const FieldDescriptor* f, const validate::MessageRules& r, bool item,
                   ValuePlan* out);
  bool PlanDuration(const FieldDescriptor* f, const validate::DurationRules& r, bool item,
                    ValuePlan* out);

  // Turns at most one lower and one upper bound into at most one check, appended to *out. A
  // bound's value counts only when its has_ flag is set. `show` writes values for the label and
  // reason, `lit` writes them as C++ literals for the condition.
  template <class T>
  bool Bounds(const FieldDescriptor* f, bool has_gt, T gt, bool has_gte, T gte, bool has_lt, T lt,
              bool has_lte, T lte, std::string (*show)(T), std::string (*lit)(T),
              std::vector<ValueCheck>* out);

  // Used for naming lookup sets, which is why a Planner must not be shared between messages.
  const Descriptor* message_;
  // Empty until the first failure.
  std::string error_;
};

// Each Show/Lit pair gives the two spellings Bounds needs: 5 is shown as "5" to the reader and
// written as "5u" in generated code, where the suffix keeps the comparison unsigned.
std::string ShowU32(uint32_t v) { return std::to_string(v); }
std::string LitU32(uint32_t v) { return std::to_string(v) + "u"; }
std::string ShowU64(uint64_t v) { return std::to_string(v); }
std::string LitU64(uint64_t v) { return std::to_string(v) + "ull"; }
std::string ShowDouble(double v) { return FormatDouble(v); }
std::string LitDouble(double v) { return DoubleLiteral(v); }
std::string ShowNanos(int64_t v) { return FormatDurationNanos(v); }
std::string LitNanos(int64_t v) {
  // The smallest int64 has no direct literal, because C++ reads the minus sign as an operator on a
  // positive number that does not fit. The macro name avoids that; -5 becomes INT64_C(-5).
  return v == INT64_MIN ? "INT64_MIN" : "INT64_C(" + std::to_string(v) + ")";
}

const NumberKind<uint32_t> kUint32Kind = {
    "uint32", FieldDescriptor::TYPE_UINT32, "google.protobuf.UInt32Value", "UInt32Value", ShowU32,
    LitU32};
const NumberKind<uint64_t> kUint64Kind = {
    "uint64", FieldDescriptor::TYPE_UINT64, "google.protobuf.UInt64Value", "UInt64Value", ShowU64,
    LitU64};
const NumberKind<double> kDoubleKind = {"double",
                                        FieldDescriptor::TYPE_DOUBLE,
                                        "google.protobuf.DoubleValue",
                                        "DoubleValue",
                                        ShowDouble,
                                        LitDouble};

// The rules' Duration bound in nanoseconds, checked as the validators check
// values.
bool RuleNanos(const gp::Duration& d, int64_t* out) {
  // DurationToNanos signals success with a null result, so anything else means the bound cannot be
  // used.
  return ostrel::validation::DurationToNanos(d, out) == nullptr;
}

// Compares the full name without a leading dot. For a repeated field, type() and message_type()
// describe the element, so this also works for list items. It is used for Duration as well as for
// the wrapper types.
bool IsWrapper(const FieldDescriptor* f, const char* full_name) {
  return f->type() == FieldDescriptor::TYPE_MESSAGE && f->message_type()->full_name() == full_name;
}

// C++ identifier fragment for lookup-set names.
std::string Ident(const std::string& s) {
  std::string out;
  // The cast is needed because isalnum has undefined behaviour for negative char values. Each
  // other character becomes one underscore, so the length stays the same.
  for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

template <class T>
bool Planner::Bounds(const FieldDescriptor* f, bool has_gt, T gt, bool has_gte, T gte, bool has_lt,
                     T lt, bool has_lte, T lte, std::string (*show)(T), std::string (*lit)(T),
                     std::vector<ValueCheck>* out) {
  // Two bounds on the same side are refused rather than merged, so the code below can pick either
  // one by its flag.
  if (has_gt && has_gte) return Fail(f, "both `gt` and `gte` set");
  if (has_lt && has_lte) return Fail(f, "both `lt` and `lte` set");
  const bool has_lower = has_gt || has_gte;
  const bool has_upper = has_lt || has_lte;
  // A rule set without bounds is valid and adds no check.
  if (!has_lower && !has_upper) return true;
  ValueCheck c;
  if (has_lower && has_upper) {
    // From here both ends are present, and gt or lt tells whether an end is open.
    const T lo = has_gt ? gt : gte;
    const T hi = has_lt ? lt : lte;
    // Equal ends are refused too, even when both are inclusive: gte 5 with lte 5 fails here.
    if (!(lo < hi)) return Fail(f, "exclusive range (lower bound not below upper bound)");
    const std::string range =
        std::string(has_gt ? "(" : "[") + show(lo) + ", " + show(hi) + (has_lt ? ")" : "]");
    c.label = "in " + range;
    c.reason = "value must be inside range " + range;
    // The condition is the negation of the range, so an open end fails on equality. For uint32
    // with gt 0 and lte 10 the label is "in (0, 10]" and the condition "$v$ <= 0u || $v$ > 10u".
    c.fail = std::string("$v$ ") + (has_gt ? "<=" : "<") + " " + lit(lo) + " || $v$ " +
             (has_lt ? ">=" : ">") + " " + lit(hi);
  } else if (has_gt) {
    c.label = "> " + show(gt);
    c.reason = "value must be greater than " + show(gt);
    c.fail = "$v$ <= " + lit(gt);
  } else if (has_gte) {
    c.label = ">= " + show(gte);
    c.reason = "value must be greater than or equal to " + show(gte);
    c.fail = "$v$ < " + lit(gte);
  } else if (has_lt) {
    c.label = "< " + show(lt);
    c.reason = "value must be less than " + show(lt);
    c.fail = "$v$ >= " + lit(lt);
  } else {
    c.label = "<= " + show(lte);
    c.reason = "value must be less than or equal to " + show(lte);
    c.fail = "$v$ > " + lit(lte);
  }
  // Both ends of a range share this single check, and so a single reason text.
  out->push_back(std::move(c));
  return true;
}

template <class T>
bool Planner::PlanNumber(const FieldDescriptor* f, const NumberRules<T>& r, bool scalar_shape,
                         const NumberKind<T>& kind, ValuePlan* out) {
  if (!OnlyFields(f, *r.rules, kind.word, {"gt", "gte", "lt", "lte"})) return false;
  const bool wrapper = IsWrapper(f, kind.wrapper);
  if (!scalar_shape || (f->type() != kind.type && !wrapper)) {
    return Fail(f, std::string("`") + kind.word + "` rules on a field that is not a " + kind.word +
                       " or " + kind.wrapper_name);
  }
  if constexpr (std::is_floating_point_v<T>) {
    for (T b : {r.gt, r.gte, r.lt, r.lte}) {
      if (b != b || b - b != 0) {
        return Fail(f, std::string("`") + kind.word + "` bound that is not a finite number");
      }
    }
  }
  out->wrapper = wrapper;
  return Bounds<T>(f, r.has_gt, r.gt, r.has_gte, r.gte, r.has_lt, r.lt, r.has_lte, r.lte, kind.show,
                   kind.lit, &out->checks);
}

bool Planner::PlanString(const FieldDescriptor* f, const validate::StringRules& r,
                         bool scalar_shape, const std::string& set_name, ValuePlan* out) {
  if (!OnlyFields(f, r, "string", {"min_len", "min_bytes", "max_bytes", "in"})) return false;
  if (!scalar_shape || f->type() != FieldDescriptor::TYPE_STRING) {
    return Fail(f, "`string` rules on a field that is not a string");
  }
  if (r.has_min_len()) {
    const std::string n = std::to_string(r.min_len());
    out->checks.push_back({"length >= " + n + " runes",
                           "value length must be at least " + n + " runes",
                           "::ostrel::validation::RuneCount($v$) < " + n + "ull", ""});
  }
  if (r.has_min_bytes() && r.has_max_bytes()) {
    const std::string lo = std::to_string(r.min_bytes());
    const std::string hi = std::to_string(r.max_bytes());
    if (r.min_bytes() == r.max_bytes()) {
      out->checks.push_back({"length = " + lo + " bytes", "value length must be " + lo + " bytes",
                             "$v$.size() != " + lo + "ull", ""});
    } else if (r.min_bytes() < r.max_bytes()) {
      out->checks.push_back(
          {"length " + lo + ".." + hi + " bytes",
           "value length must be between " + lo + " and " + hi + " bytes, inclusive",
           "$v$.size() < " + lo + "ull || $v$.size() > " + hi + "ull", ""});
    } else {
      return Fail(f, "`string.min_bytes` above `string.max_bytes`");
    }
  } else if (r.has_min_bytes()) {
    const std::string n = std::to_string(r.min_bytes());
    out->checks.push_back({"length >= " + n + " bytes",
                           "value length must be at least " + n + " bytes",
                           "$v$.size() < " + n + "ull", ""});
  } else if (r.has_max_bytes()) {
    const std::string n = std::to_string(r.max_bytes());
    out->checks.push_back({"length <= " + n + " bytes",
                           "value length must be at most " + n + " bytes",
                           "$v$.size() > " + n + "ull", ""});
  }
  if (r.in_size() > 0) {
    std::string label = "in {";
    std::string reason = "value must be in list [";
    std::string decl = "constexpr std::string_view " + set_name + "_In[] = {";
    for (int i = 0; i < r.in_size(); ++i) {
      label += (i ? ", " : "") + r.in(i);
      reason += (i ? " " : "") + r.in(i);
      decl += std::string(i ? ", " : "") + "\"" + gp::CEscape(r.in(i)) + "\"";
    }
    out->checks.push_back({label + "}", reason + "]",
                           "!::ostrel::validation::Contains(" + set_name + "_In, $v$)",
                           decl + "};"});
  }
  return true;
}

bool Planner::PlanBytes(const FieldDescriptor* f, const validate::BytesRules& r, bool scalar_shape,
                        ValuePlan* out) {
  if (!OnlyFields(f, r, "bytes", {"min_len"})) return false;
  if (!scalar_shape || f->type() != FieldDescriptor::TYPE_BYTES) {
    return Fail(f, "`bytes` rules on a field that is not bytes");
  }
  const std::string n = std::to_string(r.min_len());
  out->checks.push_back({"length >= " + n + " bytes",
                         "value length must be at least " + n + " bytes",
                         "$v$.size() < " + n + "ull", ""});
  return true;
}

bool Planner::PlanEnum(const FieldDescriptor* f, const validate::EnumRules& r, bool scalar_shape,
                       const std::string& set_name, ValuePlan* out) {
  if (!OnlyFields(f, r, "enum", {"defined_only", "not_in"})) return false;
  if (!scalar_shape || f->type() != FieldDescriptor::TYPE_ENUM) {
    return Fail(f, "`enum` rules on a field that is not an enum");
  }
  if (r.not_in_size() > 0) {
    std::string label = "not in {";
    std::string reason = "value must not be in list [";
    std::string decl = "constexpr int " + set_name + "_NotIn[] = {";
    for (int i = 0; i < r.not_in_size(); ++i) {
      const std::string n = std::to_string(r.not_in(i));
      label += (i ? ", " : "") + n;
      reason += (i ? " " : "") + n;
      decl += (i ? ", " : "") + n;
    }
    out->checks.push_back(
        {label + "}", reason + "]",
         "::ostrel::validation::Contains(" + set_name + "_NotIn, static_cast<int>($v$))",
         decl + "};"});
  }
  if (r.defined_only()) {
    const std::string is_valid = gp::compiler::cpp::QualifiedClassName(f->enum_type()) + "_IsValid";
    out->checks.push_back({"defined enum value", "value must be one of the defined enum values",
                           "!" + is_valid + "(static_cast<int>($v$))", ""});
  }
  return true;
}

bool Planner::PlanMessage(const FieldDescriptor* f, const validate::MessageRules& r, bool item,
                          ValuePlan* out) {
  if (!OnlyFields(f, r, "message", {"required"})) return false;
  if (item || f->is_repeated() || f->type() != FieldDescriptor::TYPE_MESSAGE) {
    return Fail(f, "`message` rules on a field that is not a singular message");
  }
  out->required = r.required();
  return true;
}

bool Planner::PlanDuration(const FieldDescriptor* f, const validate::DurationRules& r, bool item,
                           ValuePlan* out) {
  if (!OnlyFields(f, r, "duration", {"required", "gt", "gte", "lt", "lte"})) return false;
  if (item || f->is_repeated() || !IsWrapper(f, "google.protobuf.Duration")) {
    return Fail(f, "`duration` rules on a field that is not a singular Duration");
  }
  int64_t gt = 0, gte = 0, lt = 0, lte = 0;
  if ((r.has_gt() && !RuleNanos(r.gt(), &gt)) || (r.has_gte() && !RuleNanos(r.gte(), &gte)) ||
      (r.has_lt() && !RuleNanos(r.lt(), &lt)) || (r.has_lte() && !RuleNanos(r.lte(), &lte))) {
    return Fail(f, "`duration` bound that is not a valid duration");
  }
  out->required = r.required();
  out->duration = true;
  return Bounds<int64_t>(f, r.has_gt(), gt, r.has_gte(), gte, r.has_lt(), lt, r.has_lte(), lte,
                         ShowNanos, LitNanos, &out->checks);
}

bool Planner::PlanValue(const FieldDescriptor* f, const validate::FieldRules& rules, bool item,
                        ValuePlan* out) {
  const bool scalar_shape = item || !f->is_repeated();
  const std::string set_name =
      "k" + Ident(BindingName(message_)) + "_" + Ident(FieldText(f->name()));
  switch (rules.type_case()) {
    case validate::FieldRules::TYPE_NOT_SET: return true;
    case validate::FieldRules::kUint32:
      return PlanNumber(f, Numbers<uint32_t>(rules.uint32()), scalar_shape, kUint32Kind, out);
    case validate::FieldRules::kUint64:
      return PlanNumber(f, Numbers<uint64_t>(rules.uint64()), scalar_shape, kUint64Kind, out);
    case validate::FieldRules::kDouble:
      return PlanNumber(f, Numbers<double>(rules.double_()), scalar_shape, kDoubleKind, out);
    case validate::FieldRules::kString:
      return PlanString(f, rules.string(), scalar_shape, set_name, out);
    case validate::FieldRules::kBytes: return PlanBytes(f, rules.bytes(), scalar_shape, out);
    case validate::FieldRules::kEnum:
      return PlanEnum(f, rules.enum_(), scalar_shape, set_name, out);
    case validate::FieldRules::kMessage: return PlanMessage(f, rules.message(), item, out);
    case validate::FieldRules::kDuration: return PlanDuration(f, rules.duration(), item, out);
    default: {
      const FieldDescriptor* kind =
          validate::FieldRules::descriptor()->FindFieldByNumber(rules.type_case());
      return Fail(f, "unsupported rule kind `" + (kind ? kind->name() : std::string("?")) + "`" +
                         (item ? " for list items" : ""));
    }
  }
}

bool Planner::PlanField(const FieldDescriptor* f, FieldPlan* out) {
  out->field = f;
  // Null for a proto3 `optional` field, whose containing oneof is synthetic, so such a field
  // counts as a plain one.
  out->oneof = f->real_containing_oneof();
  out->text = FieldText(f->name());
  // Maps have to be tested first, because a map field is also repeated.
  out->shape = f->is_map() ? Shape::kMap : f->is_repeated() ? Shape::kList : Shape::kSingle;

  // Reading an absent extension gives its default instance, so this is valid before the presence
  // test.
  const validate::FieldRules rules = f->options().GetExtension(validate::rules);
  if (!f->options().HasExtension(validate::rules) ||
      rules.type_case() == validate::FieldRules::TYPE_NOT_SET) {
    // No rule: nothing but embedded validation below.
  } else if (rules.type_case() == validate::FieldRules::kRepeated) {
    const auto& r = rules.repeated();
    // Checked before the shape, so an unsupported member is reported even when the field is no
    // list at all.
    if (!OnlyFields(f, r, "repeated", {"min_items", "max_items", "items"})) return false;
    if (out->shape != Shape::kList)
      return Fail(f, "`repeated` rules on a field that is not a list");
    if (r.has_min_items()) {
      const std::string n = std::to_string(r.min_items());
      // For count checks "$v$" stands for the number of items, not for a value. The cast matches
      // the unsigned literal.
      out->count_checks.push_back({"items >= " + n, "value must contain at least " + n + " item(s)",
                                   "static_cast<uint64_t>($v$) < " + n + "ull", ""});
    }
    if (r.has_max_items()) {
      const std::string n = std::to_string(r.max_items());
      out->count_checks.push_back({"items <= " + n,
                                   "value must contain no more than " + n + " item(s)",
                                   "static_cast<uint64_t>($v$) > " + n + "ull", ""});
    }
    // Item rules fill the same ValuePlan a singular field uses; the shape tells readers to apply
    // it to each element.
    if (r.has_items() && !PlanValue(f, r.items(), /*item=*/true, &out->value)) return false;
  } else if (out->shape == Shape::kMap) {
    // Maps accept no rule kind, so the value plan of a map can only hold embedded validation.
    return Fail(
        f, "unsupported rule kind `" +
               validate::FieldRules::descriptor()->FindFieldByNumber(rules.type_case())->name() +
               "` on a map");
  } else if (!PlanValue(f, rules, /*item=*/false, &out->value)) {
    return false;
  }

  // Embedded validation of the API's own message types (for a map: of its values).
  const Descriptor* target = nullptr;
  // The map branch must come first: a map field has message type too, and its message_type() is
  // the synthetic entry, which belongs to the API file and would be taken for an embedded API
  // message.
  if (f->is_map()) {
    const FieldDescriptor* value = f->message_type()->map_value();
    if (value->type() == FieldDescriptor::TYPE_MESSAGE) target = value->message_type();
  } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
    target = f->message_type();
  } else if (f->type() == FieldDescriptor::TYPE_GROUP) {
    return Fail(f, "group fields are not supported");
  }
  // Independent of the rules above, so a required API message is both checked for presence and
  // embedded. Wrappers and Duration live in another package and are never embedded.
  if (target != nullptr && IsApiMessage(target)) {
    out->value.embedded = true;
    out->value.embedded_type = target;
  }
  return true;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

bool MessagePlan::HasRows() const {
  if (!plain.empty()) return true;
  // The plan lists oneofs that have nothing to check as well, so the presence of an entry does not
  // prove there is a row.
  for (const auto& o : oneofs) {
    if (o.required || !o.members.empty()) return true;
  }
  return false;
}

bool IsApiFile(const gp::FileDescriptor* f) {
  const std::string& p = f->package();
  // The comparison covers at most the length of the prefix, and a shorter or empty package simply
  // compares unequal.
  return p == kApiPackage || p.compare(0, kApiSubpackagePrefix.size(), kApiSubpackagePrefix) == 0;
}

bool IsApiMessage(const Descriptor* d) { return IsApiFile(d->file()); }

std::string BindingName(const Descriptor* d) {
  std::string name = d->name();
  // Walks from the message outwards and puts each parent in front, which leaves the outermost name
  // first.
  for (const Descriptor* p = d->containing_type(); p != nullptr; p = p->containing_type()) {
    name = p->name() + "_" + name;
  }
  return name;
}

// Expects a fresh *plan: rows are appended and has_error_type is only ever raised. On false the
// plan is incomplete and *error holds the reason.
bool BuildPlan(const Descriptor* d, MessagePlan* plan, std::string* error) {
  Planner planner(d);
  plan->message = d;
  plan->binding_name = BindingName(d);
  if (d->options().GetExtension(validate::disabled)) {
    *error = d->file()->name() + ": message " + d->full_name() +
             ": the `disabled` option is not supported by the validator generator";
    return false;
  }

  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Set by type alone, whether or not the field gets a row. Map fields have message type as
    // well, so even a map of strings to strings gives the message an error type.
    if (f->type() == FieldDescriptor::TYPE_MESSAGE || f->type() == FieldDescriptor::TYPE_GROUP) {
      plan->has_error_type = true;
    }
    // A rule kind without any bounds also counts, so a message can have an error type and still no
    // rows.
    if (f->options().HasExtension(validate::rules) &&
        f->options().GetExtension(validate::rules).type_case() !=
            validate::FieldRules::TYPE_NOT_SET) {
      plan->has_error_type = true;
    }
    // Oneof members are planned in the second loop. The skip has to stay below the two tests
    // above, since members also decide has_error_type.
    if (f->real_containing_oneof() != nullptr) continue;
    FieldPlan fp;
    if (!planner.PlanField(f, &fp)) {
      *error = planner.error();
      return false;
    }
    // A list may have only count checks and no value checks, so both are looked at.
    if (!fp.count_checks.empty() || !fp.value.empty()) plan->plain.push_back(std::move(fp));
  }

  for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
    // Descriptors place synthetic oneofs after all real ones, so indexes below the real count
    // reach only real oneofs.
    const OneofDescriptor* o = d->oneof_decl(i);
    OneofPlan op;
    op.oneof = o;
    op.required = o->options().GetExtension(validate::required);
    if (op.required) plan->has_error_type = true;
    for (int j = 0; j < o->field_count(); ++j) {
      FieldPlan fp;
      if (!planner.PlanField(o->field(j), &fp)) {
        *error = planner.error();
        return false;
      }
      // Oneof members cannot be repeated, so there are no count checks to consider.
      if (!fp.value.empty()) op.members.push_back(std::move(fp));
    }
    // Kept even without members or the required option; HasRows and DumpRows sort out the empty
    // ones.
    plan->oneofs.push_back(std::move(op));
  }
  return true;
}

// Rows follow the plan: plain fields first, then for each oneof its members and the `set` row. A
// plan without checks gives no rows.
std::vector<std::string> DumpRows(const MessagePlan& plan) {
  std::vector<std::string> rows;
  // checks and reasons must have the same length, as entry i of one explains entry i of the other.
  auto emit = [&](const std::string& field_cell, const std::vector<std::string>& checks,
                  const std::vector<std::string>& reasons) {
    std::string c, r;
    bool all_dash = true;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      c += (i ? ", " : "") + checks[i];
      r += (i ? ", " : "") + reasons[i];
      // In a mixed row the dash keeps its place, so the reasons still line up: a required embedded
      // message shows "value is required" followed by a dash.
      all_dash = all_dash && reasons[i] == kNoReason;
    }
    if (all_dash) r = kNoReason;
    // Only the first row names the message; the rest leave the cell blank.
    const std::string msg = rows.empty() ? "`" + plan.binding_name + "`" : "";
    rows.push_back("| " + msg + " | " + field_cell + " | " + c + " | " + r + " |");
  };
  auto field_row = [&](const FieldPlan& fp) {
    std::vector<std::string> checks, reasons;
    // Counts concern the list itself and get no "each item: " prefix. A list with min_items 1 and
    // items gt 0 reads `items >= 1`, each item: `> 0`.
    for (const auto& cc : fp.count_checks) {
      checks.push_back("`" + cc.label + "`");
      reasons.push_back(Quote(cc.reason));
    }
    const std::string each = fp.shape == Shape::kList  ? "each item: "
                             : fp.shape == Shape::kMap ? "each value: "
                                                       : "";
    const ValuePlan& v = fp.value;
    // Presence, then conversion, then value checks, then embedded validation: each step relies on
    // the ones before it, as a bound needs a converted duration.
    if (v.required) {
      checks.push_back(each + "`required`");
      reasons.push_back(Quote("value is required"));
    }
    if (v.duration) {
      checks.push_back(each + "`valid duration`");
      reasons.push_back(Quote("value is not a valid duration"));
    }
    for (const auto& vc : v.checks) {
      checks.push_back(each + (v.wrapper ? "present: " : "") + "`" + vc.label + "`");
      reasons.push_back(Quote(vc.reason));
    }
    if (v.embedded) {
      checks.push_back(each + "`embedded`");
      reasons.push_back(kNoReason);
    }
    std::string cell = "`" + fp.text + "`";
    if (fp.oneof != nullptr) cell += " (oneof `" + fp.oneof->name() + "`)";
    emit(cell, checks, reasons);
  };
  for (const auto& fp : plan.plain) field_row(fp);
  for (const auto& op : plan.oneofs) {
    for (const auto& fp : op.members) field_row(fp);
    // The oneof as a whole gets its row after its members, and does so even if no member has one.
    if (op.required) {
      emit("`" + FieldText(op.oneof->name()) + "` (oneof, required)", {"`set`"},
           {Quote("value is required")});
    }
  }
  return rows;
}

}  // namespace ostrel::validation::gen
