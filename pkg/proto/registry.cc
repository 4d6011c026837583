// The registry, filled once from the generated descriptor pool in package
// order, then files by name, then types in pre-order.
#include "pkg/proto/registry.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include "pkg/log/line_logger.h"
#include "pkg/log/raw.h"
#include "pkg/proto/internal/binding.h"

namespace ostrel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Rule options: declared under this number by the rules schema, stored under
// the other in the registered descriptors.
constexpr int kRulesDeclared = 919191;
// MoveRules writes this number in place of kRulesDeclared, and only in the descriptors that go
// into the compressed form; the live descriptors in the pool keep the declared number.
constexpr int kRulesStored = 1071;

// The tables behind the public lookups. Those with std::less<> can be searched by string_view
// without building a std::string. Map nodes stay put when more entries are added, so lookups can
// hand out pointers and views into stored values. The Descriptor pointers are borrowed and not
// freed here.
struct Tables {
  std::map<std::string, const Descriptor*, std::less<>> messages;
  std::map<std::string, const Descriptor*, std::less<>> map_entries;
  // Reverse of messages only. RegisterMapEntryType adds nothing here, so RegisteredName gives an
  // empty view for a map-entry type.
  std::unordered_map<const Descriptor*, std::string> names;
  std::map<std::string, EnumValueMap, std::less<>> enums;
  std::map<std::pair<std::string, int32_t>, ExtensionRecord> extensions;
  std::map<std::string, std::string, std::less<>> files;
  // Kept beside files because that map sorts by path and so loses the order of registration.
  std::vector<std::string> file_order;
};

// Allocated on first use and never freed, so views and pointers into the tables stay valid while
// static destructors run at exit. The language makes the first call thread-safe, but nothing here
// locks later access to the tables.
Tables& State() {
  static auto* tables = new Tables();
  return *tables;
}

std::once_flag init_once;

// Schema packages in registration order; a published google/protobuf file is
// a package of its own.
const char* const kPackageOrder[] = {
    "file:google/protobuf/descriptor.proto",
    "file:google/protobuf/any.proto",
    "file:google/protobuf/duration.proto",
    "file:google/protobuf/timestamp.proto",
    "pkg:ostrel.annotations",
    "pkg:google.api",
    "pkg:google.rpc",
    "pkg:grpc.binarylog.v1",
    "pkg:validate",
    "file:google/protobuf/wrappers.proto",
    "pkg:ostrel.type",
    "file:google/protobuf/struct.proto",
    "file:google/protobuf/empty.proto",
    "pkg:ostrel.api.v2.core",
    "pkg:ostrel.type.matcher",
    "pkg:ostrel.api.v2.auth",
    "pkg:ostrel.api.v2.cluster",
    "pkg:ostrel.api.v2.endpoint",
    "pkg:ostrel.api.v2.listener",
    "pkg:ostrel.config.listener.v2",
    "pkg:ostrel.type.metadata.v2",
    "pkg:ostrel.type.tracing.v2",
    "pkg:ostrel.api.v2.route",
    "pkg:ostrel.api.v2",
    "pkg:ostrel.config.filter.accesslog.v2",
    "pkg:ostrel.config.filter.network.http_connection_manager.v2",
    "pkg:ostrel.service.discovery.v2",
    "pkg:ostrel.data.accesslog.v2",
    "pkg:ostrel.service.accesslog.v2",
    "pkg:ostrel.config.accesslog.v2",
    "pkg:ostrel.config.filter.network.tcp_proxy.v2",
};

// The result must match the spelling used in kPackageOrder, or the file's group falls to the end
// of the order. For example, google/protobuf/any.proto gives "file:google/protobuf/any.proto",
// while a file of package google.rpc gives "pkg:google.rpc" and shares that group with its
// package.
std::string GroupKey(const FileDescriptor* f) {
  if (f->name().rfind("google/protobuf/", 0) == 0) return "file:" + f->name();
  return "pkg:" + f->package();
}

EnumValueMap EnumTable(const EnumDescriptor* e) {
  EnumValueMap values;
  for (int i = 0; i < e->value_count(); ++i)
    values.emplace(e->value(i)->name(), e->value(i)->number());
  return values;
}

// Pre-order: the enums declared directly in d come before those of its nested messages.
// RegisterFile relies on this for the registration order.
void CollectNestedEnums(const Descriptor* d, std::vector<const EnumDescriptor*>* out) {
  for (int i = 0; i < d->enum_type_count(); ++i) out->push_back(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); ++i) CollectNestedEnums(d->nested_type(i), out);
}

