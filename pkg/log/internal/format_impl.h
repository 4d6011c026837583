// The template machinery behind pkg/log/format.h: how each kind of value is
// written and named. Not an interface; include pkg/log/format.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

#include "pkg/log/format.h"
#include "pkg/log/text.h"

namespace ostrel::log::internal {

// "%!d(string=abc)": the verb, the value's type and its default form.
void AppendBadVerb(std::string& out, const Spec& spec, std::string_view type,
                   std::string_view value);
std::string Demangle(const char* mangled);

template <typename T, typename = void>
struct HasAdlFormat : std::false_type {};
template <typename T>
struct HasAdlFormat<
    T, std::void_t<decltype(FormatValue(std::declval<std::string&>(), std::declval<const T&>(),
                                        std::declval<const Spec&>()))>> : std::true_type {};

template <typename T, typename = void>
struct HasAdlTypeName : std::false_type {};
template <typename T>
struct HasAdlTypeName<T, std::void_t<decltype(TypeNameOf(std::declval<const T*>()))>>
    : std::true_type {};

// Requires both key_type and mapped_type, so a std::set is not map-like and is printed as a plain
// sequence.
template <typename T, typename = void>
struct IsMapLike : std::false_type {};
template <typename T>
struct IsMapLike<T, std::void_t<typename T::key_type, typename T::mapped_type,
                                decltype(std::declval<const T&>().begin())>> : std::true_type {};

template <typename T, typename = void>
struct IsIterable : std::false_type {};
template <typename T>
struct IsIterable<T, std::void_t<typename T::value_type, decltype(std::declval<const T&>().begin()),
                                 decltype(std::declval<const T&>().end())>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// nullptr converts to string_view through the const char* constructor, so it has to be excluded by
// type.
template <typename T>
inline constexpr bool kIsString =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
inline constexpr bool kHasPrinter = Printer<std::remove_cv_t<T>>::kDefined;

template <typename T>
std::string TypeName();

// Declared ahead because PutPointee and Put call each other, and Put recurses into elements, keys
// and optional contents.
template <typename T>
void Put(std::string& out, const T& v, const Spec& spec);

template <typename T>
void PutInteger(std::string& out, T v, const Spec& spec) {
  switch (spec.verb) {
    case 'v':
    case 'd': out += std::to_string(v); return;
    default: AppendBadVerb(out, spec, TypeName<T>(), std::to_string(v));
  }
}

inline void PutText(std::string& out, std::string_view s, const Spec& spec) {
  switch (spec.verb) {
    case 'v':
    case 's': out.append(s.data(), s.size()); return;
    case 'q': AppendQuoted(out, s); return;
    default: AppendBadVerb(out, spec, "string", s);
  }
}

template <typename T>
void PutPointee(std::string& out, const T* p, const Spec& spec) {
  // Tested before the null check, so a Printer receives null pointers too and its Print must cope
  // with them.
  if constexpr (kHasPrinter<T>) {
    Printer<std::remove_cv_t<T>>::Print(out, p, spec);
  } else if (p == nullptr) {
    out += "<nil>";
  } else if constexpr (std::is_same_v<std::remove_cv_t<T>, char>) {
    // Reached by smart pointers to char, since Put takes raw ones as strings. The view is measured
    // up to a NUL, so the pointee must be a terminated text.
    PutText(out, std::string_view(p), spec);
  } else if constexpr (std::is_void_v<T> || std::is_function_v<T>) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(p));
    out += buf;
  } else {
    // A pointer prints what it points to, not its address: a pointer to 5 gives "5".
    Put(out, *p, spec);
  }
}

template <typename T>
void Put(std::string& out, const T& v, const Spec& spec) {
  using D = std::decay_t<T>;
  if constexpr (HasAdlFormat<D>::value) {
    FormatValue(out, v, spec);
  } else if constexpr (kHasPrinter<D>) {
    Printer<D>::Print(out, &v, spec);
  } else if constexpr (std::is_same_v<D, bool>) {
    if (spec.verb == 'v' || spec.verb == 't') {
      out += v ? "true" : "false";
    } else {
      AppendBadVerb(out, spec, "bool", v ? "true" : "false");
    }
  } else if constexpr (std::is_same_v<D, char>) {
    PutText(out, std::string_view(&v, 1), spec);
  } else if constexpr (std::is_integral_v<D>) {
    PutInteger(out, v, spec);
  } else if constexpr (std::is_enum_v<D>) {
    PutInteger(out, static_cast<std::underlying_type_t<D>>(v), spec);
  } else if constexpr (std::is_floating_point_v<D>) {
    if (spec.verb == 'v') {
      AppendDouble(out, static_cast<double>(v), NonFinite::kCapitalized);
    } else {
      std::string s;
      AppendDouble(s, static_cast<double>(v), NonFinite::kCapitalized);
      AppendBadVerb(out, spec, TypeName<D>(), s);
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (kIsString<D>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        out += "<nil>";
        return;
      }
    }
    PutText(out, std::string_view(v), spec);
  } else if constexpr (std::is_same_v<D, absl::string_view>) {
    PutText(out, std::string_view(v.data(), v.size()), spec);
  } else if constexpr (std::is_same_v<D, absl::Status>) {
    if (v.ok()) {
      out += "<nil>";
    } else {
      const auto msg = v.message();
      PutText(out, std::string_view(msg.data(), msg.size()),
              spec.verb == 'q' ? spec : Spec{'s', false});
    }
  } else if constexpr (std::is_pointer_v<D>) {
    PutPointee(out, v, spec);
  } else if constexpr (IsSmartPtr<D>::value) {
    PutPointee(out, v.get(), spec);
  } else if constexpr (IsOptional<D>::value) {
    if (v) {
      Put(out, *v, spec);
    } else {
      out += "<nil>";
    }
  } else if constexpr (IsMapLike<D>::value) {
    // Printed in key order whatever the container's own order.
    std::vector<const typename D::value_type*> entries;
    for (const auto& e : v) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    out += "map[";
    bool first = true;
    for (const auto* e : entries) {
      if (!first) out += ' ';
      first = false;
      Put(out, e->first, spec);
      out += ':';
      Put(out, e->second, spec);
    }
    out += ']';
  } else if constexpr (IsIterable<D>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      Put(out, e, spec);
    }
    out += ']';
  } else {
    static_assert(HasAdlFormat<D>::value,
                  "no formatting for this type: declare FormatValue(std::string&, const T&, "
                  "const ostrel::log::Spec&) next to it, or include the header that "
                  "specializes ostrel::log::Printer for it");
  }
}

