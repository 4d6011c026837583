// The date of HTTP replies.
#pragma once

#include <string>

namespace ostrel::net {

// The current time in the HTTP date form ("Mon, 02 Jan 2006 15:04:05 GMT").
// Safe for concurrent use.
std::string HttpDate();

}  // namespace ostrel::net
