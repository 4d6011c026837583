#include "pkg/log/line_logger.h"

#include <ctime>
#include <string>

#include "pkg/log/raw.h"

namespace ostrel::log {
namespace {

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string TimePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

void PrintLine(std::string_view text) {
  std::string line = TimePrefix();
  line.append(text.data(), text.size());
  if (line.back() != '\n') line += '\n';
  // One call: the standard error writer keeps it whole.
  WriteStderr(line);
}

}  // namespace ostrel::log
