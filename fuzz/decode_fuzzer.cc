// Decodes arbitrary bytes as one of the API messages (chosen by the first
// byte) and checks what must hold for any decoded message: the decoder's
// fast path and its exact rules agree (on success or failure, and on the
// result), its size equals its encoding's length, the encoding decodes back
// to an equal message (unknown fields included) and re-encodes to the same
// bytes, and merging it into an empty message copies it. Failed decodes must
// leave a message that can still be printed, encoded and cleared; a reset
// message caches the size 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "fuzz/message_table.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/internal/binding.h"

namespace {

// Equality in which NaN equals NaN: a double field may carry any bit pattern.
bool Same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "decode_fuzzer: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fuzz::MessageType& type = fuzz::SelectType(data[0]);
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::unique_ptr<google::protobuf::Message> m(type.prototype->New());
  const absl::Status status = ostrel::proto::Decode(input, m.get());
  const bool decoded = status.ok();

  // Whichever path decoded the input, the exact rules give the same.
  std::unique_ptr<google::protobuf::Message> exact(type.prototype->New());
  const absl::Status exact_status = ostrel::proto::internal::DecodeExact(input, exact.get());
  Check(exact_status == status, "the exact decoder's outcome differs");
  Check(Same(*m, *exact), "the exact decoder's result differs");

  std::string bytes;
  const bool encoded = ostrel::proto::Encode(m.get(), &bytes, true).ok();
  if (!decoded) {
    // Whatever was read before the failure stays usable.
    (void)ostrel::proto::TextForm(m.get());
    (void)ostrel::proto::Size(m.get());
    ostrel::proto::Reset(m.get());
    Check(m->GetCachedSize() == 0, "a reset message keeps its cached size");
    Check(ostrel::proto::Size(m.get()) == 0, "a reset message has a non-zero size");
    return 0;
  }
  Check(encoded, "a decoded message does not encode");
  Check(ostrel::proto::Size(m.get()) == bytes.size(), "size differs from the encoding's length");

  std::unique_ptr<google::protobuf::Message> again(type.prototype->New());
  Check(ostrel::proto::Decode(bytes, again.get()).ok(), "an encoding does not decode");
  Check(Same(*m, *again), "decode(encode(m)) differs from m");
  std::string bytes2;
  Check(ostrel::proto::Encode(again.get(), &bytes2, true).ok(), "re-encoding failed");
  Check(bytes == bytes2, "the deterministic encoding is not stable");

  std::unique_ptr<google::protobuf::Message> merged(type.prototype->New());
  ostrel::proto::Merge(*m, merged.get());
  Check(Same(*m, *merged), "merging into an empty message does not copy");

  ostrel::proto::DiscardUnknown(again.get());
  std::string stripped;
  Check(ostrel::proto::Encode(again.get(), &stripped, true).ok(),
        "encoding without unknown fields failed");
  Check(stripped.size() <= bytes.size(), "dropping unknown fields grew the encoding");
  return 0;
}
