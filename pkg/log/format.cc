/*
 * Expands a format string over type-erased arguments, each carrying functions that print its value
 * and name its type. FormatArgs scans once from left to right, and bad formats become marker text
 * in the output instead of errors.
 */
#include "pkg/log/format.h"

#include <cxxabi.h>

#include <cstdlib>

namespace ostrel::log::internal {

void AppendBadVerb(std::string& out, const Spec& spec, std::string_view type,
                   std::string_view value) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out.append(type.data(), type.size());
  out += '=';
  out.append(value.data(), value.size());
  out += ')';
}

// The demangler returns a malloc'ed buffer, hence free; on failure the mangled name is used.
std::string Demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (d == nullptr) return mangled;
  std::string s(d);
  std::free(d);
  return s;
}

namespace {

// Flags and width/precision characters are read past; of the flags only '+'
// has a meaning (%+v).
bool IsFlag(char c) { return c == '+' || c == '-' || c == '#' || c == ' ' || c == '0'; }
bool IsWidthOrPrecision(char c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

void FormatArgs(std::string& out, std::string_view fmt, const Arg* args, size_t n) {
  size_t next = 0;
  const size_t end = fmt.size();
  for (size_t i = 0; i < end; ++i) {
    const char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    ++i;
    Spec spec;
    while (i < end && IsFlag(fmt[i])) {
      if (fmt[i] == '+') spec.plus = true;
      ++i;
    }
    while (i < end && IsWidthOrPrecision(fmt[i])) ++i;
    // Reached by "50%" as well as "%+5"; the loop ends, but unused arguments are still reported
    // below.
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Only a real verb consumes an argument: "%%" has already been handled, so "%d%% %s" uses two.
    const Arg& a = args[next++];
    if (verb == 'T') {
      out += a.type(a.value);
      continue;
    }
    spec.verb = verb;
    // Keeps "%+d" from switching on field names.
    if (verb != 'v') spec.plus = false;
    a.put(out, a.value, spec);
  }
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      out += args[k].type(args[k].value);
      out += '=';
      args[k].put(out, args[k].value, Spec{});
    }
    out += ')';
  }
}

}  // namespace ostrel::log::internal
