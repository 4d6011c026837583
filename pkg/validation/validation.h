// Runtime shared by the generated validators.
//
// Every message type of the configuration API has, beside its protoc binding, a
// generated free function in the message's own namespace:
//
//   std::unique_ptr<ostrel::validation::ValidationError> Validate(const Msg* m);
//   std::unique_ptr<ostrel::validation::ValidationError> Validate(const Msg& m);
//
// It returns nullptr when the message (which may be absent) keeps every rule of its
// schema, otherwise the first violation. The concrete error type is
// `<BindingName>ValidationError` (for example `HttpUriValidationError`), declared next
// to the function in `<file>.validation.h` and derived from `ValidationError` below.
// Validators are stateless, allocate nothing for a valid message and may run on any
// number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace google::protobuf {
class Duration;
}

namespace ostrel::validation {

// A generic error value: something that has an error text.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Error() const = 0;
};

// The error of converting a Duration to a nanosecond count.
class DurationError final : public ErrorValue {
 public:
  explicit DurationError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// Common base of every generated `<BindingName>ValidationError`.
// Its text is "invalid [key for ]<BindingName>.<field>: <reason>[ | caused by: <cause>]".
class ValidationError : public ErrorValue {
 public:
  ValidationError(const char* binding_name, std::string field, std::string reason,
                  std::shared_ptr<const ErrorValue> cause = nullptr, bool key = false)
      : binding_name_(binding_name),
        field_(std::move(field)),
        reason_(std::move(reason)),
        cause_(std::move(cause)),
        key_(key) {}

  // The field text of the check that failed ("Uri", "Patterns[1]", "NamedEndpoints[b]").
  const std::string& field() const { return field_; }
  // The reason text of that check.
  const std::string& reason() const { return reason_; }
  // The nested error (an embedded message's error or a duration conversion error), or nullptr.
  const ErrorValue* cause() const { return cause_.get(); }
  // Whether the failure concerns a map key; false throughout this API.
  bool key() const { return key_; }
  // The message's binding name ("HttpUri", "Cluster_LbSubsetConfig").
  const char* binding_name() const { return binding_name_; }
  // The literal name of the concrete error type ("HttpUriValidationError").
  std::string ErrorName() const;
  std::string Error() const override;

 private:
  const char* binding_name_;
  std::string field_;
  std::string reason_;
  std::shared_ptr<const ErrorValue> cause_;
  bool key_;
};

using ValidationErrorPtr = std::unique_ptr<ValidationError>;

// Builds the error of type E (a generated error type) for a failed check.
template <class E>
ValidationErrorPtr Fail(std::string field, const char* reason,
                        std::shared_ptr<const ErrorValue> cause = nullptr) {
  return std::make_unique<E>(std::move(field), reason, std::move(cause));
}

// Converts a Duration into a signed 64-bit nanosecond count. Returns nullptr and sets
// *nanos when the value is valid; otherwise returns the conversion error, tested in the
// order: seconds range, nanos range, opposite signs, int64 overflow.
std::unique_ptr<ErrorValue> DurationToNanos(const google::protobuf::Duration& d, int64_t* nanos);
// Same for a raw seconds/nanos pair.
std::unique_ptr<ErrorValue> DurationToNanos(int64_t seconds, int32_t nanos, int64_t* out);

// Number of Unicode code points of a UTF-8 text; every byte that does not belong to a
// valid UTF-8 sequence counts as one.
std::size_t RuneCount(std::string_view text);

// Field text of a list item: "Name[3]".
std::string Indexed(const char* field, int index);
// Field text of a map value: "Name[key]" (key unchanged).
std::string Keyed(const char* field, std::string_view key);
std::string Keyed(const char* field, int64_t key);
std::string Keyed(const char* field, uint64_t key);
std::string Keyed(const char* field, bool key);

// Membership in a fixed lookup set (a constant array built at compile time).
template <class T, std::size_t N, class V>
bool Contains(const T (&set)[N], const V& value) {
  for (const T& member : set) {
    if (member == value) return true;
  }
  return false;
}

}  // namespace ostrel::validation
