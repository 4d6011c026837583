/*
 * Builds the two strings a log line needs for a message, its text form and its short type name.
 */
#include "pkg/proto/log_format.h"

#include "pkg/log/text.h"
#include "pkg/proto/binding.h"

namespace ostrel::proto {

void PrintMessage(std::string& out, const google::protobuf::Message* m, const log::Spec& spec) {
  const std::string text = TextForm(m);
  if (spec.verb == 'q') {
    log::AppendQuoted(out, text);
  } else {
    out += text;
  }
}

std::string MessageTypeName(const google::protobuf::Descriptor* d) {
  const std::string& package = d->file()->package();
  std::string nested = d->full_name();
  std::string prefix;
  if (!package.empty()) {
    // For ostrel.type.HashPolicy.SourceIp the package has 11 characters; cutting at 12 also drops
    // the dot and leaves HashPolicy.SourceIp.
    nested = nested.substr(package.size() + 1);
    const size_t dot = package.rfind('.');
    prefix = (dot == std::string::npos ? package : package.substr(dot + 1)) + ".";
  }
  for (char& c : nested) {
    if (c == '.') c = '_';
  }
  return prefix + nested;
}

}  // namespace ostrel::proto
