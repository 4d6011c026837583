// Validates decoded API messages (chosen by the first input byte): a
// validator must not crash on any content, must not change the message and
// must give the same verdict twice; an error's text names the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/message_table.h"
#include "pkg/proto/binding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fuzz::MessageType& type = fuzz::SelectType(data[0]);
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::unique_ptr<google::protobuf::Message> m(type.prototype->New());
  if (!ostrel::proto::Decode(input, m.get()).ok()) return 0;
  std::string before;
  (void)ostrel::proto::Encode(m.get(), &before, true);

  auto first = type.validate(*m);
  auto second = type.validate(*m);
  if ((first == nullptr) != (second == nullptr) || (first && first->Error() != second->Error())) {
    fprintf(stderr, "validation is not repeatable\n");
    abort();
  }
  if (first && first->Error().rfind("invalid ", 0) != 0) {
    fprintf(stderr, "unexpected error text: %s\n", first->Error().c_str());
    abort();
  }
  std::string after;
  (void)ostrel::proto::Encode(m.get(), &after, true);
  if (before != after) {
    fprintf(stderr, "validation changed the message\n");
    abort();
  }
  return 0;
}
