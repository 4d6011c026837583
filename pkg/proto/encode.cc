// Wire encoding: protobuf's generated serializer where it gives the same
// bytes, a reflection encoder otherwise.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include "absl/container/inlined_vector.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/internal/binding.h"

namespace ostrel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using internal::PlanOf;
using internal::TypePlan;
using internal::Utf8Capture;

inline uint64_t ZigZag32(int32_t v) {
  return static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}
inline uint64_t ZigZag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

using internal::WireTypeOf;

// A scalar value read through reflection, as raw 64 bits ready for the wire.
uint64_t ScalarBits(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE: {
      const double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      uint64_t b;
      std::memcpy(&b, &v, 8);
      return b;
    }
    case FieldDescriptor::TYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      uint32_t b;
      std::memcpy(&b, &v, 4);
      return b;
    }
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return static_cast<uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::TYPE_SINT64:
      return ZigZag64(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::TYPE_INT32:
      // Negative values are sign-extended to ten bytes.
      return static_cast<uint64_t>(
          static_cast<int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
    case FieldDescriptor::TYPE_SFIXED32:
      return static_cast<uint32_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::TYPE_SINT32:
      return ZigZag32(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::TYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0;
    case FieldDescriptor::TYPE_ENUM:
      return static_cast<uint64_t>(
          static_cast<int64_t>(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f)));
    default: return 0;
  }
}

void PutScalar(std::string& out, int wt, uint64_t bits) {
  switch (wt) {
    case kWireFixed64: AppendFixed(out, bits, 8); break;
    case kWireFixed32: AppendFixed(out, bits, 4); break;
    default: AppendVarint(out, bits); break;
  }
}

size_t ScalarSize(int wt, uint64_t bits) {
  switch (wt) {
    case kWireFixed64: return 8;
    case kWireFixed32: return 4;
    default: return VarintSize(bits);
  }
}

// Writes m with the generated serializer into the `size` bytes at p, its
// sizes cached beforehand.
void SerializeGenerated(const Message& m, uint8_t* p, size_t size, bool deterministic) {
  if (deterministic) {
    google::protobuf::io::ArrayOutputStream aos(p, static_cast<int>(size));
    google::protobuf::io::CodedOutputStream cos(&aos);
    cos.SetSerializationDeterministic(true);
    m.SerializeWithCachedSizes(&cos);
  } else {
    m.SerializeWithCachedSizesToArray(p);
  }
}

class Encoder {
 public:
  Encoder(std::string& out, bool deterministic, Utf8Capture& utf8)
      : out_(out), det_(deterministic), utf8_(utf8) {}

  // Writes the fields of m; the cached sizes of m's sub-messages are current.
  void Body(const Message& m) {
    const TypePlan& plan = PlanOf(m.GetDescriptor());
    const Reflection* r = m.GetReflection();
    for (const FieldDescriptor* f : plan.plain_by_number) {
      if (f->is_map()) {
        Map(m, f);
      } else if (f->is_repeated()) {
        Repeated(m, f);
      } else if (plan.proto3 ? Proto3Present(m, f) : r->HasField(m, f)) {
        Singular(m, f);
      }
    }
    if (m.GetDescriptor()->extension_range_count() > 0) {
      std::vector<const FieldDescriptor*> set;
      r->ListFields(m, &set);
      for (const FieldDescriptor* f : set) {
        if (!f->is_extension()) continue;
        if (f->is_repeated()) {
          Repeated(m, f);
        } else {
          Singular(m, f);
        }
      }
    }
    // The set members of the oneofs, in number order like every other group.
    // Inline room for eight, more than any type of the schema has (two at
    // most): collecting them costs no allocation.
    absl::InlinedVector<const FieldDescriptor*, 8> members;
    for (const auto* oneof : plan.oneofs) {
      if (const FieldDescriptor* f = r->GetOneofFieldDescriptor(m, oneof)) members.push_back(f);
    }
    std::sort(members.begin(), members.end(), ByNumber);
    for (const FieldDescriptor* f : members) Singular(m, f);
    const auto& unknown = r->GetUnknownFields(m);
    if (!unknown.empty()) unknown.SerializeToString(&scratch_), out_ += scratch_;
  }

