// Command-line flags of the benchmarks, written "--name=value" (or "--name"
// alone for a switch), parsed from a table.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::bench {

// One flag: its name with the "=" for one that takes a value ("--rounds="),
// without for a switch ("--named"), and what to do with the value (a switch
// gets "").
struct Flag {
  const char* name;
  std::function<void(const char* value)> set;
};

inline Flag IntFlag(const char* name, int* out) {
  return {name, [out](const char* v) { *out = std::atoi(v); }};
}
inline Flag TextFlag(const char* name, std::string* out) {
  return {name, [out](const char* v) { *out = v; }};
}

// Sets every argument of argv[1..] by its flag; an argument that is no flag
// of the table prints "unknown argument ..." and ends the program with
// status 2.
inline void ParseFlags(int argc, char** argv, const std::vector<Flag>& flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const Flag* match = nullptr;
    for (const Flag& f : flags) {
      const std::size_t n = std::strlen(f.name);
      const bool takes_value = n > 0 && f.name[n - 1] == '=';
      if (takes_value ? arg.compare(0, n, f.name) == 0 : arg == f.name) {
        match = &f;
        match->set(arg.c_str() + (takes_value ? n : arg.size()));
        break;
      }
    }
    if (match == nullptr) {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
}

}  // namespace ostrel::bench
