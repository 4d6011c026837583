// Wire decoding with the binding's rules: a oneof message member read again
// starts afresh, invalid UTF-8 is reported after the whole input was read,
// mismatched wire types are kept as unknown fields. protobuf's generated
// parser is used where it provably gives the same result.
#include <climits>
#include <cstdint>
#include <cstring>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include "pkg/proto/binding.h"
#include "pkg/proto/internal/binding.h"

namespace ostrel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;
using internal::WireTypeOf;

// Nesting of messages and groups beyond this depth is refused.
constexpr int kMaxDepth = 100;
// The maps of one message whose keys are folded without a scan of all its
// fields.
constexpr int kTrackedMaps = 4;

// The error texts of the decoder ("unexpected EOF", "proto: illegal wireType
// 6", "proto: illegal tag 0 (wire type 0)", "proto: integer overflow", ...)
// are exact output, in their casing and spelling.
class Decoder {
 public:
  // Decodes [p, end) into m. Returns false on malformed input (error_ set).
  bool Fields(Message* m, const uint8_t* p, const uint8_t* end, int depth) {
    const FieldDescriptor* maps[kTrackedMaps];
    int map_count = 0;
    bool more_maps = false;
    const bool ok = Loop(m, p, end, depth, maps, &map_count, &more_maps);
    // Fold equal keys of the maps this message received entries for.
    for (int i = 0; i < map_count; ++i) internal::SettleMap(m, maps[i]);
    if (more_maps) {
      for (int i = 0; i < m->GetDescriptor()->field_count(); ++i) {
        if (m->GetDescriptor()->field(i)->is_map())
          internal::SettleMap(m, m->GetDescriptor()->field(i));
      }
    }
    return ok;
  }

  bool Utf8Failed() const { return utf8_seen_; }
  const std::string& Utf8Name() const { return utf8_name_; }
  const std::string& Error() const { return error_; }