 private:
  static bool ByNumber(const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->number() < b->number();
  }

  static bool Proto3Present(const Message& m, const FieldDescriptor* f) {
    const Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE: return r->HasField(m, f);
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        return !r->GetStringReference(m, f, &scratch).empty();
      }
      default:
        // All 64 bits zero: negative zero is written.
        return ScalarBits(m, f, -1) != 0;
    }
  }

  void CheckUtf8(const FieldDescriptor* f, const std::string& s) {
    if (utf8_.seen || f->type() != FieldDescriptor::TYPE_STRING || !internal::IsProto3(f->file())) {
      return;
    }
    if (!internal::ValidUtf8(s)) {
      utf8_.seen = true;
      utf8_.first = internal::EncodeFieldName(f);
    }
  }

  void SubMessage(const Message& sub) {
    const size_t size = static_cast<size_t>(sub.GetCachedSize());
    AppendVarint(out_, size);
    if (PlanOf(sub.GetDescriptor()).generated_encode_matches) {
      const size_t old = out_.size();
      out_.resize(old + size);
      SerializeGenerated(sub, reinterpret_cast<uint8_t*>(&out_[old]), size, det_);
    } else {
      Body(sub);
    }
  }

  // One value of f (list element `index`, or -1 for a singular field).
  void Value(const Message& m, const FieldDescriptor* f, int index) {
    const Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = index >= 0 ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                          : r->GetStringReference(m, f, &scratch);
        CheckUtf8(f, s);
        AppendVarint(out_, s.size());
        out_ += s;
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        SubMessage(index >= 0 ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
        break;
      default: PutScalar(out_, WireTypeOf(f), ScalarBits(m, f, index));
    }
  }

  void Singular(const Message& m, const FieldDescriptor* f) {
    AppendTag(out_, f->number(), WireTypeOf(f));
    Value(m, f, -1);
  }

  void Repeated(const Message& m, const FieldDescriptor* f) {
    const int n = m.GetReflection()->FieldSize(m, f);
    if (n == 0) return;
    if (f->is_packed()) {
      const int wt = WireTypeOf(f);
      size_t payload = 0;
      for (int i = 0; i < n; ++i) payload += ScalarSize(wt, ScalarBits(m, f, i));
      AppendTag(out_, f->number(), kWireBytes);
      AppendVarint(out_, payload);
      for (int i = 0; i < n; ++i) PutScalar(out_, wt, ScalarBits(m, f, i));
      return;
    }
    for (int i = 0; i < n; ++i) {
      AppendTag(out_, f->number(), WireTypeOf(f));
      Value(m, f, i);
    }
  }

  void Map(const Message& m, const FieldDescriptor* f) {
    const std::vector<const Message*> entries = internal::MapEntries(m, f, det_);
    if (entries.empty()) return;
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    for (const Message* e : entries) {
      // Key and value are always written.
      AppendTag(out_, f->number(), kWireBytes);
      AppendVarint(out_, e->ByteSizeLong());
      Singular(*e, key);
      Singular(*e, value);
    }
  }

  std::string& out_;
  const bool det_;
  Utf8Capture& utf8_;
  std::string scratch_;
};

// Copies n bytes from src to dst, where dst may overlap src from below. Short
// runs (most fields) are copied with a few loads and stores.
inline void MoveDown(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n > 16 && n <= 32) {
    uint64_t a, b, c, d;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + 8, 8);
    std::memcpy(&c, src + n - 16, 8);
    std::memcpy(&d, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + 8, &b, 8);
    std::memcpy(dst + n - 16, &c, 8);
    std::memcpy(dst + n - 8, &d, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n > 0 && n < 4) {
    const uint8_t a = src[0], b = src[n / 2], c = src[n - 1];
    dst[0] = a;
    dst[n / 2] = b;
    dst[n - 1] = c;
  } else if (n > 32) {
    std::memmove(dst, src, n);
  }
}

