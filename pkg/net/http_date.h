// The date of HTTP replies.
#ifndef PKG_NET_HTTP_DATE_H_
#define PKG_NET_HTTP_DATE_H_

#include <string>

namespace ostrel::net {

// The current time in the HTTP date form ("Mon, 02 Jan 2006 15:04:05 GMT").
// Safe for concurrent use.
std::string HttpDate();

}  // namespace ostrel::net

#endif  // PKG_NET_HTTP_DATE_H_