void RegisterMessages(const Descriptor* d) {
  if (d->options().map_entry()) return;
  RegisterMessageType(d->full_name(), d);
  std::vector<const FieldDescriptor*> maps;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->is_map()) maps.push_back(d->field(i));
  }
  std::sort(maps.begin(), maps.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->number() < b->number();
  });
  for (const FieldDescriptor* f : maps)
    RegisterMapEntryType(f->message_type()->full_name(), f->message_type());
  for (int i = 0; i < d->nested_type_count(); ++i) RegisterMessages(d->nested_type(i));
}

// Flattens an extension's descriptor into the stored record. For an extension field,
// containing_type() is the message being extended, not the scope in which the extension was
// declared.
ExtensionRecord RecordOf(const FieldDescriptor* x) {
  ExtensionRecord rec;
  rec.extended_type = x->containing_type()->full_name();
  rec.number = x->number();
  rec.name = x->full_name();
  // Message and enum values are named by their type's full name; other values get the schema word,
  // such as "string" or "bool".
  rec.value_type = x->message_type() != nullptr ? x->message_type()->full_name()
                   : x->enum_type() != nullptr  ? x->enum_type()->full_name()
                                                : FieldDescriptor::TypeName(x->type());
  rec.wire_type = internal::WireTypeOf(x);
  rec.file = x->file()->name();
  rec.field = x;
  return rec;
}

// Extensions may be declared inside messages at any depth, so this walks the nested types in the
// same pre-order as CollectNestedEnums.
void CollectExtensions(const Descriptor* d, std::vector<const FieldDescriptor*>* out) {
  for (int i = 0; i < d->extension_count(); ++i) out->push_back(d->extension(i));
  for (int i = 0; i < d->nested_type_count(); ++i) CollectExtensions(d->nested_type(i), out);
}

std::string CompressedFileDescriptor(const FileDescriptor* f);

// Registers one file in a fixed sequence: enums, messages with their map entries, extensions, then
// the compressed descriptor. Within enums and extensions, top-level declarations precede nested
// ones. The sequence decides which duplicate is met first, and a duplicate enum or extension ends
// the process.
void RegisterFile(const FileDescriptor* f) {
  std::vector<const EnumDescriptor*> enums;
  for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i));
  for (int i = 0; i < f->message_type_count(); ++i) CollectNestedEnums(f->message_type(i), &enums);
  for (const EnumDescriptor* e : enums) RegisterEnum(EnumRegisteredName(e), EnumTable(e));
  for (int i = 0; i < f->message_type_count(); ++i) RegisterMessages(f->message_type(i));
  std::vector<const FieldDescriptor*> exts;
  for (int i = 0; i < f->extension_count(); ++i) exts.push_back(f->extension(i));
  for (int i = 0; i < f->message_type_count(); ++i) CollectExtensions(f->message_type(i), &exts);
  for (const FieldDescriptor* x : exts) RegisterExtension(RecordOf(x));
  RegisterFileDescriptor(f->name(), CompressedFileDescriptor(f));
}

void DoInit() {
  internal::InstallLogHandler();
  std::vector<std::string> names;
  google::protobuf::DescriptorPool::internal_generated_database()->FindAllFileNames(&names);
  std::map<std::string, std::vector<const FileDescriptor*>> groups;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const std::string& name : names) {
    if (const FileDescriptor* f = pool->FindFileByName(name)) groups[GroupKey(f)].push_back(f);
  }
  std::vector<std::string> order(std::begin(kPackageOrder), std::end(kPackageOrder));
  // Packages not named above (none in this schema) come last, by name.
  for (const auto& [key, files] : groups) {
    if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
  }
  for (const std::string& key : order) {
    auto it = groups.find(key);
    if (it == groups.end()) continue;
    auto& files = it->second;
    std::sort(files.begin(), files.end(), [](const FileDescriptor* a, const FileDescriptor* b) {
      return a->name() < b->name();
    });
    for (const FileDescriptor* f : files) RegisterFile(f);
  }
}

