#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>
#include "absl/base/thread_annotations.h"
#include "pkg/sync/mutex.h"

#include "pkg/log/raw.h"
#include "pkg/proto/internal/binding.h"

namespace ostrel::proto::internal {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Field numbers up to this one have a slot in the plan's table; larger ones
// are looked up in a list.
constexpr int kMaxSlotNumber = 4096;

bool OwnDecodeMatches(const Descriptor* d) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() != nullptr &&
        f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<TypePlan> BuildPlan(const Descriptor* d) {
  auto plan = std::make_unique<TypePlan>();
  plan->type = d;
  plan->proto3 = IsProto3(d->file());
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() == nullptr) plan->plain_by_number.push_back(f);
  }
  std::sort(
      plan->plain_by_number.begin(), plan->plain_by_number.end(),
      [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->number() < b->number(); });
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) plan->oneofs.push_back(d->oneof_decl(i));
  plan->own_order_ok = order::OwnOrderMatches(d);
  int max_number = 0;
  for (int i = 0; i < d->field_count(); ++i)
    max_number = std::max(max_number, d->field(i)->number());
  plan->slots_size = std::min(max_number, kMaxSlotNumber) + 1;
  plan->slots.reset(new FieldSlot[plan->slots_size]);
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    FieldSlot* slot;
    if (f->number() < plan->slots_size) {
      slot = &plan->slots[f->number()];
    } else {
      plan->far_slots.push_back(std::make_unique<FieldSlot>());
      slot = plan->far_slots.back().get();
    }
    slot->field = f;
    slot->in_oneof = f->real_containing_oneof() != nullptr;
    if (slot->in_oneof) slot->oneof_index = f->real_containing_oneof()->index();
    slot->wire_type = WireTypeOf(f);
    slot->packable = f->is_packable();
    slot->is_message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
  }
  for (int t = 0; t < TypePlan::kOneByteTags; ++t) {
    TypePlan::TagAction& a = plan->tag_actions[t];
    const int number = static_cast<int>(TagField(static_cast<uint64_t>(t)));
    const int wt = TagWireType(static_cast<uint64_t>(t));
    a.number = static_cast<uint8_t>(number);
    const FieldSlot* slot = number < plan->slots_size && plan->slots[number].field != nullptr
                                ? &plan->slots[number]
                                : nullptr;
    if (slot != nullptr && (wt == slot->wire_type || (wt == kWireBytes && slot->packable))) {
      a.cls = slot->in_oneof ? static_cast<int8_t>(slot->oneof_index) : TypePlan::kPlainField;
    }
    switch (wt) {
      case kWireVarint: a.kind = TypePlan::kTagVarint; break;
      case kWireFixed64: a.kind = TypePlan::kTagFixed64; break;
      case kWireFixed32: a.kind = TypePlan::kTagFixed32; break;
      case kWireBytes:
        // A message whose type and everything below it keep the generated
        // order is skipped like bytes, without loading its plan.
        a.kind = a.cls != TypePlan::kOtherField && slot->is_message &&
                         !order::GeneratedOrderMatches(slot->field->message_type())
                     ? TypePlan::kTagMessage
                     : TypePlan::kTagBytes;
        break;
      default: a.kind = TypePlan::kTagSlow; break;
    }
    // Oneof indexes that do not fit the table's type take the slow path.
    if (slot != nullptr && slot->oneof_index > INT8_MAX) a.kind = TypePlan::kTagSlow;
  }
  plan->generated_encode_matches = order::GeneratedOrderMatches(d);
  if (!plan->generated_encode_matches) plan->ordered_encoder = order::Find(d->full_name());
  plan->generated_decode_matches = order::HoldsForReachable(d, OwnDecodeMatches);
  return plan;
}

// The plans of the process: built on first use, never freed.
class PlanTable {
 public:
  // The plan of d, or nullptr when none was stored yet.
  const TypePlan* Find(const Descriptor* d) const ABSL_LOCKS_EXCLUDED(mu_) {
    sync::ReaderMutexLock lock(&mu_);
    auto it = plans_.find(d);
    return it == plans_.end() ? nullptr : it->second.get();
  }

