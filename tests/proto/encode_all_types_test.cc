// The binding's encoder against the reference encoder over every message type
// of the API schema: messages filled by reflection (every field, each oneof
// member in turn at the root and below it, no oneof member, unknown fields,
// maps inserted out of key order) must give the same bytes from both, with
// and without deterministic map order, and invalid UTF-8 must give the same
// error from both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include "absl/status/status.h"

#include "pkg/proto/binding.h"
#include "pkg/proto/internal/binding.h"
#include "pkg/proto/registry.h"

namespace {

namespace gp = google::protobuf;
using ostrel::proto::internal::EncodeByReflection;
using ostrel::proto::internal::PlanOf;

// Sub-messages are filled down to this depth (the root is depth 0); the
// message fields of the deepest filled messages hold empty messages.
constexpr int kMaxDepth = 4;
// Mismatches reported in full; the rest are only counted.
constexpr int kMaxReported = 10;
// Types named in the summary of the mismatches.
constexpr size_t kMaxNamedTypes = 40;

// ---------------------------------------------------------------------------
// The types.

bool IsApiFile(const std::string& path) {
  for (const char* prefix : {"ostrel/", "validate/", "google/api/", "google/rpc/"}) {
    if (path.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The files of the API schema (registered files under api/) and every file
// they import, transitively, in registration order.
std::vector<const gp::FileDescriptor*> ApiFiles() {
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  std::set<std::string> wanted;
  std::vector<const gp::FileDescriptor*> stack;
  for (const std::string& path : ostrel::proto::RegisteredFiles()) {
    if (!IsApiFile(path)) continue;
    const gp::FileDescriptor* f = pool->FindFileByName(path);
    if (f != nullptr && wanted.insert(path).second) stack.push_back(f);
  }
  while (!stack.empty()) {
    const gp::FileDescriptor* f = stack.back();
    stack.pop_back();
    for (int i = 0; i < f->dependency_count(); ++i) {
      if (wanted.insert(f->dependency(i)->name()).second) stack.push_back(f->dependency(i));
    }
  }
  std::vector<const gp::FileDescriptor*> out;
  for (const std::string& path : ostrel::proto::RegisteredFiles()) {
    if (wanted.count(path) != 0) out.push_back(pool->FindFileByName(path));
  }
  return out;
}

void CollectTypes(const gp::Descriptor* d, std::vector<const gp::Descriptor*>* out) {
  if (d->options().map_entry()) return;
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectTypes(d->nested_type(i), out);
}

// Every message type of those files, nested ones included, in pre-order.
const std::vector<const gp::Descriptor*>& ApiTypes() {
  static const auto* types = [] {
    auto* out = new std::vector<const gp::Descriptor*>();
    for (const gp::FileDescriptor* f : ApiFiles()) {
      for (int i = 0; i < f->message_type_count(); ++i) CollectTypes(f->message_type(i), out);
    }
    return out;
  }();
  return *types;
}

std::unique_ptr<gp::Message> NewMessage(const gp::Descriptor* d) {
  return std::unique_ptr<gp::Message>(
      gp::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// ---------------------------------------------------------------------------
// The filler.

// Fills every field of a message with values that differ from field to field
// and are never zero: repeated fields get two elements, maps three entries
// (two for bool keys) added out of key order, and each real oneof its member
// `root_member` (modulo its size) in the root, `nested_member` below it, or
// none (kNoMember), or below the root the first member whose type needs the
// reordering pass (kReorderedMember; member 0 where none does).
class Filler {
 public:
  static constexpr int kNoMember = -1;
  static constexpr int kReorderedMember = -2;

  Filler(int root_member, int nested_member, int map_entries)
      : root_member_(root_member), nested_member_(nested_member), map_entries_(map_entries) {}

  // `salt` tells apart the elements of a list of messages.
  void Fill(gp::Message* m, int depth, uint64_t salt = 0) {
    const gp::Descriptor* d = m->GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      if (f->real_containing_oneof() != nullptr) continue;
      if (f->is_map()) {
        FillMap(m, f, depth, salt);
      } else if (f->is_repeated()) {
        for (int k = 0; k < 2; ++k) Value(m, f, depth, salt, k);
      } else {
        Value(m, f, depth, salt, -1);
      }
    }
    const int member = depth == 0 ? root_member_ : nested_member_;
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const gp::OneofDescriptor* o = d->oneof_decl(i);
      if (depth > 0) nested_members_ = std::max(nested_members_, o->field_count());
      if (member != kNoMember) Value(m, o->field(MemberIndex(o, member)), depth, salt, -1);
    }
  }

  // The most members of a oneof met below the root.
  int nested_members() const { return nested_members_; }

  // Whether a map with more than one entry was filled (its order without
  // `deterministic` is unspecified).
  bool multi_entry_map() const { return multi_entry_map_; }

 private:
  static int MemberIndex(const gp::OneofDescriptor* o, int member) {
    if (member != kReorderedMember) return member % o->field_count();
    for (int i = 0; i < o->field_count(); ++i) {
      const gp::Descriptor* t = o->field(i)->message_type();
      if (t != nullptr && !PlanOf(t).generated_encode_matches) return i;
    }
    return 0;
  }

  static uint64_t Seed(const gp::FieldDescriptor* f, int depth, uint64_t salt, int index) {
    return static_cast<uint64_t>(f->number()) * 131 + static_cast<uint64_t>(depth) * 17 +
           static_cast<uint64_t>(index + 1) * 5 + salt * 1009 + 1;
  }

  // A declared value other than zero where the enum has one.
  static int EnumValue(const gp::EnumDescriptor* e, uint64_t seed) {
    std::vector<int> nonzero;
    for (int i = 0; i < e->value_count(); ++i) {
      if (e->value(i)->number() != 0) nonzero.push_back(e->value(i)->number());
    }
    if (nonzero.empty()) return e->value(0)->number();
    return nonzero[seed % nonzero.size()];
  }

  // Sets singular field f of m (index -1) or adds element `index` of a list.
  void Value(gp::Message* m, const gp::FieldDescriptor* f, int depth, uint64_t salt, int index) {
    const gp::Reflection* r = m->GetReflection();
    const bool add = index >= 0;
    const uint64_t seed = Seed(f, depth, salt, index);
    const bool negative = seed % 2 == 1;
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32: {
        int32_t v = static_cast<int32_t>(static_cast<uint32_t>(seed * 97) & 0x3fffffff) | 1;
        if (negative) v = -v;
        add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_INT64: {
        int64_t v = static_cast<int64_t>((seed * 1000003 * 4099) & 0x3fffffffffffffff) | 1;
        if (negative) v = -v;
        add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_UINT32: {
        const uint32_t v = static_cast<uint32_t>(seed * 97) | 1;
        add ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t v = (seed * 0x10000001) | 1;
        add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = (negative ? -1.0 : 1.0) * (static_cast<double>(seed) + 0.25);
        add ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_FLOAT: {
        const float v = (negative ? -1.0f : 1.0f) * (static_cast<float>(seed % 100000) + 0.5f);
        add ? r->AddFloat(m, f, v) : r->SetFloat(m, f, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        add ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
        break;
      case gp::FieldDescriptor::CPPTYPE_ENUM: {
        const int v = EnumValue(f->enum_type(), seed);
        add ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_STRING: {
        // Texts carry a two-byte UTF-8 sequence; bytes carry a zero byte and
        // a byte that is not UTF-8.
        std::string v = f->type() == gp::FieldDescriptor::TYPE_BYTES
                            ? std::string("\x00\xff", 2) + "b" + std::to_string(seed)
                            : "s" + std::to_string(seed) + "\xc3\xa9";
        add ? r->AddString(m, f, std::move(v)) : r->SetString(m, f, std::move(v));
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_MESSAGE: {
        gp::Message* sub = add ? r->AddMessage(m, f) : r->MutableMessage(m, f);
        if (depth < kMaxDepth) Fill(sub, depth + 1, salt * 3 + static_cast<uint64_t>(index + 1));
        break;
      }
    }
  }

  // The key of rank `rank` among a map's keys (ranks in key order).
  static void Key(gp::Message* entry, const gp::FieldDescriptor* k, int rank) {
    static constexpr int64_t kSigned[] = {-5, 3, 70000};
    static constexpr uint64_t kUnsigned[] = {1, 300, 70000};
    static constexpr const char* kText[] = {"a", "ab", "b"};
    const gp::Reflection* r = entry->GetReflection();
    switch (k->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(entry, k, static_cast<int32_t>(kSigned[rank]));
        break;
      case gp::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(entry, k, kSigned[rank]); break;
      case gp::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(entry, k, static_cast<uint32_t>(kUnsigned[rank]));
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(entry, k, kUnsigned[rank]); break;
      case gp::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(entry, k, rank != 0); break;
      case gp::FieldDescriptor::CPPTYPE_STRING: r->SetString(entry, k, kText[rank]); break;
      default: break;
    }
  }

  void FillMap(gp::Message* m, const gp::FieldDescriptor* f, int depth, uint64_t salt) {
    const gp::FieldDescriptor* key = f->message_type()->map_key();
    const gp::FieldDescriptor* value = f->message_type()->map_value();
    // Insertion order differs from key order: the largest key first.
    static constexpr int kThree[] = {2, 0, 1};
    static constexpr int kTwo[] = {1, 0};
    const bool boolean = key->cpp_type() == gp::FieldDescriptor::CPPTYPE_BOOL;
    const int* ranks = boolean ? kTwo : kThree;
    const int count = std::min(map_entries_, boolean ? 2 : 3);
    for (int i = 0; i < count; ++i) {
      gp::Message* entry = m->GetReflection()->AddMessage(m, f);
      Key(entry, key, ranks[i]);
      Value(entry, value, depth, salt * 3 + static_cast<uint64_t>(ranks[i]), -1);
    }
    if (count > 1) multi_entry_map_ = true;
  }

  const int root_member_;
  const int nested_member_;
  const int map_entries_;
  bool multi_entry_map_ = false;
  int nested_members_ = 0;
};

// Unknown fields of every wire type, under the two lowest numbers the type
// does not declare (one-byte tags where there is a gap) and under large ones.
void AddUnknownFields(gp::Message* m) {
  const gp::Descriptor* d = m->GetDescriptor();
  std::vector<int> numbers;
  for (int n = 1; numbers.size() < 2; ++n) {
    if (d->FindFieldByNumber(n) == nullptr) numbers.push_back(n);
  }
  for (int n = 5000; numbers.size() < 5; ++n) {
    if (d->FindFieldByNumber(n) == nullptr) numbers.push_back(n);
  }
  gp::UnknownFieldSet* u = m->GetReflection()->MutableUnknownFields(m);
  u->AddVarint(numbers[0], 300);
  u->AddLengthDelimited(numbers[1], "unknown");
  u->AddFixed32(numbers[2], 0x01020304);
  u->AddFixed64(numbers[3], 0x0102030405060708);
  u->AddGroup(numbers[4])->AddVarint(1, 1);
}

// The first set message below m: a singular field's, else a list's first.
gp::Message* FirstSubMessage(gp::Message* m) {
  const gp::Reflection* r = m->GetReflection();
  std::vector<const gp::FieldDescriptor*> set;
  r->ListFields(*m, &set);
  for (const gp::FieldDescriptor* f : set) {
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
      return r->MutableMessage(m, f);
    }
  }
  for (const gp::FieldDescriptor* f : set) {
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_map()) {
      return r->MutableRepeatedMessage(m, f, 0);
    }
  }
  return nullptr;
}

struct Variant {
  std::string name;
  std::unique_ptr<gp::Message> message;
  bool multi_entry_map = false;
};

// The messages compared for type d: each member of the root's oneofs with
// each member of the oneofs below, member k of every oneof (modulo its size)
// for every k up to the largest oneof met, no oneof member anywhere, unknown
// fields down a chain of messages, and maps of one entry.
std::vector<Variant> Variants(const gp::Descriptor* d) {
  int root_members = 0;
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
    root_members = std::max(root_members, d->oneof_decl(i)->field_count());
  }
  std::vector<Variant> out;
  int nested_members = 0;
  auto add = [&](std::string name, int root, int nested, int map_entries) -> Variant& {
    Variant v{std::move(name), NewMessage(d)};
    Filler filler(root, nested, map_entries);
    filler.Fill(v.message.get(), 0);
    v.multi_entry_map = filler.multi_entry_map();
    nested_members = std::max(nested_members, filler.nested_members());
    out.push_back(std::move(v));
    return out.back();
  };
  auto members_name = [](int root, int nested) {
    return "oneof member " + std::to_string(root) + ", below member " + std::to_string(nested);
  };
  add(members_name(0, 0), 0, 0, 3);
  const int members = std::max(root_members, nested_members);
  for (int k = 0; k < members; ++k) {
    for (int r = 0; r < std::max(root_members, 1); ++r) {
      if (r != 0 || k != 0) add(members_name(r, k), r, k, 3);
    }
    if (root_members > 0 && k >= root_members) add(members_name(k, k), k, k, 3);
  }
  // Member k of every oneof below the root may not reach a type that needs
  // reordering where each level needs another member to get there.
  if (!PlanOf(d).generated_encode_matches) {
    for (int r = 0; r < std::max(root_members, 1); ++r) {
      add("oneof member " + std::to_string(r) + ", below members that are reordered", r,
          Filler::kReorderedMember, 3);
    }
  }
  add("no oneof member", Filler::kNoMember, Filler::kNoMember, 3);
  const bool has_maps = out.front().multi_entry_map;
  Variant& unknown = add("unknown fields at every depth", 0, 0, 3);
  for (gp::Message* m = unknown.message.get(); m != nullptr; m = FirstSubMessage(m)) {
    AddUnknownFields(m);
  }
  // Without deterministic order maps are compared with one entry only.
  if (has_maps) add("one map entry", 0, 0, 1);
  return out;
}

// ---------------------------------------------------------------------------
// The comparison.

std::string HexAround(const std::string& s, size_t at) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t from = at > 16 ? at - 16 : 0;
  const size_t to = std::min(s.size(), at + 16);
  std::string h;
  for (size_t i = from; i < to; ++i) {
    if (i == at) h += '|';
    h += kDigits[static_cast<unsigned char>(s[i]) >> 4];
    h += kDigits[static_cast<unsigned char>(s[i]) & 15];
  }
  return h;
}

// Where two encodings first differ, with up to 16 bytes either side ("|"
// marks the offset).
std::string Difference(const std::string& fast, const std::string& ref) {
  const size_t n = std::min(fast.size(), ref.size());
  size_t at = 0;
  while (at < n && fast[at] == ref[at]) ++at;
  char offset[32];
  std::snprintf(offset, sizeof offset, "0x%zx", at);
  return "sizes " + std::to_string(fast.size()) + " and " + std::to_string(ref.size()) +
         ", first difference at offset " + offset +
         "\n  Encode:             " + HexAround(fast, at) +
         "\n  EncodeByReflection: " + HexAround(ref, at);
}

// Failures past the first kMaxReported are counted, not printed.
struct Tally {
  int messages = 0;
  int mismatches = 0;
  std::vector<std::string> failed_types;  // distinct, in the order met
  void Fail(const gp::Descriptor* d, const std::string& where, const std::string& detail) {
    ++mismatches;
    if (mismatches <= kMaxReported) ADD_FAILURE() << where << ": " << detail;
    if (failed_types.empty() || failed_types.back() != d->full_name()) {
      failed_types.push_back(d->full_name());
    }
  }
  std::string Summary() const {
    std::string s = std::to_string(mismatches) + " of " + std::to_string(messages) +
                    " encodings differ, in " + std::to_string(failed_types.size()) + " types:";
    for (size_t i = 0; i < failed_types.size() && i < kMaxNamedTypes; ++i) {
      s += "\n  " + failed_types[i];
    }
    if (failed_types.size() > kMaxNamedTypes) s += "\n  ...";
    return s;
  }
};

void Compare(const gp::Message& m, const std::string& where, bool deterministic, Tally* tally) {
  const gp::Descriptor* d = m.GetDescriptor();
  ++tally->messages;
  const std::string label = where + (deterministic ? " / deterministic" : " / any map order");
  std::string fast;
  std::string ref;
  const absl::Status fast_status = ostrel::proto::Encode(&m, &fast, deterministic);
  const absl::Status ref_status = EncodeByReflection(m, &ref, deterministic);
  if (!fast_status.ok() || !ref_status.ok()) {
    tally->Fail(
        d, label,
        "Encode: " + fast_status.ToString() + "; EncodeByReflection: " + ref_status.ToString());
  } else if (fast != ref) {
    tally->Fail(d, label, Difference(fast, ref));
  }
}

// Protobuf's own deterministic serialization: fields in number order.
std::string GeneratedOrder(const gp::Message& m) {
  std::string out;
  {
    gp::io::StringOutputStream stream(&out);
    gp::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

TEST(EncodeAllTypes, FastAndReferenceEncodersAgree) {
  const std::vector<const gp::Descriptor*>& types = ApiTypes();
  // The enumeration reaches every part of the schema: oneof members moved
  // behind other fields, nested and well-known types, the rule options.
  std::set<std::string> names;
  for (const gp::Descriptor* d : types) names.insert(d->full_name());
  for (const char* must :
       {"ostrel.api.v2.route.Route", "ostrel.api.v2.route.RouteMatch",
        "ostrel.api.v2.route.RouteAction", "ostrel.api.v2.Cluster",
        "ostrel.type.HashPolicy.SourceIp", "validate.FieldRules", "google.protobuf.Any",
        "google.protobuf.Struct", "google.protobuf.FieldOptions", "google.rpc.Status"}) {
    EXPECT_EQ(names.count(must), 1u) << must;
  }
  int reordered = 0;
  int messages = 0;
  std::vector<std::string> never_reordered;
  Tally tally;
  for (const gp::Descriptor* d : types) {
    SCOPED_TRACE(d->full_name());
    const bool needs_reorder = !PlanOf(d).generated_encode_matches;
    bool reorder_seen = false;
    for (const Variant& v : Variants(d)) {
      ++messages;
      const std::string where = d->full_name() + " / " + v.name;
      Compare(*v.message, where, true, &tally);
      if (!v.multi_entry_map) Compare(*v.message, where, false, &tally);
      if (needs_reorder && !reorder_seen) {
        std::string ref;
        ASSERT_TRUE(EncodeByReflection(*v.message, &ref, true).ok()) << where;
        reorder_seen = GeneratedOrder(*v.message) != ref;
      }
    }
    if (needs_reorder) ++reordered;
    if (needs_reorder && !reorder_seen) never_reordered.push_back(d->full_name());
  }
  EXPECT_GT(reordered, 0) << "no type needs the reordering pass";
  EXPECT_EQ(tally.mismatches, 0) << tally.Summary();
  // Each type that needs the reordering pass got a message that it changes.
  EXPECT_EQ(never_reordered, std::vector<std::string>{});
  RecordProperty("types", static_cast<int>(types.size()));
  RecordProperty("reordered_types", reordered);
  RecordProperty("messages", messages);
  RecordProperty("encodings", tally.messages);
}

// ---------------------------------------------------------------------------
// Invalid UTF-8.

bool IsProto3Text(const gp::FieldDescriptor* f) {
  return f->type() == gp::FieldDescriptor::TYPE_STRING && !f->is_repeated() &&
         ostrel::proto::internal::IsProto3(f->file());
}

// Fields from d down to a singular proto3 text field `depth` singular message
// fields below it, the first in declaration order; empty when there is none.
std::vector<const gp::FieldDescriptor*> TextPath(const gp::Descriptor* d, int depth) {
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    if (depth == 0 && IsProto3Text(f)) return {f};
    if (depth > 0 && f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
      std::vector<const gp::FieldDescriptor*> rest = TextPath(f->message_type(), depth - 1);
      if (!rest.empty()) {
        rest.insert(rest.begin(), f);
        return rest;
      }
    }
  }
  return {};
}

void SetText(gp::Message* m, const std::vector<const gp::FieldDescriptor*>& path,
             const std::string& text) {
  for (size_t i = 0; i + 1 < path.size(); ++i) m = m->GetReflection()->MutableMessage(m, path[i]);
  m->GetReflection()->SetString(m, path.back(), text);
}

std::string PathName(const std::vector<const gp::FieldDescriptor*>& path) {
  std::string s = path.front()->containing_type()->full_name();
  for (const gp::FieldDescriptor* f : path) s += "." + f->name();
  return s;
}

// A filled message with "\xff" in one text field: both encoders report the
// same error (and write the same bytes).
TEST(EncodeAllTypes, InvalidUtf8GivesTheSameError) {
  struct Case {
    std::string name;
    std::function<bool(const gp::Descriptor*)> root;  // which types qualify
    int depth;
  };
  const auto as_is = [](const gp::Descriptor* d) { return PlanOf(d).generated_encode_matches; };
  const auto reordered = [](const gp::Descriptor* d) {
    return !PlanOf(d).generated_encode_matches;
  };
  const Case cases[] = {
      {"text of a root written as protobuf writes it", as_is, 0},
      {"text two messages down a root written as protobuf writes it", as_is, 2},
      {"text of a root that is reordered", reordered, 0},
      {"text two messages down a root that is reordered", reordered, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gp::Descriptor* root = nullptr;
    std::vector<const gp::FieldDescriptor*> path;
    for (const gp::Descriptor* d : ApiTypes()) {
      if (!c.root(d)) continue;
      path = TextPath(d, c.depth);
      if (!path.empty()) {
        root = d;
        break;
      }
    }
    ASSERT_NE(root, nullptr) << "no type has such a text field";
    SCOPED_TRACE(PathName(path));
    for (int member : {0, 1, Filler::kNoMember}) {
      std::unique_ptr<gp::Message> m = NewMessage(root);
      Filler(member, member, 3).Fill(m.get(), 0);
      SetText(m.get(), path, "x\xff");
      std::string fast;
      std::string ref;
      const absl::Status fast_status = ostrel::proto::Encode(m.get(), &fast, true);
      const absl::Status ref_status = EncodeByReflection(*m, &ref, true);
      EXPECT_FALSE(fast_status.ok()) << "member " << member;
      EXPECT_EQ(fast_status.code(), ref_status.code()) << "member " << member;
      EXPECT_EQ(std::string(fast_status.message()), std::string(ref_status.message()))
          << "member " << member;
      EXPECT_TRUE(fast == ref) << "member " << member << ": " << Difference(fast, ref);
    }
  }
}

// Invalid texts in a oneof member and in a field outside oneofs numbered
// above it: the error names the field outside, which the binding writes
// first, although protobuf's serializer meets the member first.
TEST(EncodeAllTypes, InvalidUtf8NamesTheFirstTextInTheBindingsOrder) {
  const gp::FieldDescriptor* member = nullptr;
  const gp::FieldDescriptor* plain = nullptr;
  for (const gp::Descriptor* d : ApiTypes()) {
    for (int i = 0; i < d->field_count() && plain == nullptr; ++i) {
      const gp::FieldDescriptor* m = d->field(i);
      if (!IsProto3Text(m) || m->real_containing_oneof() == nullptr) continue;
      for (int j = 0; j < d->field_count(); ++j) {
        const gp::FieldDescriptor* p = d->field(j);
        if (IsProto3Text(p) && p->real_containing_oneof() == nullptr && p->number() > m->number()) {
          member = m;
          plain = p;
          break;
        }
      }
    }
    if (plain != nullptr) break;
  }
  ASSERT_NE(plain, nullptr) << "no type has a text member numbered below another text";
  SCOPED_TRACE(member->full_name() + " and " + plain->full_name());
  std::unique_ptr<gp::Message> m = NewMessage(plain->containing_type());
  Filler(0, 0, 3).Fill(m.get(), 0);
  SetText(m.get(), {member}, "\xff");
  SetText(m.get(), {plain}, "\xff");
  std::string fast;
  std::string ref;
  const absl::Status fast_status = ostrel::proto::Encode(m.get(), &fast, true);
  const absl::Status ref_status = EncodeByReflection(*m, &ref, true);
  EXPECT_EQ(fast_status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(
      std::string(fast_status.message()),
      ostrel::proto::internal::InvalidUtf8Error(ostrel::proto::internal::EncodeFieldName(plain)));
  EXPECT_EQ(fast_status.code(), ref_status.code());
  EXPECT_EQ(std::string(fast_status.message()), std::string(ref_status.message()));
  EXPECT_TRUE(fast == ref) << Difference(fast, ref);
}

}  // namespace