// Re-serializes options with the rule option moved to its stored number.
void MoveRules(google::protobuf::Message* options) {
  std::string bytes;
  options->SerializeToString(&bytes);
  google::protobuf::UnknownFieldSet in;
  if (!in.ParseFromString(bytes)) return;
  bool moved = false;
  google::protobuf::UnknownFieldSet out;
  for (int i = 0; i < in.field_count(); ++i) {
    const auto& f = in.field(i);
    int number = f.number();
    if (number == kRulesDeclared) {
      number = kRulesStored;
      moved = true;
    }
    switch (f.type()) {
      case google::protobuf::UnknownField::TYPE_VARINT: out.AddVarint(number, f.varint()); break;
      case google::protobuf::UnknownField::TYPE_FIXED32: out.AddFixed32(number, f.fixed32()); break;
      case google::protobuf::UnknownField::TYPE_FIXED64: out.AddFixed64(number, f.fixed64()); break;
      case google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED:
        out.AddLengthDelimited(number, f.length_delimited());
        break;
      case google::protobuf::UnknownField::TYPE_GROUP:
        out.AddGroup(number)->MergeFrom(f.group());
        break;
    }
  }
  if (!moved) return;
  bytes.clear();
  out.SerializeToString(&bytes);
  options->Clear();
  options->ParseFromString(bytes);
}

// Edits the copied proto, not the pool's descriptor. It drops declared defaults from fields and
// extensions, moves the rule option on fields and oneofs, and recurses so that nested messages,
// map entries included, get the same treatment.
void CleanMessage(google::protobuf::DescriptorProto* m) {
  for (auto& f : *m->mutable_field()) {
    f.clear_default_value();
    if (f.has_options()) MoveRules(f.mutable_options());
  }
  for (auto& x : *m->mutable_extension()) x.clear_default_value();
  for (auto& o : *m->mutable_oneof_decl()) {
    if (o.has_options()) MoveRules(o.mutable_options());
  }
  for (auto& n : *m->mutable_nested_type()) CleanMessage(&n);
}

// zlib's window bits for the largest window, plus the flag that selects the
// gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
// zlib's default memory level for deflate.
constexpr int kDeflateMemLevel = 8;
// The gzip header's operating-system byte for "unknown".
constexpr int kGzipUnknownOs = 255;

std::string Gzip(const std::string& data) {
  // Zeroing the stream leaves the allocator hooks null, which makes zlib use its own default
  // allocator.
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kDeflateMemLevel,
               Z_DEFAULT_STRATEGY);
  gz_header header{};
  header.time = 0;
  header.os = kGzipUnknownOs;
  // zlib keeps a pointer to the header and reads it during deflate, so the header must outlive
  // that call, and it must be set before the first deflate. The null name, comment and extra
  // fields leave those parts out of the output.
  deflateSetHeader(&zs, &header);
  // The whole input is compressed by one deflate call with Z_FINISH, so the buffer must hold the
  // complete result up front. It is cut to total_out afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The compressed descriptor registered for a file: no source info, JSON names
// filled in, rule options moved from kRulesDeclared to kRulesStored, gzip at
// maximum compression without file name and with mtime 0.
std::string CompressedFileDescriptor(const FileDescriptor* f) {
  google::protobuf::FileDescriptorProto fdp;
  f->CopyTo(&fdp);
  // CopyTo leaves JSON names out, so they need this second copy.
  f->CopyJsonNameTo(&fdp);
  fdp.clear_source_code_info();
  for (auto& m : *fdp.mutable_message_type()) CleanMessage(&m);
  for (auto& x : *fdp.mutable_extension()) x.clear_default_value();
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream sos(&bytes);
    google::protobuf::io::CodedOutputStream cos(&sos);
    // Fixes the order of map entries in the output, so that repeated runs of the same program
    // serialize a file to the same bytes.
    cos.SetSerializationDeterministic(true);
    fdp.SerializeToCodedStream(&cos);
  }
  return Gzip(bytes);
}