// Works from the static type alone, so it can name element types of empty containers and targets
// of null pointers. Its branches are ordered for the same reason as those of Put.
template <typename T>
std::string TypeName() {
  using D = std::remove_cv_t<T>;
  if constexpr (HasAdlTypeName<D>::value) {
    // The null pointer only selects the overload by type; TypeNameOf must not dereference it.
    return TypeNameOf(static_cast<const D*>(nullptr));
  } else if constexpr (kHasPrinter<D>) {
    return Printer<D>::StaticTypeName();
  } else if constexpr (std::is_same_v<D, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    // Fixed by hand because the signedness of char varies by platform, which would otherwise
    // change the name.
    return "uint8";
  } else if constexpr (std::is_integral_v<D>) {
    // Built from signedness and width, so an eight-byte signed type is "int64" whichever C++ type
    // it is.
    return std::string(std::is_signed_v<D> ? "int" : "uint") + std::to_string(sizeof(D) * 8);
  } else if constexpr (std::is_same_v<D, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<D>) {
    return "float64";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (kIsString<D> || std::is_same_v<D, absl::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<D, absl::Status>) {
    return "error";
  } else if constexpr (std::is_pointer_v<D>) {
    return "*" + TypeName<std::remove_pointer_t<D>>();
  } else if constexpr (IsSmartPtr<D>::value) {
    return "*" + TypeName<typename D::element_type>();
  } else if constexpr (IsMapLike<D>::value) {
    // Names nest by recursion: a map from std::string to std::vector<int32_t> is
    // "map[string][]int32".
    return "map[" + TypeName<typename D::key_type>() + "]" + TypeName<typename D::mapped_type>();
  } else if constexpr (IsIterable<D>::value) {
    return "[]" + TypeName<typename D::value_type>();
  } else {
    // Enums and optionals without a name of their own end here, under their C++ type name.
    return Demangle(typeid(D).name());
  }
}

// %T of an argument: a Printer family names the value's dynamic type, also
// through a plain pointer that is not null.
template <typename T>
std::string DynamicTypeName(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_pointer_v<D>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (kHasPrinter<Pointee>) {
      if (v != nullptr) return "*" + Printer<Pointee>::DynamicTypeName(*v);
    }
  } else if constexpr (kHasPrinter<D>) {
    return Printer<D>::DynamicTypeName(v);
  }
  // Null pointers to Printer types also arrive here and get their static name.
  return TypeName<D>();
}

// One argument of Format, with the two operations the format string may ask
// of it.
struct Arg {
  // Borrowed from the caller: an Arg is valid only while the argument it was made from lives.
  const void* value;
  void (*put)(std::string&, const void*, const Spec&);
  std::string (*type)(const void*);
};

template <typename T>
Arg MakeArg(const T& v) {
  // Captureless lambdas convert to plain function pointers, and each one remembers T. That lets
  // arguments of different types share one array and makes the cast back from void* match the
  // original type.
  return Arg{&v,
             [](std::string& out, const void* p, const Spec& spec) {
               Put(out, *static_cast<const T*>(p), spec);
             },
             [](const void* p) { return DynamicTypeName(*static_cast<const T*>(p)); }};
}

void FormatArgs(std::string& out, std::string_view fmt, const Arg* args, size_t n);

// Ends the recursion below, which consumes one name and one value per step.
inline void RecordFields(std::string&, const Spec&, bool) {}
template <typename V, typename... Rest>
void RecordFields(std::string& out, const Spec& spec, bool first, std::string_view name,
                  const V& value, const Rest&... rest) {
  if (!first) out += ' ';
  // Names appear only with the plus flag: fields a=1 and b=2 give "{a:1 b:2}" with it and "{1 2}"
  // without. The same spec goes on to each value, so nested records can follow suit.
  if (spec.plus) {
    out.append(name.data(), name.size());
    out += ':';
  }
  Put(out, value, spec);
  RecordFields(out, spec, false, rest...);
}

}  // namespace ostrel::log::internal

namespace ostrel::log {

template <typename... A>
void FormatRecord(std::string& out, const Spec& spec, const A&... names_and_values) {
  // Gives an odd argument count a readable message.
  static_assert(sizeof...(A) % 2 == 0, "FormatRecord takes name, value pairs");
  out += '{';
  internal::RecordFields(out, spec, true, names_and_values...);
  out += '}';
}

template <typename... A>
std::string Format(std::string_view fmt, const A&... args) {
  std::string out;
  // Kept apart because C++ has no zero-length arrays.
  if constexpr (sizeof...(A) == 0) {
    internal::FormatArgs(out, fmt, nullptr, 0);
  } else {
    const internal::Arg list[] = {internal::MakeArg(args)...};
    internal::FormatArgs(out, fmt, list, sizeof...(A));
  }
  return out;
}

}  // namespace ostrel::log