// Reorders, in place, bytes written by the generated serializer (fields in
// number order, unknown fields last) into the binding's order: fields outside
// oneofs, then oneof members (in number order), then the rest. Sizes do
// not change, so only messages whose type reaches a misordered type are
// visited.
class FixUp {
 public:
  void Run(const TypePlan& plan, uint8_t* p, size_t n) {
    if (plan.own_order_ok) {
      Descend(plan, p, n);
    } else {
      Reorder(plan, p, n);
    }
  }

 private:
  // Classes of a field: outside oneofs, anything but a declared field, or
  // (from 0 on) a member of the oneof of that index.
  static constexpr int kPlain = TypePlan::kPlainField;
  static constexpr int kOther = TypePlan::kOtherField;

  // Classifies the field at q, recurses into a sub-message that needs it and
  // moves q past the field.
  __attribute__((always_inline)) int Field(const TypePlan& plan, uint8_t*& q) {
    const uint8_t t = *q;
    if (t < 0x80) {
      const TypePlan::TagAction a = plan.tag_actions[t];
      // Tested in turn rather than through a jump table: each test is
      // predicted, so the walk does not wait for the action to load.
      if (a.kind == TypePlan::kTagMessage) {
        ++q;
        const uint64_t len = Length(q);
        // The sub-plan is read here, without a call, once it is known.
        const internal::FieldSlot& slot = plan.slots[a.number];
        const TypePlan* cached = slot.sub.load(std::memory_order_acquire);
        const TypePlan& sub = cached != nullptr ? *cached : plan.SubPlan(slot);
        if (!sub.generated_encode_matches) Run(sub, q, len);
        q += len;
        return a.cls;
      }
      if (a.kind == TypePlan::kTagBytes) {
        ++q;
        q += Length(q);
        return a.cls;
      }
      if (a.kind == TypePlan::kTagVarint) {
        ++q;
        Varint(q);
        return a.cls;
      }
      if (a.kind == TypePlan::kTagFixed64) {
        q += 9;
        return a.cls;
      }
      if (a.kind == TypePlan::kTagFixed32) {
        q += 5;
        return a.cls;
      }
    }
    const Step step = SlowField(plan, q);
    q = step.next;
    return step.cls;
  }

  // Where a field ends and its class. Returned by value, so that the walk
  // keeps its position in a register.
  struct Step {
    uint8_t* next;
    int cls;
  };

  // Field for any tag.
  __attribute__((noinline)) Step SlowField(const TypePlan& plan, uint8_t* q) {
    const uint64_t tag = Varint(q);
    const int wt = TagWireType(tag);
    const internal::FieldSlot* slot = plan.Slot(TagField(tag));
    int cls = kOther;
    if (slot != nullptr && (wt == slot->wire_type || (wt == kWireBytes && slot->packable))) {
      cls = slot->in_oneof ? slot->oneof_index : kPlain;
    }
    if (wt == kWireBytes) {
      const uint64_t len = Varint(q);
      if (cls != kOther && slot->is_message) {
        const TypePlan& sub = plan.SubPlan(*slot);
        if (!sub.generated_encode_matches) Run(sub, q, len);
      }
      q += len;
    } else {
      Skip(q, wt, TagField(tag));
    }
    return Step{q, cls};
  }

  static uint64_t Length(uint8_t*& q) {
    const uint64_t b = *q;
    if (b < 0x80) {
      ++q;
      return b;
    }
    return Varint(q);
  }

  // A type whose own fields are in order: only its sub-messages may need work.
  __attribute__((noinline)) void Descend(const TypePlan& plan, uint8_t* p, size_t n) {
    uint8_t* q = p;
    uint8_t* const end = p + n;
    while (q < end) Field(plan, q);
  }

