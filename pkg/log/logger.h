// The logging interface of the serving core. Implementations receive the
// already formatted text; the printf-style wrappers format with ostrel::log::Format.
// Implementations must be safe for concurrent use.
#pragma once

#include <string_view>

#include "pkg/log/format.h"

namespace ostrel::log {

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;
  virtual void Warn(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;

  template <typename... A>
  void Debugf(std::string_view fmt, const A&... args) {
    Debug(Format(fmt, args...));
  }
  template <typename... A>
  void Infof(std::string_view fmt, const A&... args) {
    Info(Format(fmt, args...));
  }
  template <typename... A>
  void Warnf(std::string_view fmt, const A&... args) {
    Warn(Format(fmt, args...));
  }
  template <typename... A>
  void Errorf(std::string_view fmt, const A&... args) {
    Error(Format(fmt, args...));
  }
};

}  // namespace ostrel::log
