// The runtime shared by the generated validators: duration conversion at its limits,
// rune counting of invalid UTF-8, the error shape, and no allocation on valid input.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "ostrel/api/v2/cluster.validation.h"
#include "ostrel/api/v2/cluster/filter.validation.h"
#include "ostrel/api/v2/core/grpc_service.validation.h"
#include "ostrel/api/v2/core/health_check.validation.h"
#include "ostrel/api/v2/core/http_uri.validation.h"
#include "ostrel/api/v2/endpoint.validation.h"
#include "ostrel/type/matcher/string.validation.h"
#include "pkg/validation/validation.h"

// Counts heap allocations made by this thread while counting is switched on.
namespace {
// Thread-local with a constant initializer, so operator new reads it without running setup code
// that could itself allocate, and allocations on other threads leave this thread's count alone. It
// stays false except around the calls being measured, because gtest and the text parser use the
// same operator new.
thread_local bool g_counting = false;
// Meaningful only after it has been reset to 0 just before g_counting is raised; nothing resets it
// when counting stops.
thread_local long g_allocations = 0;
}  // namespace

// Kept out of line: where gcc inlines the release, it pairs the free() with the
// allocating new-expression and reports a mismatch that is none.
void* operator new(std::size_t size) {
  // The count goes up before malloc runs, so a request that then fails is counted too. The default
  // array and nothrow forms forward to this function and are therefore included; direct calls to
  // malloc are not.
  if (g_counting) ++g_allocations;
  // malloc(0) may return null, which would be taken here for exhausted memory, so a zero-size
  // request asks for one byte and still yields a unique pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both the plain and the sized delete have to be replaced with
// ones that end in free().
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace core = ostrel::api::v2::core;
using ostrel::validation::DurationToNanos;

TEST(DurationConversion, Limits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    int64_t seconds;
    int32_t nanos;
    int64_t want;       // when valid
    const char* error;  // nullptr when valid
  };
  const Row rows[] = {
      {0, 0, 0, nullptr},
      {0, 999999999, 999999999, nullptr},
      {0, -999999999, -999999999, nullptr},
      {-1, -1, -1000000001, nullptr},
      {9223372036, 854775807, kMax, nullptr},
      {-9223372036, -854775808, kMin, nullptr},
      {9223372036, 854775808, 0,
       "duration: seconds:9223372036 nanos:854775808  is out of range for a signed 64-bit "
       "nanosecond count"},
      {-9223372036, -854775809, 0,
       "duration: seconds:-9223372036 nanos:-854775809  is out of range for a signed 64-bit "
       "nanosecond count"},
      {9223372037, 0, 0,
       "duration: seconds:9223372037  is out of range for a signed 64-bit nanosecond count"},
      {315576000000, 999999999, 0,
       "duration: seconds:315576000000 nanos:999999999  is out of range for a signed 64-bit "
       "nanosecond count"},
      {-315576000000, 0, 0,
       "duration: seconds:-315576000000  is out of range for a signed 64-bit nanosecond count"},
      {315576000001, 0, 0, "duration: seconds:315576000001 : seconds out of range"},
      {-315576000001, 5, 0, "duration: seconds:-315576000001 nanos:5 : seconds out of range"},
      {0, 1000000000, 0, "duration: nanos:1000000000 : nanos out of range"},
      {1, -1000000000, 0, "duration: seconds:1 nanos:-1000000000 : nanos out of range"},
      {1, -1, 0, "duration: seconds:1 nanos:-1 : seconds and nanos have different signs"},
      {-1, 1, 0, "duration: seconds:-1 nanos:1 : seconds and nanos have different signs"},
  };
  for (const Row& r : rows) {
    google::protobuf::Duration d;
    d.set_seconds(r.seconds);
    d.set_nanos(r.nanos);
    int64_t got = 12345;
    const auto err = DurationToNanos(d, &got);
    const std::string what = std::to_string(r.seconds) + "s " + std::to_string(r.nanos) + "ns";
    if (r.error == nullptr) {
      EXPECT_EQ(err, nullptr) << what;
      EXPECT_EQ(got, r.want) << what;
    } else {
      ASSERT_NE(err, nullptr) << what;
      EXPECT_EQ(err->Error(), r.error) << what;
      EXPECT_EQ(got, 12345) << what << ": output written on failure";
    }
  }
}