 private:
  bool Loop(Message* m, const uint8_t* p, const uint8_t* end, int depth,
            const FieldDescriptor** maps, int* map_count, bool* more_maps) {
    const Descriptor* d = m->GetDescriptor();
    const Reflection* r = m->GetReflection();
    // A map entry is a key and a value, nothing else: what else it carries
    // (another number, or the key or value with a wire type that does not
    // fit) is read past and dropped, never retained.
    const bool entry = d->options().map_entry();
    while (p < end) {
      uint64_t tag;
      if (!Varint(&p, end, &tag)) return false;
      const int wt = TagWireType(tag);
      const uint64_t num = TagField(tag);
      if (wt == kWireEndGroup) return Fail("proto: unexpected end group");
      if (wt >= kFirstIllegalWireType) return Fail("proto: illegal wireType " + std::to_string(wt));
      if (num == 0 || num > kMaxFieldNumber) {
        return Fail("proto: illegal tag " + std::to_string(num) + " (wire type " +
                    std::to_string(wt) + ")");
      }
      const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(num));
      const bool fits =
          f != nullptr && (wt == WireTypeOf(f) || (f->is_packable() && wt == kWireBytes));
      if (!fits) {
        UnknownFieldSet dropped;
        UnknownFieldSet* into = entry ? &dropped : r->MutableUnknownFields(m);
        if (!Unknown(into, static_cast<int>(num), wt, &p, end, depth)) return false;
        continue;
      }
      if (f->is_map()) {
        bool known = false;
        for (int i = 0; i < *map_count; ++i) known |= maps[i] == f;
        if (!known) {
          if (*map_count < kTrackedMaps) {
            maps[(*map_count)++] = f;
          } else {
            *more_maps = true;
          }
        }
      }
      if (!Field(m, r, f, wt, &p, end, depth)) return false;
    }
    return true;
  }

  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool Varint(const uint8_t** p, const uint8_t* end, uint64_t* v) {
    switch (ReadVarint(p, end, v)) {
      case ReadStatus::kOk: return true;
      case ReadStatus::kTruncated: return Fail("unexpected EOF");
      case ReadStatus::kOverflow: break;
    }
    return Fail("proto: integer overflow");
  }

  bool Fixed(const uint8_t** p, const uint8_t* end, int n, uint64_t* v) {
    if (!ReadFixed(p, end, n, v)) return Fail("unexpected EOF");
    return true;
  }

  bool Length(const uint8_t** p, const uint8_t* end, const uint8_t** sub_end) {
    uint64_t len;
    if (!Varint(p, end, &len)) return false;
    if (len > static_cast<uint64_t>(end - *p)) return Fail("unexpected EOF");
    *sub_end = *p + len;
    return true;
  }

  bool Unknown(UnknownFieldSet* u, int num, int wt, const uint8_t** p, const uint8_t* end,
               int depth) {
    uint64_t v;
    switch (wt) {
      case kWireVarint:
        if (!Varint(p, end, &v)) return false;
        u->AddVarint(num, v);
        return true;
      case kWireFixed64:
        if (!Fixed(p, end, 8, &v)) return false;
        u->AddFixed64(num, v);
        return true;
      case kWireFixed32:
        if (!Fixed(p, end, 4, &v)) return false;
        u->AddFixed32(num, static_cast<uint32_t>(v));
        return true;
      case kWireBytes: {
        const uint8_t* sub_end;
        if (!Length(p, end, &sub_end)) return false;
        u->AddLengthDelimited(num, std::string(reinterpret_cast<const char*>(*p), sub_end - *p));
        *p = sub_end;
        return true;
      }
      case kWireStartGroup: {
        if (depth >= kMaxDepth) return Fail("proto: exceeded maximum recursion depth");
        UnknownFieldSet* group = u->AddGroup(num);
        while (true) {
          uint64_t tag;
          if (!Varint(p, end, &tag)) return false;
          const int gwt = TagWireType(tag);
          const uint64_t gnum = TagField(tag);
          if (gwt == kWireEndGroup) {
            if (gnum != static_cast<uint64_t>(num)) return Fail("proto: mismatched end group");
            return true;
          }
          if (gwt >= kFirstIllegalWireType) {
            return Fail("proto: illegal wireType " + std::to_string(gwt));
          }
          if (gnum == 0 || gnum > kMaxFieldNumber) {
            return Fail("proto: illegal tag " + std::to_string(gnum) + " (wire type " +
                        std::to_string(gwt) + ")");
          }
          if (!Unknown(group, static_cast<int>(gnum), gwt, p, end, depth + 1)) return false;
        }
      }
      default: return Fail("proto: illegal wireType " + std::to_string(wt));
    }
  }

  void CheckUtf8(const FieldDescriptor* f, const std::string& s) {
    if (utf8_seen_ || f->type() != FieldDescriptor::TYPE_STRING || !internal::IsProto3(f->file()) ||
        internal::ValidUtf8(s)) {
      return;
    }
    utf8_seen_ = true;
    const FieldDescriptor* named = internal::NamingField(f);
    utf8_name_ = named->containing_type()->full_name() + "." + named->name();
  }

  // Stores one scalar read as raw bits.
  static void SetScalar(Message* m, const Reflection* r, const FieldDescriptor* f, uint64_t v) {
    const bool rep = f->is_repeated();
    switch (f->type()) {
      case FieldDescriptor::TYPE_DOUBLE: {
        double d;
        std::memcpy(&d, &v, 8);
        rep ? r->AddDouble(m, f, d) : r->SetDouble(m, f, d);
        break;
      }
      case FieldDescriptor::TYPE_FLOAT: {
        const auto bits = static_cast<uint32_t>(v);
        float x;
        std::memcpy(&x, &bits, 4);
        rep ? r->AddFloat(m, f, x) : r->SetFloat(m, f, x);
        break;
      }
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SFIXED64: {
        const auto x = static_cast<int64_t>(v);
        rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
        break;
      }
      case FieldDescriptor::TYPE_SINT64: {
        const auto x = static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
        rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
        break;
      }
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64:
        rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
        break;
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SFIXED32: {
        const auto x = static_cast<int32_t>(static_cast<uint32_t>(v));
        rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
        break;
      }
      case FieldDescriptor::TYPE_SINT32: {
        const auto u = static_cast<uint32_t>(v);
        const auto x = static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
        rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
        break;
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32: {
        const auto x = static_cast<uint32_t>(v);
        rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
        break;
      }
      case FieldDescriptor::TYPE_BOOL:
        rep ? r->AddBool(m, f, v != 0) : r->SetBool(m, f, v != 0);
        break;
      case FieldDescriptor::TYPE_ENUM: {
        const auto x = static_cast<int32_t>(static_cast<uint32_t>(v));
        rep ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
        break;
      }
      default: break;
    }
  }

  bool ReadScalar(int wt, const uint8_t** p, const uint8_t* end, uint64_t* v) {
    switch (wt) {
      case kWireFixed64: return Fixed(p, end, 8, v);
      case kWireFixed32: return Fixed(p, end, 4, v);
      default: return Varint(p, end, v);
    }
  }

  bool Field(Message* m, const Reflection* r, const FieldDescriptor* f, int wt, const uint8_t** p,
             const uint8_t* end, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        const uint8_t* sub_end;
        if (!Length(p, end, &sub_end)) return false;
        std::string s(reinterpret_cast<const char*>(*p), sub_end - *p);
        *p = sub_end;
        CheckUtf8(f, s);
        f->is_repeated() ? r->AddString(m, f, std::move(s)) : r->SetString(m, f, std::move(s));
        return true;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        const uint8_t* sub_end;
        if (!Length(p, end, &sub_end)) return false;
        if (depth >= kMaxDepth) return Fail("proto: exceeded maximum recursion depth");
        Message* sub;
        if (f->is_repeated()) {
          // Map entries are added to the list view; a later equal key wins.
          sub = r->AddMessage(m, f);
        } else {
          if (const auto* oneof = f->real_containing_oneof()) {
            // Each occurrence of a oneof member starts from a fresh value.
            if (r->GetOneofFieldDescriptor(*m, oneof) == f) r->ClearField(m, f);
          }
          sub = r->MutableMessage(m, f);
        }
        const bool ok = Fields(sub, *p, sub_end, depth + 1);
        *p = sub_end;
        return ok;
      }
      default: {
        const int want = WireTypeOf(f);
        if (wt == kWireBytes && want != kWireBytes) {
          // Packed list.
          const uint8_t* sub_end;
          if (!Length(p, end, &sub_end)) return false;
          while (*p < sub_end) {
            uint64_t v;
            if (!ReadScalar(want, p, sub_end, &v)) return false;
            SetScalar(m, r, f, v);
          }
          return true;
        }
        uint64_t v;
        if (!ReadScalar(wt, p, end, &v)) return false;
        SetScalar(m, r, f, v);
        return true;
      }
    }
  }

  bool utf8_seen_ = false;
  std::string utf8_name_;
  std::string error_;
};

