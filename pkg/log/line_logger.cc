#include "pkg/log/line_logger.h"

#include <ctime>
#include <mutex>

namespace ostrel::log {

std::string TimePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void PrintLine(std::string_view text) {
  static std::mutex mu;
  std::string line = TimePrefix();
  line.append(text.data(), text.size());
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu);
  WriteStderr(line);
}

}  // namespace ostrel::log