  // Stores `plan` for d unless another thread stored one first; returns the
  // stored plan.
  const TypePlan& Insert(const Descriptor* d, std::unique_ptr<TypePlan> plan)
      ABSL_LOCKS_EXCLUDED(mu_) {
    sync::WriterMutexLock lock(&mu_);
    std::unique_ptr<TypePlan>& slot = plans_[d];
    if (!slot) slot = std::move(plan);
    return *slot;
  }

 private:
  mutable sync::SharedMutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<TypePlan>> plans_ ABSL_GUARDED_BY(mu_);
};

PlanTable& Plans() {
  static auto* plans = new PlanTable();
  return *plans;
}

thread_local Utf8Capture* tl_capture = nullptr;

void SilentHandler(google::protobuf::LogLevel level, const char* filename, int line,
                   const std::string& message) {
  static constexpr std::string_view kMarker = "contains invalid UTF-8 data when serializing";
  if (tl_capture != nullptr && !tl_capture->seen && message.find(kMarker) != std::string::npos) {
    const size_t a = message.find('\'');
    const size_t b = a == std::string::npos ? a : message.find('\'', a + 1);
    if (b != std::string::npos) {
      const std::string name = message.substr(a + 1, b - a - 1);
      const FieldDescriptor* f =
          google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(name);
      // Proto2 text fields are not checked (protobuf may still report them).
      if (f == nullptr || IsProto3(f->file())) {
        tl_capture->seen = true;
        tl_capture->first = f != nullptr ? EncodeFieldName(f) : name;
      }
    }
  }
  // Only a fatal report reaches standard error, as one line (exact output).
  if (level == google::protobuf::LOGLEVEL_FATAL) {
    ostrel::log::WriteStderr("[libprotobuf FATAL " + std::string(filename) + ":" +
                             std::to_string(line) + "] " + message + "\n");
  }
}

}  // namespace

const TypePlan& PlanOf(const Descriptor* d) {
  if (const TypePlan* plan = Plans().Find(d)) return *plan;
  // Built outside the lock: building looks at no other plan.
  return Plans().Insert(d, BuildPlan(d));
}

const FieldSlot* TypePlan::FarSlot(uint64_t number) const {
  for (const auto& s : far_slots) {
    if (static_cast<uint64_t>(s->field->number()) == number) return s.get();
  }
  return nullptr;
}

const TypePlan& TypePlan::SubPlan(const FieldSlot& s) const {
  const TypePlan* p = s.sub.load(std::memory_order_acquire);
  if (p == nullptr) {
    p = &PlanOf(s.field->message_type());
    s.sub.store(p, std::memory_order_release);
  }
  return *p;
}

int WireTypeOf(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kWireFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kWireFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kWireBytes;
    case FieldDescriptor::TYPE_GROUP: return kWireStartGroup;
    default: return kWireVarint;
  }
}

void InstallLogHandler() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&SilentHandler); });
}

Utf8Capture::Utf8Capture() : prev_(tl_capture) { tl_capture = this; }
Utf8Capture::~Utf8Capture() { tl_capture = prev_; }

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  // ASCII fast path, eight bytes at a time.
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == n) return true;
  return google::protobuf::internal::IsStructurallyValidUTF8(s.data() + i, static_cast<int>(n - i));
}

std::string CamelCase(std::string_view s) {
  std::string t;
  if (s.empty()) return t;
  size_t i = 0;
  if (s[0] == '_') {
    t += 'X';
    ++i;
  }
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) continue;
    if (digit(c)) {
      t += c;
      continue;
    }
    if (lower(c)) c = static_cast<char>(c ^ ' ');
    t += c;
    while (i + 1 < s.size() && lower(s[i + 1])) t += s[++i];
  }
  return t;
}

const FieldDescriptor* NamingField(const FieldDescriptor* f) {
  const Descriptor* owner = f->containing_type();
  if (owner->options().map_entry() && owner->containing_type() != nullptr) {
    const Descriptor* parent = owner->containing_type();
    for (int i = 0; i < parent->field_count(); ++i) {
      if (parent->field(i)->message_type() == owner) return parent->field(i);
    }
  }
  return f;
}

std::string EncodeFieldName(const FieldDescriptor* f) {
  const FieldDescriptor* named = NamingField(f);
  return named->containing_type()->full_name() + "." + CamelCase(named->name());
}