TEST(RuneCount, InvalidBytesCountOneEach) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t want;
  };
  const Row rows[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"two-byte", "\xC3\xA9", 1},
      {"three-byte", "\xE6\x97\xA5\xE6\x9C\xAC", 2},
      {"four-byte", "\xF0\x9F\x98\x80", 1},
      {"embedded NUL", std::string("a\0b", 3), 3},
      {"lone high byte", "\xFF", 1},
      {"stray continuation",
       "a\x80"
       "b",
       3},
      {"truncated two-byte", "\xC3", 1},
      {"truncated three-byte", "\xE2\x82", 2},
      {"truncated then ascii",
       "\xE2\x82"
       "a",
       3},
      {"overlong two-byte", "\xC0\x80", 2},
      {"overlong three-byte", "\xE0\x80\x80", 3},
      {"surrogate", "\xED\xA0\x80", 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 4},
      {"largest code point", "\xF4\x8F\xBF\xBF", 1},
      {"F5 lead", "\xF5\x80\x80\x80", 4},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ostrel::validation::RuneCount(r.text), r.want) << r.name;
  }
}

// One validation error of a chain, outermost first.
struct ErrorLevel {
  // Filled by Is<E>(), which hides the type E so that levels of different error classes can share
  // one vector.
  std::function<bool(const ostrel::validation::ErrorValue*)> is_concrete_type;
  std::string error_name;
  std::string field;
  std::string reason;
  std::string error;  // the whole text; "" where not compared
};

struct ErrorChainCase {
  std::string name;
  // Builds the message inside the call and returns only the error. The message is gone before the
  // chain is inspected, so the error must not depend on it.
  std::function<ostrel::validation::ValidationErrorPtr()> validate;
  std::vector<ErrorLevel> levels;
  // The text of the duration conversion error the innermost level carries as
  // its cause; "" where that level has no cause.
  std::string duration_cause;
};

template <class E>
std::function<bool(const ostrel::validation::ErrorValue*)> Is() {
  return
      [](const ostrel::validation::ErrorValue* e) { return dynamic_cast<const E*>(e) != nullptr; };
}