  // One pass: fields before the first oneof member stay; from there on each
  // plain field slides left over the parked bytes of the oneof members and
  // unknown fields met so far, which are put back, in the order met, after
  // the last plain field.
  __attribute__((noinline)) void Reorder(const TypePlan& plan, uint8_t* p, size_t n) {
    uint8_t* q = p;
    uint8_t* const end = p + n;
    uint8_t* start;
    int cls;
    do {
      if (q >= end) return;
      start = q;
      cls = Field(plan, q);
    } while (cls == kPlain);

    uint8_t small[256];
    std::unique_ptr<std::string> large;  // parked bytes when they outgrow `small`
    uint8_t* park = small;
    size_t parked = 0;
    bool moved = false;  // a plain field came after parked bytes
    uint8_t* w = start;  // where the next plain field goes
    for (;;) {
      const size_t size = static_cast<size_t>(q - start);
      if (cls == kPlain) {
        MoveDown(w, start, size);
        w += size;
        moved = true;
      } else {
        if (parked + size > sizeof small) {
          if (!large) large = std::make_unique<std::string>(reinterpret_cast<char*>(park), parked);
          large->resize(parked + size);
          park = reinterpret_cast<uint8_t*>(large->data());
        }
        MoveDown(park + parked, start, size);
        parked += size;
      }
      if (q >= end) break;
      start = q;
      cls = Field(plan, q);
    }
    if (moved) MoveDown(w, park, parked);
  }

  // The bytes walked are the encoder's own output: well formed.
  static uint64_t Varint(uint8_t*& q) { return ReadOwnVarint(q); }
  static void Skip(uint8_t*& q, int wt, uint64_t number) {
    switch (wt) {
      case kWireVarint: Varint(q); break;
      case kWireFixed64: q += 8; break;
      case kWireFixed32: q += 4; break;
      case kWireBytes: q += Varint(q); break;
      case kWireStartGroup:
        // A group (only among unknown fields): up to its end marker.
        while (true) {
          const uint64_t tag = Varint(q);
          if (TagWireType(tag) == kWireEndGroup && TagField(tag) == number) break;
          Skip(q, TagWireType(tag), TagField(tag));
        }
        break;
      default: break;
    }
  }
};

}  // namespace

namespace internal {

absl::Status EncodeByReflection(const Message& m, std::string* out, bool deterministic) {
  InstallLogHandler();
  Utf8Capture utf8;
  m.ByteSizeLong();
  Encoder(*out, deterministic, utf8).Body(m);
  if (utf8.seen) return absl::InvalidArgumentError(InvalidUtf8Error(utf8.first));
  return absl::OkStatus();
}

}  // namespace internal

absl::Status Encode(const Message* m, std::string* out, bool deterministic) {
  if (m == nullptr) return absl::InvalidArgumentError("proto: Marshal called with nil");
  internal::InstallLogHandler();
  const TypePlan& plan = PlanOf(m->GetDescriptor());
  std::string name;
  {
    Utf8Capture utf8;
    const size_t size = m->ByteSizeLong();
    const size_t old = out->size();
    out->resize(old + size);
    auto* p = reinterpret_cast<uint8_t*>(&(*out)[old]);
    if (plan.ordered_encoder == nullptr || !plan.ordered_encoder(*m, p, size, deterministic)) {
      SerializeGenerated(*m, p, size, deterministic);
      if (!plan.generated_encode_matches) FixUp().Run(plan, p, size);
    }
    if (!utf8.seen) return absl::OkStatus();
    name = utf8.first;
  }
  if (!plan.generated_encode_matches) {
    // The generated serializer met the fields in number order; name the first
    // invalid field in the binding's order instead.
    std::string unused;
    return internal::EncodeByReflection(*m, &unused, deterministic);
  }
  return absl::InvalidArgumentError(internal::InvalidUtf8Error(name));
}

}  // namespace ostrel::proto