void SettleMap(google::protobuf::Message* m, const FieldDescriptor* f) {
  const google::protobuf::Reflection* r = m->GetReflection();
  const int n = r->FieldSize(*m, f);
  if (n < 2) return;
  const FieldDescriptor* key = f->message_type()->map_key();
  std::vector<std::string> keys(n);
  std::unordered_map<std::string, int> last;
  for (int i = 0; i < n; ++i) {
    const google::protobuf::Message& e = r->GetRepeatedMessage(*m, f, i);
    const google::protobuf::Reflection* er = e.GetReflection();
    switch (key->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: keys[i] = er->GetString(e, key); break;
      case FieldDescriptor::CPPTYPE_INT32: keys[i] = std::to_string(er->GetInt32(e, key)); break;
      case FieldDescriptor::CPPTYPE_INT64: keys[i] = std::to_string(er->GetInt64(e, key)); break;
      case FieldDescriptor::CPPTYPE_UINT32: keys[i] = std::to_string(er->GetUInt32(e, key)); break;
      case FieldDescriptor::CPPTYPE_UINT64: keys[i] = std::to_string(er->GetUInt64(e, key)); break;
      case FieldDescriptor::CPPTYPE_BOOL: keys[i] = er->GetBool(e, key) ? "1" : "0"; break;
      default: break;
    }
    last[keys[i]] = i;
  }
  if (static_cast<int>(last.size()) == n) return;
  // Keep the last entry of every key, in list order; drop the others.
  int w = 0;
  for (int i = 0; i < n; ++i) {
    if (last[keys[i]] != i) continue;
    if (w != i) r->SwapElements(m, f, w, i);
    ++w;
  }
  for (int k = n; k > w; --k) r->RemoveLast(m, f);
}

std::string InvalidUtf8Error(std::string_view name) {
  std::string out = "proto: field \"";
  out.append(name.data(), name.size());
  out += "\" contains invalid UTF-8";
  return out;
}

bool ScalarNonZero(const google::protobuf::Message& m, const FieldDescriptor* f) {
  const google::protobuf::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f) != 0;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f) != 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f) != 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(m, f) != 0;
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f) != 0;
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(m, f) != 0;
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, f) != 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return !r->GetStringReference(m, f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: return r->HasField(m, f);
  }
  return false;
}

namespace {

// Key order of map entries (see MapEntries).
bool MapKeyLess(const google::protobuf::Message& a, const google::protobuf::Message& b,
                const FieldDescriptor* k) {
  const google::protobuf::Reflection* ra = a.GetReflection();
  const google::protobuf::Reflection* rb = b.GetReflection();
  switch (k->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return ra->GetBool(a, k) < rb->GetBool(b, k);
    case FieldDescriptor::CPPTYPE_INT32: return ra->GetInt32(a, k) < rb->GetInt32(b, k);
    case FieldDescriptor::CPPTYPE_INT64: return ra->GetInt64(a, k) < rb->GetInt64(b, k);
    case FieldDescriptor::CPPTYPE_UINT32: return ra->GetUInt32(a, k) < rb->GetUInt32(b, k);
    case FieldDescriptor::CPPTYPE_UINT64: return ra->GetUInt64(a, k) < rb->GetUInt64(b, k);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string sa, sb;
      return ra->GetStringReference(a, k, &sa) < rb->GetStringReference(b, k, &sb);
    }
    default: return false;
  }
}

}  // namespace

std::vector<const google::protobuf::Message*> MapEntries(const google::protobuf::Message& m,
                                                         const FieldDescriptor* f, bool sorted) {
  const google::protobuf::Reflection* r = m.GetReflection();
  const int n = r->FieldSize(m, f);
  std::vector<const google::protobuf::Message*> entries;
  entries.reserve(n);
  for (int i = 0; i < n; ++i) entries.push_back(&r->GetRepeatedMessage(m, f, i));
  if (sorted) {
    const FieldDescriptor* key = f->message_type()->map_key();
    std::stable_sort(entries.begin(), entries.end(),
                     [key](const google::protobuf::Message* a, const google::protobuf::Message* b) {
                       return MapKeyLess(*a, *b, key);
                     });
  }
  return entries;
}

}  // namespace ostrel::proto::internal
