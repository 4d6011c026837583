// Prints decoded API messages (chosen by the first input byte) in the
// one-line text form: the text never holds a line break, a non-empty text
// ends with a blank, and equal messages print alike.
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
  // Also print what a failed decode left behind: the text form has no failure.
  (void)ostrel::proto::Decode(input, m.get());
  const std::string text = ostrel::proto::TextForm(m.get());
  if (text.find('\n') != std::string::npos) {
    fprintf(stderr, "text form holds a line break: %s\n", text.c_str());
    abort();
  }
  if (!text.empty() && text.back() != ' ') {
    fprintf(stderr, "text form does not end with a blank: %s\n", text.c_str());
    abort();
  }
  std::unique_ptr<google::protobuf::Message> copy(m->New());
  copy->CopyFrom(*m);
  if (ostrel::proto::TextForm(copy.get()) != text) {
    fprintf(stderr, "equal messages print differently\n");
    abort();
  }
  return 0;
}
