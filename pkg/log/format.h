// Type-safe printf-style formatting with the verbs
//   %s  a text unchanged (other values in their default form)
//   %d  an integer in decimal
//   %v  a value in its default form: an error by its message ("<nil>" when
//       OK), a list as "[a b c]", a map as "map[k:v k:v]" in key order, a
//       record as "{a b}", an absent pointer or optional as "<nil>"
//   %+v the same, with every record field written as name:value
//   %q  a text, or an error's message, in double quotes with backslash escapes
//   %T  the name of the value's type: "int32", "uint8" (char), "float64",
//       "string", "error", "[]string", "map[string]int32", "*T"
//   %%  a percent sign
// A verb that does not fit its value prints "%!d(string=abc)"; a missing
// argument "%!v(MISSING)"; arguments left over "%!(EXTRA int32=1, string=a)";
// a format ending in "%" "%!(NOVERB)". These texts, and the type names above,
// are exact output that log lines and tests depend on.
//
// Customization points:
//  * a record type R declares next to it (found by argument-dependent lookup)
//      void FormatValue(std::string& out, const R& r, const ostrel::log::Spec& spec) {
//        ostrel::log::FormatRecord(out, spec, "Name", r.name, "Count", r.count);
//      }
//    and optionally, for %T:  std::string TypeNameOf(const R*) { return "main.R"; }
//  * a family of types that cannot carry such functions (types of another
//    library) gets a Printer specialization, below.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::log {

// The verb and flags of one conversion.
struct Spec {
  char verb = 'v';
  bool plus = false;  // %+v: record field names
};

// Printing of a family of types chosen by a condition on T. A module that
// owns such a family specializes
//
//   template <typename T>
//   struct Printer<T, std::enable_if_t<Condition<T>>> {
//     static constexpr bool kDefined = true;
//     // Writes *v under any verb; v is nullptr for an absent pointer.
//     static void Print(std::string& out, const T* v, const Spec& spec);
//     // %T of a T, and of a given T (its dynamic type).
//     static std::string StaticTypeName();
//     static std::string DynamicTypeName(const T& v);
//   };
//
// in a header that each file formatting such values includes. A value that
// neither a Printer nor FormatValue covers, and that is no text, number,
// error, pointer, optional or container, does not compile.
template <typename T, typename Enable = void>
struct Printer {
  static constexpr bool kDefined = false;
};

// Formats the arguments by `fmt`.
template <typename... A>
std::string Format(std::string_view fmt, const A&... args);

// Writes a record as "{v1 v2}", or "{Name1:v1 Name2:v2}" under %+v. Takes
// alternating field names and values.
template <typename... A>
void FormatRecord(std::string& out, const Spec& spec, const A&... names_and_values);

}  // namespace ostrel::log

#include "pkg/log/internal/format_impl.h"  // IWYU pragma: export