const Descriptor* Lookup(const std::map<std::string, const Descriptor*, std::less<>>& table,
                         std::string_view name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

// Threads that arrive while the first call is still filling the tables block until it has
// finished, so no lookup sees a half-filled registry.
void InitRegistry() { std::call_once(init_once, DoInit); }

const Descriptor* FindMessageType(std::string_view full_name) {
  InitRegistry();
  return Lookup(State().messages, full_name);
}

const Descriptor* FindMapEntryType(std::string_view full_name) {
  InitRegistry();
  return Lookup(State().map_entries, full_name);
}

// A name present in both tables resolves to the message type.
const Descriptor* ResolveType(std::string_view full_name) {
  if (const Descriptor* d = FindMessageType(full_name)) return d;
  return FindMapEntryType(full_name);
}

std::string_view RegisteredName(const Descriptor* d) {
  InitRegistry();
  auto it = State().names.find(d);
  return it == State().names.end() ? std::string_view() : std::string_view(it->second);
}

const EnumValueMap* FindEnumValueMap(std::string_view registered_name) {
  InitRegistry();
  auto it = State().enums.find(registered_name);
  return it == State().enums.end() ? nullptr : &it->second;
}

// Walks outwards and prepends each enclosing message. Enum E in message B in message A of package
// p grows from "E" to "B_E" to "A_B_E" and ends as "p.A_B_E". It reads no table, so RegisterFile
// can call it during initialization.
std::string EnumRegisteredName(const EnumDescriptor* e) {
  std::string nested = e->name();
  for (const Descriptor* p = e->containing_type(); p != nullptr; p = p->containing_type()) {
    nested = p->name() + "_" + nested;
  }
  const std::string& pkg = e->file()->package();
  return pkg.empty() ? nested : pkg + "." + nested;
}

// The pair key has no transparent comparison, so the name is copied into a std::string for the
// search.
const ExtensionRecord* FindExtension(std::string_view extended_type, int32_t number) {
  InitRegistry();
  auto it = State().extensions.find({std::string(extended_type), number});
  return it == State().extensions.end() ? nullptr : &it->second;
}

// The view points into the stored string. Registering the same path again replaces that string and
// invalidates views handed out earlier, including those held in a DescriptorRef.
std::string_view FindFileDescriptor(std::string_view path) {
  InitRegistry();
  auto it = State().files.find(path);
  return it == State().files.end() ? std::string_view() : std::string_view(it->second);
}

DescriptorRef DescriptorOf(const Descriptor* d) {
  DescriptorRef ref;
  if (d == nullptr) return ref;
  for (const Descriptor* x = d; x != nullptr; x = x->containing_type())
    ref.path.push_back(x->index());
  std::reverse(ref.path.begin(), ref.path.end());
  ref.compressed = FindFileDescriptor(d->file()->name());
  return ref;
}

// The last path element counts among the enums of the parent, those before it among messages. A
// path alone therefore does not tell an enum from a message; the caller must know which it asked
// for.
DescriptorRef DescriptorOf(const EnumDescriptor* e) {
  DescriptorRef ref;
  if (e == nullptr) return ref;
  if (e->containing_type() != nullptr) {
    ref = DescriptorOf(e->containing_type());
  } else {
    ref.compressed = FindFileDescriptor(e->file()->name());
  }
  ref.path.push_back(e->index());
  return ref;
}

std::vector<std::string> RegisteredFiles() {
  InitRegistry();
  return State().file_order;
}

bool RegisterMessageType(std::string_view full_name, const Descriptor* d) {
  auto [it, inserted] = State().messages.emplace(std::string(full_name), d);
  if (!inserted) {
    ostrel::log::Printf("proto: duplicate proto type registered: %s", full_name);
    return false;
  }
  // Reached only after a successful insert, so a rejected duplicate descriptor gains no reverse
  // name.
  State().names.emplace(d, std::string(full_name));
  return true;
}

bool RegisterMapEntryType(std::string_view full_name, const Descriptor* d) {
  auto [it, inserted] = State().map_entries.emplace(std::string(full_name), d);
  if (!inserted) {
    ostrel::log::Printf("proto: duplicate proto type registered: %s", full_name);
    return false;
  }
  return true;
}

void RegisterEnum(std::string_view registered_name, EnumValueMap values) {
  auto [it, inserted] = State().enums.emplace(std::string(registered_name), std::move(values));
  if (!inserted) {
    ostrel::log::WriteStderr("proto: duplicate enum registered: " + std::string(registered_name) +
                             "\n");
    std::exit(2);
  }
}

void RegisterExtension(ExtensionRecord record) {
  auto key = std::make_pair(record.extended_type, record.number);
  if (State().extensions.count(key) != 0) {
    ostrel::log::WriteStderr("proto: duplicate extension registered: " + record.extended_type +
                             " " + std::to_string(record.number) + "\n");
    std::exit(2);
  }
  State().extensions.emplace(std::move(key), std::move(record));
}

void RegisterFileDescriptor(std::string_view path, std::string compressed) {
  auto& files = State().files;
  auto it = files.find(path);
  if (it == files.end()) {
    files.emplace(std::string(path), std::move(compressed));
    // The path is recorded only on first registration, so a replaced descriptor keeps its original
    // place in the order.
    State().file_order.emplace_back(path);
  } else {
    it->second = std::move(compressed);
  }
}

std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated or empty input ends here too: once inflate can make no progress it returns
    // Z_BUF_ERROR. That keeps the loop from spinning, and output gathered so far is dropped rather
    // than returned in part.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return {};
    }
    // avail_out is what inflate left unused, so only the filled part of the buffer is appended.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

}  // namespace ostrel::proto