// Finds what the generated parser would read differently: a oneof message
// member that occurs twice within one message (the generated parser merges
// the two, the binding keeps the last), a tag or varint that it reads more
// leniently (it truncates a tag to 32 bits and ignores the overflow of a
// tenth varint byte), a group, or malformed input.
class Prescan {
 public:
  // True when the generated parser gives the binding's result.
  bool Run(const internal::TypePlan& plan, const uint8_t* p, const uint8_t* end, int depth) {
    if (depth > kMaxDepth) return false;
    // Message fields whose repetition matters, tracked per message; more
    // than this leaves the input to the exact decoder.
    constexpr int kSeen = 16;
    uint64_t seen[kSeen];
    int seen_count = 0;
    while (p < end) {
      uint64_t tag;
      if (!Varint(&p, end, &tag)) return false;
      const int wt = TagWireType(tag);
      const uint64_t num = TagField(tag);
      // The generated parser reads a tag as 32 bits and would take a number
      // out of range for a truncated one; the exact decoder refuses it.
      if (num == 0 || num > kMaxFieldNumber) return false;
      switch (wt) {
        case kWireVarint: {
          uint64_t v;
          if (!Varint(&p, end, &v)) return false;
          break;
        }
        case kWireFixed64:
          if (end - p < 8) return false;
          p += 8;
          break;
        case kWireFixed32:
          if (end - p < 4) return false;
          p += 4;
          break;
        case kWireBytes: {
          uint64_t len;
          if (!Varint(&p, end, &len) || len > static_cast<uint64_t>(end - p)) return false;
          const internal::FieldSlot* slot = plan.Slot(num);
          if (slot != nullptr && slot->is_message) {
            const internal::TypePlan& sub = plan.SubPlan(*slot);
            // A oneof message member read again, or a plain message field
            // read again (its occurrences merge) whose type holds oneof
            // message members: the generated parser would merge what the
            // binding reads afresh.
            if (slot->in_oneof || (!slot->field->is_repeated() && !sub.generated_decode_matches)) {
              for (int i = 0; i < seen_count; ++i) {
                if (seen[i] == num) return false;
              }
              if (seen_count == kSeen) return false;
              seen[seen_count++] = num;
            }
            // Every message the generated parser would read is looked at:
            // its tags and varints must be ones the exact decoder accepts.
            if (!Run(sub, p, p + len, depth + 1)) return false;
          } else if (slot != nullptr && slot->packable && slot->wire_type == kWireVarint) {
            // A packed list of varints: each must be one the exact decoder reads.
            const uint8_t* q = p;
            while (q < p + len) {
              uint64_t v;
              if (!Varint(&q, p + len, &v)) return false;
            }
          }
          p += len;
          break;
        }
        default:
          // Groups occur only among unknown fields; leave them to the exact decoder.
          return false;
      }
    }
    return true;
  }