// Each level of a failure chain: its concrete generated type and name, its
// parts and the cause it links to; a duration failure ends in the conversion
// error, which is no validation error.
TEST(ValidationErrorShape, PartsAndConcreteTypes) {
  const std::string embedded = "embedded message failed validation";
  const std::string min_bytes = "value length must be at least 1 bytes";
  const std::string not_duration = "value is not a valid duration";
  const ErrorChainCase cases[] = {
      {"string matcher with an empty regex",
       [] {
         ostrel::type::matcher::StringMatcher m;
         m.mutable_safe_regex()->mutable_google_re2();
         return ostrel::type::matcher::Validate(m);
       },
       {{Is<ostrel::type::matcher::StringMatcherValidationError>(), "StringMatcherValidationError",
         "SafeRegex", embedded, ""},
        {Is<ostrel::type::matcher::RegexMatcherValidationError>(), "RegexMatcherValidationError",
         "Regex", min_bytes, "invalid RegexMatcher.Regex: value length must be at least 1 bytes"}},
       ""},
      {"cluster with an unnamed filter",
       [] {
         ostrel::api::v2::Cluster c;
         c.set_name("c");
         c.add_filters();
         return ostrel::api::v2::Validate(c);
       },
       {{Is<ostrel::api::v2::ClusterValidationError>(), "ClusterValidationError", "Filters[0]",
         embedded, ""},
        {Is<ostrel::api::v2::cluster::FilterValidationError>(), "FilterValidationError", "Name",
         min_bytes, "invalid Filter.Name: value length must be at least 1 bytes"}},
       ""},
      {"http uri timeout with opposite signs",
       [] {
         core::HttpUri uri;
         uri.set_uri("u");
         uri.mutable_timeout()->set_seconds(1);
         uri.mutable_timeout()->set_nanos(-1);
         return core::Validate(uri);
       },
       {{Is<core::HttpUriValidationError>(), "HttpUriValidationError", "Timeout", not_duration,
         ""}},
       "duration: seconds:1 nanos:-1 : seconds and nanos have different signs"},
      {"cluster connect timeout with opposite signs",
       [] {
         ostrel::api::v2::Cluster timed;
         timed.set_name("c");
         timed.mutable_connect_timeout()->set_seconds(1);
         timed.mutable_connect_timeout()->set_nanos(-1);
         return ostrel::api::v2::Validate(timed);
       },
       {{Is<ostrel::api::v2::ClusterValidationError>(), "ClusterValidationError", "ConnectTimeout",
         not_duration, ""}},
       "duration: seconds:1 nanos:-1 : seconds and nanos have different signs"},
  };
  for (const ErrorChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ostrel::validation::ValidationErrorPtr err = c.validate();
    ASSERT_NE(err, nullptr);
    const ostrel::validation::ErrorValue* at = err.get();
    for (const ErrorLevel& level : c.levels) {
      SCOPED_TRACE(level.error_name);
      ASSERT_TRUE(level.is_concrete_type(at));
      const auto* v = dynamic_cast<const ostrel::validation::ValidationError*>(at);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->ErrorName(), level.error_name);
      EXPECT_EQ(v->field(), level.field);
      EXPECT_EQ(v->reason(), level.reason);
      EXPECT_FALSE(v->key());
      if (!level.error.empty()) {
        EXPECT_EQ(v->Error(), level.error);
      }
      at = v->cause();
    }
    if (c.duration_cause.empty()) {
      EXPECT_EQ(at, nullptr);
      continue;
    }
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(dynamic_cast<const ostrel::validation::ValidationError*>(at), nullptr);
    ASSERT_NE(dynamic_cast<const ostrel::validation::DurationError*>(at), nullptr);
    EXPECT_EQ(at->Error(), c.duration_cause);
  }
}

TEST(ValidationErrorShape, NamesAndKeyFlag) {
  // Nested binding names and the key flag in the text.
  const core::GrpcService_GoogleGrpc_CallCredentials_StsServiceValidationError sts(
      "SubjectTokenPath", "r");
  EXPECT_EQ(sts.ErrorName(), "GrpcService_GoogleGrpc_CallCredentials_StsServiceValidationError");
  const core::HttpUriValidationError keyed("Uri", "bad", nullptr, true);
  EXPECT_EQ(keyed.Error(), "invalid key for HttpUri.Uri: bad");
}

TEST(ValidationCost, ValidMessagesAllocateNothing) {
  core::HealthCheck hc;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "timeout { seconds: 1 } interval { seconds: 1 } unhealthy_threshold {} healthy_threshold {} "
      "no_traffic_interval { nanos: 5 } http_health_check { path: '/' send { text: 'x' } "
      "request_headers_to_add { header { key: 'a' value: 'b' } } expected_statuses { start: 200 "
      "end: 300 } }",
      &hc));
  ostrel::api::v2::ClusterLoadAssignment cla;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "cluster_name: 'c' endpoints { lb_endpoints { endpoint { address { socket_address { address: "
      "'a' port_value: 1 } } } } } "
      "named_endpoints { key: 'x' value { health_check_config { port_value: 9 } } } "
      "policy { drop_overloads { category: 'd' drop_percentage { numerator: 1 } } "
      "endpoint_stale_after { seconds: 3 } }",
      &cla));
  // A map filled through reflection (as the text parser does) is converted to its map
  // form by the protobuf runtime on first read; that one-time conversion is not ours.
  ASSERT_EQ(cla.named_endpoints().size(), 1u);
  g_allocations = 0;
  g_counting = true;
  const bool hc_ok = core::Validate(hc) == nullptr;
  const bool cla_ok = ostrel::api::v2::Validate(cla) == nullptr;
  g_counting = false;
  EXPECT_TRUE(hc_ok);
  EXPECT_TRUE(cla_ok);
  EXPECT_EQ(g_allocations, 0);
}

}  // namespace
