/*
 * Returns the current UTC time as an HTTP date, rebuilding a per-thread cached string only when
 * the second has changed and handing out copies.
 */
#include "pkg/net/http_date.h"

#include <ctime>

namespace ostrel::net {

std::string HttpDate() {
  // Formatted once per second and thread.
  thread_local std::time_t formatted = -1;
  thread_local std::string date;
  std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    date.assign(buf, n);
    formatted = now;
  }
  return date;
}

}  // namespace ostrel::net