 private:
  // Fails where the exact decoder fails, also on a tenth byte that
  // overflows 64 bits (which the generated parser would ignore).
  static bool Varint(const uint8_t** p, const uint8_t* end, uint64_t* v) {
    return ReadVarint(p, end, v) == ReadStatus::kOk;
  }
};

}  // namespace

absl::Status Decode(std::string_view in, Message* m) {
  if (m == nullptr) return absl::InvalidArgumentError("proto: Unmarshal called with nil");
  internal::InstallLogHandler();
  const auto& plan = internal::PlanOf(m->GetDescriptor());
  const auto* begin = reinterpret_cast<const uint8_t*>(in.data());
  if (m->ByteSizeLong() == 0 && in.size() <= INT32_MAX &&
      Prescan().Run(plan, begin, begin + in.size(), 0)) {
    if (m->ParsePartialFromArray(in.data(), static_cast<int>(in.size()))) return absl::OkStatus();
    // Malformed input or invalid UTF-8: decode again with the exact rules.
    m->Clear();
  }
  return internal::DecodeExact(in, m);
}

namespace internal {

absl::Status DecodeExact(std::string_view in, Message* m) {
  if (m == nullptr) return absl::InvalidArgumentError("proto: Unmarshal called with nil");
  Decoder dec;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  if (!dec.Fields(m, p, p + in.size(), 0)) return absl::InvalidArgumentError(dec.Error());
  if (dec.Utf8Failed()) {
    return absl::InvalidArgumentError(internal::InvalidUtf8Error(dec.Utf8Name()));
  }
  return absl::OkStatus();
}

}  // namespace internal

}  // namespace ostrel::proto
