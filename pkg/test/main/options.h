// Command-line options of the test driver: sixteen single-dash long options
// (a double dash works too), values after a blank or "=", flags set by their
// bare name, and the usage text generated from the option table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::test::driver {

// The values of the command line; each default is the program's (and the
// usage text shows it).
struct Options {
  bool debug = false;
  uint64_t port = 18000;
  uint64_t gateway = 18001;
  uint64_t upstream = 18080;
  uint64_t base = 9000;
  uint64_t als = 18090;
  int64_t delay_nanos = 500000000;  // -delay (500ms): parsed and shown, read by nothing
  int64_t requests = 5;             // -r: only reported
  int64_t updates = 3;              // -u
  std::string xds = "ads";
  int64_t clusters = 4;
  int64_t http = 2;
  int64_t tcp = 2;
  int64_t runtimes = 1;
  std::string node_id = "test-id";
  bool tls = false;
};

enum class ParseResult {
  kOk,
  kHelp,   // -h or -help: the usage was written
  kError,  // an error line and the usage were written
};

// Parses args (without the program name) into *options. Parsing stops at the
// first argument that is not an option, or after "--". On kHelp and kError,
// *diagnostics holds what goes to standard error; the program then exits
// with status 2.
ParseResult Parse(const std::string& program, const std::vector<std::string>& args,
                  Options* options, std::string* diagnostics);

// "Usage of <program>:\n" and one entry per option in name order.
std::string Usage(const std::string& program);

// Parsers of the option values, as the command line reads them. Errors are
// "parse error" or "value out of range".
bool ParseBool(const std::string& text, bool* out);
std::string ParseInt64(const std::string& text, int64_t* out);
std::string ParseUint64(const std::string& text, uint64_t* out);
// An optionally signed sequence of decimal numbers (fractions allowed), each
// with a unit (ns, us, ms, s, m, h), or a bare 0.
std::string ParseDuration(const std::string& text, int64_t* nanos);

}  // namespace ostrel::test::driver
