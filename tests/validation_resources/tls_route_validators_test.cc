// Validators of TLS contexts and secrets, virtual hosts and routes, route actions and
// policies, and route configurations: each table case is one message and the exact text
// of the first violated rule, or "" when the message keeps every rule.
#include <string>

#include <google/protobuf/repeated_ptr_field.h>
#include <gtest/gtest.h>

#include "ostrel/api/v2/auth/cert.validation.h"
#include "ostrel/api/v2/rds.validation.h"
#include "ostrel/api/v2/route.validation.h"
#include "ostrel/api/v2/route/route_components.validation.h"
#include "ostrel/api/v2/scoped_route.validation.h"
#include "ostrel/api/v2/srds.validation.h"
#include "tests/validation_resources/resource_cases.h"

namespace {

using namespace resource_validation_test;  // NOLINT: case helpers and text pieces

namespace auth = ostrel::api::v2::auth;
namespace core = ostrel::api::v2::core;
namespace route = ostrel::api::v2::route;
namespace v2 = ostrel::api::v2;

// Appends n header options; a valid one has a key, an invalid one lacks its header.
void AddHeaders(google::protobuf::RepeatedPtrField<core::HeaderValueOption>* list, int n, bool valid) {
  // Appends to whatever the list already holds, and with n of 0 or less it does nothing. Callers
  // pass 1000 and 1001 to stand on either side of the limit for header lists.
  for (int i = 0; i < n; ++i) {
    // Add returns a pointer to a new element that the repeated field owns, so nothing has to be
    // freed here.
    auto* option = list->Add();
    // The mutable accessor makes the header present, and the one-byte key satisfies the minimum
    // key length. Without it the option stays empty and fails with "HeaderValueOption.Header:
    // value is required". This lets a row tell an error about the number of entries from an error
    // about an entry.
    if (valid) option->mutable_header()->set_key("k");
  }
}

// Builds long field values for the text form. The header matcher rows pass the eight characters of
// an escaped two-byte character, which the text parser turns into 2 bytes. Thus 512 copies give
// 1024 bytes and pass, and 513 give 1026 and exceed the limit of 1024. This proves that the rule
// counts bytes, because 513 characters would be far below it.
std::string Repeat(const std::string& piece, int n) {
  std::string out;
  // The result has piece.size() * n characters, and a count of 0 or less gives an empty string.
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The upper bound is 2 to the power of 32 seconds, printed in hours, minutes and seconds: 1193046
// * 3600 + 28 * 60 + 16 = 4294967296. Zero is included and the bound itself is not, so 4294967295
// seconds with 999999999 nanos is the largest accepted timeout, and one nanosecond more gives this
// text. A duration whose seconds and nanos have different signs fails earlier with the
// kNotDuration text, before the range is compared.
const std::string kSessionRange = "value must be inside range [0s, 1193046h28m16s)";

// Covers the TLS messages from the smallest parts up to the contexts and secrets that contain
// them. Many fields are optional: an empty certificate, an empty downstream context and a secret
// without a member all pass, and a rule about a submessage applies once that submessage is
// present. Opaque provider configurations are not decoded, so broken bytes in them pass. Relations
// between fields are not checked either, as the row with a minimum version above the maximum
// shows. Where a row breaks two rules, the expected text fixes which is checked first.
TEST(TlsValidators, ParametersCertificatesAndContexts) {
  using Protocol = auth::TlsParameters::TlsProtocol;
  // In CommonTlsContext the order is visible from two neighbouring rows. Two secret configs alone
  // fail on their count, but when the second certificate has an empty staple as well,
  // TlsCertificates[1] is reported instead. In the downstream context the session timeout is
  // checked before the ticket keys, although the text of that row writes the keys first. The order
  // in which a row fills its fields has no influence on the result. The combined context asks for
  // two submessages to be present, and empty ones are enough.
  RunTable({
      ExpectBuilt<auth::TlsParameters>("undefined minimum wins over maximum", [](auth::TlsParameters& m) {
        // The number 5 has no TlsProtocol enumerator, so it needs a cast. It breaks the rule for
        // the minimum version.
        m.set_tls_minimum_protocol_version(static_cast<Protocol>(5));
        // A second violation in the same message, with another undefined number. It must stay
        // unreported, because the minimum version is checked first and validation ends there.
        m.set_tls_maximum_protocol_version(static_cast<Protocol>(9));
      }, "invalid TlsParameters.TlsMinimumProtocolVersion: " + kUndefinedEnum),
      ExpectBuilt<auth::TlsParameters>("undefined maximum", [](auth::TlsParameters& m) {
        // The minimum version keeps its default value, which is valid, so this time the check
        // reaches the maximum. Together with the row above it shows that both fields have the enum
        // rule.
        m.set_tls_maximum_protocol_version(static_cast<Protocol>(5));
      }, "invalid TlsParameters.TlsMaximumProtocolVersion: " + kUndefinedEnum),
      Expect<auth::TlsParameters>("minimum above maximum is no rule", "tls_minimum_protocol_version: TLSv1_3 tls_maximum_protocol_version: TLSv1_0", ""),

      Expect<auth::PrivateKeyProvider>("empty provider name", "", "invalid PrivateKeyProvider.ProviderName: " + kMinBytes),
      Expect<auth::PrivateKeyProvider>("typed config never entered", "provider_name: 'p' typed_config { type_url: 'nonsense' value: '\\377\\001' }", ""),
      Expect<auth::PrivateKeyProvider>("struct config never entered", "provider_name: 'p' config { fields { key: 'a' value { null_value: NULL_VALUE } } }", ""),

      Expect<auth::TlsCertificate>("all data sources absent", "", ""),
      Expect<auth::TlsCertificate>("password after private key provider",
                                   "private_key_provider { provider_name: 'p' } password {}",
                                   "invalid TlsCertificate.Password: " + kEmbedded + "invalid DataSource.Specifier: " + kRequired),
      Expect<auth::TlsCertificate>("second timestamp item", "signed_certificate_timestamp { inline_string: 'x' } signed_certificate_timestamp { filename: '' }",
                                   "invalid TlsCertificate.SignedCertificateTimestamp[1]: " + kEmbedded + "invalid DataSource.Filename: " + kMinBytes),

      Expect<auth::TlsSessionTicketKeys>("no keys", "", "invalid TlsSessionTicketKeys.Keys: value must contain at least 1 item(s)"),
      Expect<auth::TlsSessionTicketKeys>("key without specifier", "keys {}",
                                         "invalid TlsSessionTicketKeys.Keys[0]: " + kEmbedded + "invalid DataSource.Specifier: " + kRequired),
      Expect<auth::TlsSessionTicketKeys>("one inline key", "keys { inline_bytes: 'k' }", ""),

      ExpectBuilt<auth::CertificateValidationContext>("spki and hash lengths at their bounds", [](auth::CertificateValidationContext& m) {
        // The count and character constructor gives 44 zero bytes; a string literal would end at
        // the first one. The item passes, so only the length matters here and not the content.
        m.add_verify_certificate_spki(std::string(44, '\0'));
        // The shortest accepted hash. Its content is no hexadecimal number, yet it passes, since
        // the rule is about the length alone.
        m.add_verify_certificate_hash(std::string(64, 'h'));
        // The longest accepted hash: both ends of the range from 64 to 95 are inclusive. Having
        // both bounds in one passing row also shows that items of different lengths may stand side
        // by side.
        m.add_verify_certificate_hash(std::string(95, 'h'));
      }, ""),
      ExpectBuilt<auth::CertificateValidationContext>("spki of 43 bytes", [](auth::CertificateValidationContext& m) {
        // One byte short of the exact length. A length of 45 is tested further down, so 44 is held
        // from both sides.
        m.add_verify_certificate_spki(std::string(43, 's'));
      }, "invalid CertificateValidationContext.VerifyCertificateSpki[0]: value length must be 44 bytes"),
      ExpectBuilt<auth::CertificateValidationContext>("every spki item before the first hash", [](auth::CertificateValidationContext& m) {
        // Too short by one byte and therefore an error of its own, but added first only to show
        // that the order of the calls does not count.
        m.add_verify_certificate_hash(std::string(63, 'h'));
        // A valid first item, which makes the expected index 1 and not 0.
        m.add_verify_certificate_spki(std::string(44, 's'));
        // One byte too long. It is reported although the bad hash was added before it, because the
        // whole list of spki items is checked before the first hash is looked at.
        m.add_verify_certificate_spki(std::string(45, 's'));
      }, "invalid CertificateValidationContext.VerifyCertificateSpki[1]: value length must be 44 bytes"),
      ExpectBuilt<auth::CertificateValidationContext>("hash of 96 bytes", [](auth::CertificateValidationContext& m) {
        // A valid hash in front, so that the index in the error shows which item was refused.
        m.add_verify_certificate_hash(std::string(64, 'h'));
        // One byte above the inclusive maximum of 95. With the 63-byte hash two rows earlier never
        // being reported, this is the row that pins the text of the hash rule.
        m.add_verify_certificate_hash(std::string(96, 'h'));
      }, "invalid CertificateValidationContext.VerifyCertificateHash[1]: value length must be between 64 and 95 bytes, inclusive"),
      Expect<auth::CertificateValidationContext>("subject alt name matcher", "match_subject_alt_names { exact: '' } match_subject_alt_names {}",
                                                 "invalid CertificateValidationContext.MatchSubjectAltNames[1]: " + kEmbedded + "invalid StringMatcher.MatchPattern: " + kRequired),
      Expect<auth::CertificateValidationContext>("crl", "crl { inline_bytes: '' }",
                                                 "invalid CertificateValidationContext.Crl: " + kEmbedded + "invalid DataSource.InlineBytes: value length must be at least 1 bytes"),

      Expect<auth::CommonTlsContext>("two certificate secret configs", "tls_certificate_sds_secret_configs {} tls_certificate_sds_secret_configs {}",
                                     "invalid CommonTlsContext.TlsCertificateSdsSecretConfigs: value must contain no more than 1 item(s)"),
      Expect<auth::CommonTlsContext>("certificates before the secret config count",
                                     "tls_certificates {} tls_certificates { ocsp_staple {} } tls_certificate_sds_secret_configs {} tls_certificate_sds_secret_configs {}",
                                     "invalid CommonTlsContext.TlsCertificates[1]: " + kEmbedded + "invalid TlsCertificate.OcspStaple: " + kEmbedded + "invalid DataSource.Specifier: " + kRequired),
      Expect<auth::CommonTlsContext>("secret config entered", "tls_certificate_sds_secret_configs { sds_config {} }",
                                     "invalid CommonTlsContext.TlsCertificateSdsSecretConfigs[0]: " + kEmbedded + "invalid SdsSecretConfig.SdsConfig: " + kEmbedded +
                                         "invalid ConfigSource.ConfigSourceSpecifier: " + kRequired),
      Expect<auth::CommonTlsContext>("combined context member entered", "combined_validation_context {}",
                                     "invalid CommonTlsContext.CombinedValidationContext: " + kEmbedded +
                                         "invalid CommonTlsContext_CombinedCertificateValidationContext.DefaultValidationContext: " + kRequired),
      Expect<auth::CommonTlsContext>("no validation context is fine", "alpn_protocols: 'h2'", ""),

      Expect<auth::CommonTlsContext_CombinedCertificateValidationContext>("without secret config", "default_validation_context {}",
                                                                           "invalid CommonTlsContext_CombinedCertificateValidationContext.ValidationContextSdsSecretConfig: " + kRequired),
      Expect<auth::CommonTlsContext_CombinedCertificateValidationContext>("both present", "default_validation_context {} validation_context_sds_secret_config {}", ""),

      ExpectBuilt<auth::UpstreamTlsContext>("sni of 255 bytes", [](auth::UpstreamTlsContext& m) { m.set_sni(std::string(255, 'a')); }, ""),
      ExpectBuilt<auth::UpstreamTlsContext>("sni of 256 bytes", [](auth::UpstreamTlsContext& m) { m.set_sni(std::string(256, 'a')); },
                                            "invalid UpstreamTlsContext.Sni: value length must be at most 255 bytes"),
      ExpectBuilt<auth::UpstreamTlsContext>("common context before sni", [](auth::UpstreamTlsContext& m) {
        // Breaks the limit of 255 bytes, as the row before shows for the same value on its own.
        // Here it is the violation that must not be reported.
        m.set_sni(std::string(256, 'a'));
        // The chain of mutable accessors creates the common context and its parameters, so both
        // are present and entered. The undefined value -1 then surfaces through two embedded
        // steps, and the expected text proves that the common context is validated before the sni.
        m.mutable_common_tls_context()->mutable_tls_params()->set_tls_minimum_protocol_version(
            static_cast<auth::TlsParameters::TlsProtocol>(-1));
      }, "invalid UpstreamTlsContext.CommonTlsContext: " + kEmbedded + "invalid CommonTlsContext.TlsParams: " + kEmbedded +
             "invalid TlsParameters.TlsMinimumProtocolVersion: " + kUndefinedEnum),

      Expect<auth::DownstreamTlsContext>("no session timeout", "", ""),
      Expect<auth::DownstreamTlsContext>("zero session timeout", "session_timeout {}", ""),
      Expect<auth::DownstreamTlsContext>("just below two to the 32 seconds", "session_timeout { seconds: 4294967295 nanos: 999999999 }", ""),
      Expect<auth::DownstreamTlsContext>("two to the 32 seconds", "session_timeout { seconds: 4294967296 }", "invalid DownstreamTlsContext.SessionTimeout: " + kSessionRange),
      Expect<auth::DownstreamTlsContext>("minus one nanosecond", "session_timeout { nanos: -1 }", "invalid DownstreamTlsContext.SessionTimeout: " + kSessionRange),
      Expect<auth::DownstreamTlsContext>("opposite signs", "session_timeout { seconds: -1 nanos: 1 }",
                                         "invalid DownstreamTlsContext.SessionTimeout: " + kNotDuration + "seconds:-1 nanos:1 : seconds and nanos have different signs"),
      Expect<auth::DownstreamTlsContext>("timeout before the ticket keys oneof", "session_ticket_keys {} session_timeout { seconds: 4294967296 }",
                                         "invalid DownstreamTlsContext.SessionTimeout: " + kSessionRange),
      Expect<auth::DownstreamTlsContext>("ticket keys member", "session_ticket_keys {}",
                                         "invalid DownstreamTlsContext.SessionTicketKeys: " + kEmbedded + "invalid TlsSessionTicketKeys.Keys: value must contain at least 1 item(s)"),
      Expect<auth::DownstreamTlsContext>("wrappers never entered", "require_client_certificate { value: true } require_sni {}", ""),

      Expect<auth::SdsSecretConfig>("without config source", "name: ''", ""),
      Expect<auth::SdsSecretConfig>("config source without specifier", "sds_config {}",
                                    "invalid SdsSecretConfig.SdsConfig: " + kEmbedded + "invalid ConfigSource.ConfigSourceSpecifier: " + kRequired),

      Expect<auth::Secret>("no member", "name: ''", ""),
      Expect<auth::Secret>("two levels down to the data source", "tls_certificate { private_key { inline_string: '' } }",
                           "invalid Secret.TlsCertificate: " + kEmbedded + "invalid TlsCertificate.PrivateKey: " + kEmbedded +
                               "invalid DataSource.InlineString: " + kMinBytes),
      Expect<auth::Secret>("validation context member", "validation_context { trusted_ca {} }",
                           "invalid Secret.ValidationContext: " + kEmbedded + "invalid CertificateValidationContext.TrustedCa: " + kEmbedded +
                               "invalid DataSource.Specifier: " + kRequired),
  });
}

// Covers virtual hosts, routes, and the matching rules that a route contains. A Route needs a
// match and an action, and its match is looked at first: an empty decorator and an empty route
// action are not mentioned while the match is missing. Decorator and tracing come before the
// action, because the action is a oneof whose absence is noticed after the plain fields.
// RouteMatch behaves the same way, so a bad query parameter is reported ahead of a missing path
// specifier. Configuration maps for single filters are never entered and accept malformed content.
TEST(RouteValidators, VirtualHostsRoutesAndMatches) {
  // The smallest match a Route accepts. Rows add an action or another field to it, so the match
  // cannot be the cause of their errors. The "no action" row uses it alone and must fail on the
  // action, which shows that the match itself passes.
  const std::string kValidMatch = "match { prefix: '/' }";
  // Shared by the header lists of virtual hosts and weighted cluster entries. The limit is
  // inclusive: 1000 entries pass and 1001 give this text, without an index, because the error
  // concerns the list and not an entry.
  const std::string kTooMany = "value must contain no more than 1000 item(s)";
  // Empty strings are judged field by field. A header matcher takes an empty exact match but
  // refuses an empty prefix or suffix match, and a route match takes an empty prefix or path. For
  // the header matcher the specifier may also be missing altogether, unlike the path specifier of
  // a route match. Wrappers count by presence: without total_weight a weighted cluster passes,
  // while a present 0 breaks the minimum of 1. An inverted range match passes, since start and end
  // are not compared with each other.
  RunTable({
      Expect<route::VirtualHost>("empty name and no domains", "", "invalid VirtualHost.Name: " + kMinBytes),
      Expect<route::VirtualHost>("no domains", "name: 'v'", "invalid VirtualHost.Domains: value must contain at least 1 item(s)"),
      Expect<route::VirtualHost>("minimal", "name: 'v' domains: '*'", ""),
      ExpectBuilt<route::VirtualHost>("1000 request headers pass the count", [](route::VirtualHost& m) {
        // Name and domains are both required and checked early. Each code-built virtual host row
        // sets them so that validation gets as far as the header lists.
        m.set_name("v");
        m.add_domains("*");
        // Exactly the limit, with entries that are valid themselves. The row passes only if
        // neither the count nor one of the 1000 entries is refused.
        AddHeaders(m.mutable_request_headers_to_add(), 1000, true);
      }, ""),
      ExpectBuilt<route::VirtualHost>("1001 request headers counted before entries", [](route::VirtualHost& m) {
        // The same valid start as in the row above, so only the header list decides the outcome.
        m.set_name("v");
        m.add_domains("*");
        // One entry over the limit, and the entries lack their header too. The error is about the
        // count, so the number of items is tested before the first item is entered.
        AddHeaders(m.mutable_request_headers_to_add(), 1001, false);
      }, "invalid VirtualHost.RequestHeadersToAdd: " + kTooMany),
      ExpectBuilt<route::VirtualHost>("request headers before response headers", [](route::VirtualHost& m) {
        // Sets up a host whose only faults are in its two header lists, one kind of fault in each.
        m.set_name("v");
        m.add_domains("*");
        // Too many response headers, though each entry is valid. Taken alone this would be a count
        // error for the response list.
        AddHeaders(m.mutable_response_headers_to_add(), 1001, true);
        // Only two entries, so the count is fine and the first one fails because it has no header.
        // The expected text names RequestHeadersToAdd[0], so the request list is checked
        // completely, entries included, before the response list is even counted, although it was
        // filled second.
        AddHeaders(m.mutable_request_headers_to_add(), 2, false);
      }, "invalid VirtualHost.RequestHeadersToAdd[0]: " + kEmbedded + "invalid HeaderValueOption.Header: " + kRequired),
      Expect<route::VirtualHost>("second route without match", "name: 'v' domains: '*' routes { " + kValidMatch + " route { cluster: 'c' } } routes {}",
                                 "invalid VirtualHost.Routes[1]: " + kEmbedded + "invalid Route.Match: " + kRequired),
      Expect<route::VirtualHost>("virtual cluster", "name: 'v' domains: '*' virtual_clusters {}", "invalid VirtualHost.VirtualClusters[0]: " + kEmbedded + "invalid VirtualCluster.Name: " + kMinBytes),
      Expect<route::VirtualHost>("rate limit", "name: 'v' domains: '*' rate_limits {}",
                                 "invalid VirtualHost.RateLimits[0]: " + kEmbedded + "invalid RateLimit.Actions: value must contain at least 1 item(s)"),
      Expect<route::VirtualHost>("retry policy after cors", "name: 'v' domains: '*' retry_policy { retry_priority {} } cors { filter_enabled {} }",
                                 "invalid VirtualHost.Cors: " + kEmbedded + "invalid CorsPolicy.FilterEnabled: " + kEmbedded + "invalid RuntimeFractionalPercent.DefaultValue: " + kRequired),
      Expect<route::VirtualHost>("hedge policy", "name: 'v' domains: '*' hedge_policy { initial_requests {} }",
                                 "invalid VirtualHost.HedgePolicy: " + kEmbedded + "invalid HedgePolicy.InitialRequests: value must be greater than or equal to 1"),
      Expect<route::VirtualHost>("per-filter configuration values never entered",
                                 "name: 'v' domains: '*' typed_per_filter_config { key: 'f' value { type_url: '' value: '\\000' } } "
                                 "per_filter_config { key: 'g' value {} } per_request_buffer_limit_bytes {}", ""),

      Expect<route::Route>("no match whatever else", "decorator {} route {}", "invalid Route.Match: " + kRequired),
      Expect<route::Route>("no action", kValidMatch, "invalid Route.Action: " + kRequired),
      Expect<route::Route>("decorator before the action", kValidMatch + " decorator {}", "invalid Route.Decorator: " + kEmbedded + "invalid Decorator.Operation: " + kMinBytes),
      Expect<route::Route>("tracing before the action", kValidMatch + " tracing { custom_tags { tag: 't' } }",
                           "invalid Route.Tracing: " + kEmbedded + "invalid Tracing.CustomTags[0]: " + kEmbedded + "invalid CustomTag.Type: " + kRequired),
      Expect<route::Route>("first header matcher of the match",
                           "match { prefix: '/' headers { name: '' } } route { cluster: 'c' }",
                           "invalid Route.Match: " + kEmbedded + "invalid RouteMatch.Headers[0]: " + kEmbedded + "invalid HeaderMatcher.Name: " + kMinBytes),
      Expect<route::Route>("redirect member", kValidMatch + " redirect { response_code: PERMANENT_REDIRECT }", ""),
      ExpectBuilt<route::Route>("undefined redirect code", [](route::Route& m) {
        // Gives the route a valid match; otherwise the missing match would be reported and the
        // redirect never entered.
        m.mutable_match()->set_prefix("/");
        // Selects redirect as the action and stores an undefined code in it. The error appears one
        // embedded step down, in RedirectAction. The row with PERMANENT_REDIRECT is the passing
        // counterpart.
        m.mutable_redirect()->set_response_code(static_cast<route::RedirectAction::RedirectResponseCode>(5));
      }, "invalid Route.Redirect: " + kEmbedded + "invalid RedirectAction.ResponseCode: " + kUndefinedEnum),
      Expect<route::Route>("direct response member", kValidMatch + " direct_response {}",
                           "invalid Route.DirectResponse: " + kEmbedded + "invalid DirectResponseAction.Status: value must be inside range [100, 600)"),
      Expect<route::Route>("filter action with any content", kValidMatch + " filter_action { action { type_url: 'x' value: '\\377' } }", ""),
      Expect<route::Route>("typed per-filter configuration never entered",
                           kValidMatch + " route { cluster: 'c' } typed_per_filter_config { key: 'f' value { type_url: '?' value: '\\377\\377' } }", ""),

      Expect<route::WeightedCluster>("empty cluster list before total weight", "total_weight {}", "invalid WeightedCluster.Clusters: value must contain at least 1 item(s)"),
      Expect<route::WeightedCluster>("absent total weight", "clusters { name: 'a' }", ""),
      Expect<route::WeightedCluster>("present zero total weight", "clusters { name: 'a' } total_weight { value: 0 }",
                                     "invalid WeightedCluster.TotalWeight: value must be greater than or equal to 1"),
      Expect<route::WeightedCluster>("entry with empty name", "clusters { name: 'a' } clusters { weight { value: 0 } }",
                                     "invalid WeightedCluster.Clusters[1]: " + kEmbedded + "invalid WeightedCluster_ClusterWeight.Name: " + kMinBytes),
      ExpectBuilt<route::WeightedCluster_ClusterWeight>("entry request headers before response headers", [](route::WeightedCluster_ClusterWeight& m) {
        // The name of an entry is required, as the row for an entry with an empty name shows, so
        // it is filled in here to leave only the header lists at fault.
        m.set_name("a");
        // One entry above the limit, filled first in the code but expected to stay unreported.
        AddHeaders(m.mutable_response_headers_to_add(), 1001, true);
        // Both lists now break the same rule, so only the field name in the error tells them
        // apart. Request headers are counted first, the same order as in a virtual host. A route
        // configuration does it the other way round, which its own table checks.
        AddHeaders(m.mutable_request_headers_to_add(), 1001, true);
      }, "invalid WeightedCluster_ClusterWeight.RequestHeadersToAdd: " + kTooMany),
      Expect<route::WeightedCluster_ClusterWeight>("any weight and filter configuration", "name: 'a' weight { value: 4000000000 } per_filter_config { key: 'k' value {} }", ""),

      Expect<route::RouteMatch>("empty prefix", "prefix: ''", ""),
      Expect<route::RouteMatch>("empty path", "path: ''", ""),
      ExpectBuilt<route::RouteMatch>("regex of 1024 bytes", [](route::RouteMatch& m) { m.set_regex(std::string(1024, 'r')); }, ""),
      ExpectBuilt<route::RouteMatch>("regex of 1025 bytes", [](route::RouteMatch& m) { m.set_regex(std::string(1025, 'r')); },
                                     "invalid RouteMatch.Regex: value length must be at most 1024 bytes"),
      Expect<route::RouteMatch>("safe regex entered", "safe_regex { google_re2 {} }",
                                "invalid RouteMatch.SafeRegex: " + kEmbedded + "invalid RegexMatcher.Regex: " + kMinBytes),
      Expect<route::RouteMatch>("no path specifier", "", "invalid RouteMatch.PathSpecifier: " + kRequired),
      Expect<route::RouteMatch>("query parameters before the path specifier", "query_parameters { name: 'q' } query_parameters {}",
                                "invalid RouteMatch.QueryParameters[1]: " + kEmbedded + "invalid QueryParameterMatcher.Name: value length must be between 1 and 1024 bytes, inclusive"),
      Expect<route::RouteMatch>("runtime fraction", "prefix: '/' runtime_fraction {}",
                                "invalid RouteMatch.RuntimeFraction: " + kEmbedded + "invalid RuntimeFractionalPercent.DefaultValue: " + kRequired),
      Expect<route::RouteMatch>("grpc and tls options always pass", "prefix: '/' grpc {} tls_context { presented { value: true } } case_sensitive {}", ""),

      Expect<route::HeaderMatcher>("name and no specifier", "name: 'h'", ""),
      Expect<route::HeaderMatcher>("empty exact match", "name: 'h' exact_match: ''", ""),
      Expect<route::HeaderMatcher>("empty prefix match", "name: 'h' prefix_match: ''", "invalid HeaderMatcher.PrefixMatch: " + kMinBytes),
      Expect<route::HeaderMatcher>("empty suffix match", "name: 'h' suffix_match: ''", "invalid HeaderMatcher.SuffixMatch: " + kMinBytes),
      Expect<route::HeaderMatcher>("one two-byte character", "name: 'h' prefix_match: '\\303\\251'", ""),
      Expect<route::HeaderMatcher>("512 two-byte characters", "name: 'h' regex_match: '" + Repeat("\\303\\251", 512) + "'", ""),
      Expect<route::HeaderMatcher>("513 two-byte characters", "name: 'h' regex_match: '" + Repeat("\\303\\251", 513) + "'",
                                   "invalid HeaderMatcher.RegexMatch: value length must be at most 1024 bytes"),
      Expect<route::HeaderMatcher>("inverted range", "name: 'h' range_match { start: 10 end: 1 }", ""),
      Expect<route::HeaderMatcher>("safe regex match", "name: 'h' safe_regex_match { regex: 'a' }",
                                   "invalid HeaderMatcher.SafeRegexMatch: " + kEmbedded + "invalid RegexMatcher.EngineType: " + kRequired),
      Expect<route::HeaderMatcher>("name before specifier", "suffix_match: ''", "invalid HeaderMatcher.Name: " + kMinBytes),

      ExpectBuilt<route::QueryParameterMatcher>("name of 1024 bytes", [](route::QueryParameterMatcher& m) { m.set_name(std::string(1024, 'q')); }, ""),
      ExpectBuilt<route::QueryParameterMatcher>("name of 1025 bytes", [](route::QueryParameterMatcher& m) { m.set_name(std::string(1025, 'q')); },
                                                "invalid QueryParameterMatcher.Name: value length must be between 1 and 1024 bytes, inclusive"),
      Expect<route::QueryParameterMatcher>("string match entered", "name: 'q' string_match {}",
                                           "invalid QueryParameterMatcher.StringMatch: " + kEmbedded + "invalid StringMatcher.MatchPattern: " + kRequired),
      Expect<route::QueryParameterMatcher>("present match", "name: 'q' present_match: false regex { value: true }", ""),

      Expect<route::VirtualCluster>("headers before name", "headers {}", "invalid VirtualCluster.Headers[0]: " + kEmbedded + "invalid HeaderMatcher.Name: " + kMinBytes),
      ExpectBuilt<route::VirtualCluster>("pattern before headers", [](route::VirtualCluster& m) {
        // One byte above the maximum of 1024. The field is deprecated or not, the length still
        // counts, and the virtual cluster has no name either.
        m.set_pattern(std::string(1025, 'p'));
        // An empty matcher, which fails by its missing name, as in the row before. Taken together
        // the two rows give the full order of this message: pattern, then headers, then name.
        m.add_headers();
      }, "invalid VirtualCluster.Pattern: value length must be at most 1024 bytes"),

      ExpectBuilt<route::CorsPolicy>("second origin regex too long", [](route::CorsPolicy& m) {
        // The longest accepted origin regex. It has to pass for the error to carry index 1.
        m.add_allow_origin_regex(std::string(1024, 'o'));
        // One byte longer than allowed. The length limit holds for single items of the list and
        // not for their sum, which is already over 1024 before this item is added.
        m.add_allow_origin_regex(std::string(1025, 'o'));
      }, "invalid CorsPolicy.AllowOriginRegex[1]: value length must be at most 1024 bytes"),
      Expect<route::CorsPolicy>("shadow before the enabled oneof", "filter_enabled {} shadow_enabled {}",
                                "invalid CorsPolicy.ShadowEnabled: " + kEmbedded + "invalid RuntimeFractionalPercent.DefaultValue: " + kRequired),
      Expect<route::CorsPolicy>("deprecated enabled wrapper", "enabled { value: false } allow_credentials {}", ""),

      Expect<route::Tracing>("sampling percent entered", "random_sampling { numerator: 1 }", ""),
      ExpectBuilt<route::Tracing>("overall sampling with undefined denominator", [](route::Tracing& m) {
        // Only the denominator is checked by the percent message, so a numerator of 1 with the
        // default denominator passes in the row above while the undefined 7 is refused. The
        // accessor creates the percent, and an absent one would be skipped.
        m.mutable_overall_sampling()->set_denominator(static_cast<ostrel::type::FractionalPercent::DenominatorType>(7));
      }, "invalid Tracing.OverallSampling: " + kEmbedded + "invalid FractionalPercent.Denominator: " + kUndefinedEnum),
  });
}

// Covers what a matched route does, with its retry, hedge, redirect and rate limit policies.
// Durations show best how rules work per field. The timeouts of a RouteAction have no rule, so
// 2000000000 nanos or mixed signs pass unseen. The back-off intervals must be greater than 0s, so
// they are converted first, and mixed signs give the kNotDuration text. One nanosecond is enough
// to pass. The two intervals are not compared with each other: a base of 5 seconds with a maximum
// of one nanosecond is accepted.
TEST(RouteActionValidators, ActionsAndPolicies) {
  // A rate limit is checked in the order stage, then actions: stage 11 without actions reports the
  // stage, stage 10 is still allowed and so reveals the missing actions. The status of a direct
  // response lies in a half-open range, hence the rows for 99, 100, 599 and 600, and an unset
  // status is 0 and fails. Unlike in the TCP proxy, an empty cluster name is refused here even
  // though the oneof member is selected. Members without fields, such as remote_address, satisfy a
  // oneof simply by being present.
  RunTable({
      ExpectBuilt<route::RouteAction>("enum code is the first row", [](route::RouteAction& m) {
        // The number 2 is not a defined response code. The cluster specifier is missing too, so
        // the message has several faults, and this one must win.
        m.set_cluster_not_found_response_code(static_cast<route::RouteAction::ClusterNotFoundResponseCode>(2));
        // Creates a retry policy with a priority that has no name, which is an error once the
        // policy is entered. It is never reached, because the response code is the first field
        // checked.
        m.mutable_retry_policy()->mutable_retry_priority();
      }, "invalid RouteAction.ClusterNotFoundResponseCode: " + kUndefinedEnum),
      Expect<route::RouteAction>("no cluster specifier", "cluster_not_found_response_code: NOT_FOUND", "invalid RouteAction.ClusterSpecifier: " + kRequired),
      Expect<route::RouteAction>("hedge policy before the cluster specifier", "hedge_policy { initial_requests { value: 0 } }",
                                 "invalid RouteAction.HedgePolicy: " + kEmbedded + "invalid HedgePolicy.InitialRequests: value must be greater than or equal to 1"),
      Expect<route::RouteAction>("empty cluster", "cluster: ''", "invalid RouteAction.Cluster: " + kMinBytes),
      Expect<route::RouteAction>("empty cluster header", "cluster_header: ''", "invalid RouteAction.ClusterHeader: " + kMinBytes),
      Expect<route::RouteAction>("weighted clusters without clusters", "weighted_clusters {}",
                                 "invalid RouteAction.WeightedClusters: " + kEmbedded + "invalid WeightedCluster.Clusters: value must contain at least 1 item(s)"),
      Expect<route::RouteAction>("priority HIGH", "cluster: 'c' priority: HIGH", ""),
      ExpectBuilt<route::RouteAction>("priority 2", [](route::RouteAction& m) {
        // Meets the cluster specifier rule, so the priority is the only violation in the message.
        m.set_cluster("c");
        // The row above accepts HIGH by name; 2 has no enumerator and is refused. RoutingPriority
        // comes from the core package, but the field belongs to RouteAction, so the error has no
        // embedded step.
        m.set_priority(static_cast<core::RoutingPriority>(2));
      }, "invalid RouteAction.Priority: " + kUndefinedEnum),
      ExpectBuilt<route::RouteAction>("internal redirect action outside its enum", [](route::RouteAction& m) {
        // Needed because this row must pass: without a cluster specifier it would fail for a
        // reason that has nothing to do with the enum.
        m.set_cluster("c");
        // The number 9 would be refused if this field had the rule for defined enum values. The
        // expected text is empty, so the row records that the field has no such rule, in contrast
        // to priority and the response code. Adding the rule would turn this row red.
        m.set_internal_redirect_action(static_cast<route::RouteAction::InternalRedirectAction>(9));
      }, ""),
      Expect<route::RouteAction>("durations without rules are not converted",
                                 "cluster: 'c' timeout { nanos: 2000000000 } idle_timeout { seconds: 1 nanos: -1 } max_grpc_timeout { seconds: 999999999999 }", ""),
      Expect<route::RouteAction>("deprecated mirror policy", "cluster: 'c' request_mirror_policy {}",
                                 "invalid RouteAction.RequestMirrorPolicy: " + kEmbedded + "invalid RouteAction_RequestMirrorPolicy.Cluster: " + kMinBytes),
      Expect<route::RouteAction>("second mirror policy", "cluster: 'c' request_mirror_policies { cluster: 'm' } request_mirror_policies { cluster: 'm' runtime_fraction {} }",
                                 "invalid RouteAction.RequestMirrorPolicies[1]: " + kEmbedded + "invalid RouteAction_RequestMirrorPolicy.RuntimeFraction: " + kEmbedded +
                                     "invalid RuntimeFractionalPercent.DefaultValue: " + kRequired),
      Expect<route::RouteAction>("hash policy item", "cluster: 'c' hash_policy { connection_properties {} } hash_policy { query_parameter {} }",
                                 "invalid RouteAction.HashPolicy[1]: " + kEmbedded + "invalid RouteAction_HashPolicy.QueryParameter: " + kEmbedded +
                                     "invalid RouteAction_HashPolicy_QueryParameter.Name: " + kMinBytes),
      Expect<route::RouteAction>("host rewrite members and upgrade configs carry no rule",
                                 "cluster: 'c' auto_host_rewrite_header: '' upgrade_configs { enabled {} } upgrade_configs {} include_vh_rate_limits {}", ""),

      Expect<route::RouteAction_HashPolicy>("no policy specifier", "terminal: true", "invalid RouteAction_HashPolicy.PolicySpecifier: " + kRequired),
      Expect<route::RouteAction_HashPolicy>("header with empty name", "header {}",
                                            "invalid RouteAction_HashPolicy.Header: " + kEmbedded + "invalid RouteAction_HashPolicy_Header.HeaderName: " + kMinBytes),
      Expect<route::RouteAction_HashPolicy>("connection properties", "connection_properties { source_ip: true } terminal: true", ""),
      Expect<route::RouteAction_HashPolicy>("cookie with empty name", "cookie { ttl { seconds: -5 } }",
                                            "invalid RouteAction_HashPolicy.Cookie: " + kEmbedded + "invalid RouteAction_HashPolicy_Cookie.Name: " + kMinBytes),
      Expect<route::RouteAction_HashPolicy>("cookie ttl has no rule", "cookie { name: 'n' ttl { seconds: 1 nanos: -1 } }", ""),

      Expect<route::RetryPolicy_RetryBackOff>("without base interval", "max_interval { seconds: 1 }", "invalid RetryPolicy_RetryBackOff.BaseInterval: " + kRequired),
      Expect<route::RetryPolicy_RetryBackOff>("zero base interval", "base_interval {}", "invalid RetryPolicy_RetryBackOff.BaseInterval: value must be greater than 0s"),
      Expect<route::RetryPolicy_RetryBackOff>("one nanosecond", "base_interval { nanos: 1 }", ""),
      Expect<route::RetryPolicy_RetryBackOff>("opposite signs", "base_interval { seconds: 1 nanos: -1 }",
                                              "invalid RetryPolicy_RetryBackOff.BaseInterval: " + kNotDuration + "seconds:1 nanos:-1 : seconds and nanos have different signs"),
      Expect<route::RetryPolicy_RetryBackOff>("zero max interval", "base_interval { seconds: 1 } max_interval {}",
                                              "invalid RetryPolicy_RetryBackOff.MaxInterval: value must be greater than 0s"),
      Expect<route::RetryPolicy_RetryBackOff>("max below base", "base_interval { seconds: 5 } max_interval { nanos: 1 }", ""),

      Expect<route::RetryPolicy>("empty policy", "", ""),
      Expect<route::RetryPolicy>("retry priority name", "retry_priority { typed_config { type_url: 'x' } }",
                                 "invalid RetryPolicy.RetryPriority: " + kEmbedded + "invalid RetryPolicy_RetryPriority.Name: " + kMinBytes),
      Expect<route::RetryPolicy>("host predicate item", "retry_host_predicate { name: 'p' } retry_host_predicate { config {} }",
                                 "invalid RetryPolicy.RetryHostPredicate[1]: " + kEmbedded + "invalid RetryPolicy_RetryHostPredicate.Name: " + kMinBytes),
      Expect<route::RetryPolicy>("back-off inside the policy", "retry_back_off {} per_try_timeout { seconds: -9 }",
                                 "invalid RetryPolicy.RetryBackOff: " + kEmbedded + "invalid RetryPolicy_RetryBackOff.BaseInterval: " + kRequired),
      Expect<route::RetryPolicy>("request headers after headers", "retriable_request_headers {} retriable_headers { name: 'h' }",
                                 "invalid RetryPolicy.RetriableRequestHeaders[0]: " + kEmbedded + "invalid HeaderMatcher.Name: " + kMinBytes),

      Expect<route::HedgePolicy>("absent initial requests", "", ""),
      Expect<route::HedgePolicy>("one initial request", "initial_requests { value: 1 }", ""),

      Expect<route::RedirectAction>("both scheme and port", "https_redirect: true port_redirect: 4294967295 response_code: PERMANENT_REDIRECT", ""),

      Expect<route::DirectResponseAction>("status 0", "", "invalid DirectResponseAction.Status: value must be inside range [100, 600)"),
      Expect<route::DirectResponseAction>("status 99", "status: 99", "invalid DirectResponseAction.Status: value must be inside range [100, 600)"),
      Expect<route::DirectResponseAction>("status 600", "status: 600", "invalid DirectResponseAction.Status: value must be inside range [100, 600)"),
      Expect<route::DirectResponseAction>("status 100", "status: 100", ""),
      Expect<route::DirectResponseAction>("status 599", "status: 599", ""),
      Expect<route::DirectResponseAction>("body without specifier", "status: 200 body {}",
                                          "invalid DirectResponseAction.Body: " + kEmbedded + "invalid DataSource.Specifier: " + kRequired),

      Expect<route::RateLimit>("stage 11 before the actions", "stage { value: 11 }", "invalid RateLimit.Stage: value must be less than or equal to 10"),
      Expect<route::RateLimit>("stage 10 and no actions", "stage { value: 10 }", "invalid RateLimit.Actions: value must contain at least 1 item(s)"),
      Expect<route::RateLimit>("action without member", "actions { remote_address {} } actions {}",
                               "invalid RateLimit.Actions[1]: " + kEmbedded + "invalid RateLimit_Action.ActionSpecifier: " + kRequired),
      Expect<route::RateLimit>("members without fields", "actions { source_cluster {} } actions { destination_cluster {} } actions { remote_address {} }", ""),
      Expect<route::RateLimit_Action>("request headers both empty", "request_headers {}",
                                      "invalid RateLimit_Action.RequestHeaders: " + kEmbedded + "invalid RateLimit_Action_RequestHeaders.HeaderName: " + kMinBytes),
      Expect<route::RateLimit_Action>("request headers empty key", "request_headers { header_name: 'h' }",
                                      "invalid RateLimit_Action.RequestHeaders: " + kEmbedded + "invalid RateLimit_Action_RequestHeaders.DescriptorKey: " + kMinBytes),
      Expect<route::RateLimit_Action>("generic key", "generic_key {}",
                                      "invalid RateLimit_Action.GenericKey: " + kEmbedded + "invalid RateLimit_Action_GenericKey.DescriptorValue: " + kMinBytes),
      Expect<route::RateLimit_Action_HeaderValueMatch>("descriptor value before headers", "", "invalid RateLimit_Action_HeaderValueMatch.DescriptorValue: " + kMinBytes),
      Expect<route::RateLimit_Action_HeaderValueMatch>("no headers", "descriptor_value: 'd' expect_match {}",
                                                       "invalid RateLimit_Action_HeaderValueMatch.Headers: value must contain at least 1 item(s)"),
      Expect<route::RateLimit_Action_HeaderValueMatch>("header matcher entered", "descriptor_value: 'd' headers { name: 'h' prefix_match: '' }",
                                                       "invalid RateLimit_Action_HeaderValueMatch.Headers[0]: " + kEmbedded + "invalid HeaderMatcher.PrefixMatch: " + kMinBytes),
  });
}

// Validates whole route configurations, where rules of the earlier tables must surface through
// several levels. An empty configuration passes. The deepest row has seven embedded steps: virtual
// host, route, route action, weighted clusters, cluster entry, header option and header, until the
// empty key fails its length rule. Each level adds its own field name and, for lists, the index,
// so a lost or doubled wrapper at one level changes the text. The scoped route configuration is
// tested here as well, and it is also used inside the connection manager's inline list.
TEST(RouteConfigurationValidators, ConfigurationsAndScopes) {
  // The rows for the scoped route configuration add one field at a time: name, route configuration
  // name, key, fragments, and the type of a fragment. Each addition moves the error to the next
  // rule, which spells out the order of the checks. The last step passes with an empty string key,
  // since only the presence of the fragment's member is required. A valid nested configuration
  // stands among the failing rows to show that a filled tree can pass too, including an empty
  // exact match and a base interval of one nanosecond.
  RunTable({
      Expect<v2::RouteConfiguration>("empty configuration", "", ""),
      Expect<v2::RouteConfiguration>("second virtual host without domains", "virtual_hosts { name: 'a' domains: 'a' } virtual_hosts { name: 'b' }",
                                     "invalid RouteConfiguration.VirtualHosts[1]: " + kEmbedded + "invalid VirtualHost.Domains: value must contain at least 1 item(s)"),
      Expect<v2::RouteConfiguration>("vhds without config source", "vhds {}", "invalid RouteConfiguration.Vhds: " + kEmbedded + "invalid Vhds.ConfigSource: " + kRequired),
      Expect<v2::RouteConfiguration>("vhds config source entered", "vhds { config_source { ads {} resource_api_version: V2 } }", ""),
      ExpectBuilt<v2::RouteConfiguration>("1001 of each header list: response first", [](v2::RouteConfiguration& m) {
        // One request header too many, with valid entries, so the count is the only fault of this
        // list.
        AddHeaders(m.mutable_request_headers_to_add(), 1001, true);
        // The same fault in the second list. Response headers are expected in the error, so a
        // route configuration counts them before the request headers, the reverse of a virtual
        // host. Code that assumes one common order for the two messages would fail here.
        AddHeaders(m.mutable_response_headers_to_add(), 1001, true);
      }, "invalid RouteConfiguration.ResponseHeadersToAdd: value must contain no more than 1000 item(s)"),
      ExpectBuilt<v2::RouteConfiguration>("1000 of each header list", [](v2::RouteConfiguration& m) {
        // Exactly at the limit, which is still allowed.
        AddHeaders(m.mutable_request_headers_to_add(), 1000, true);
        // The two lists together hold 2000 entries and pass, so the limit of 1000 applies to each
        // list separately and not to their sum.
        AddHeaders(m.mutable_response_headers_to_add(), 1000, true);
      }, ""),
      Expect<v2::RouteConfiguration>("request header entry", "request_headers_to_add { header { key: 'k' value: 'v' } } request_headers_to_add { header {} }",
                                     "invalid RouteConfiguration.RequestHeadersToAdd[1]: " + kEmbedded + "invalid HeaderValueOption.Header: " + kEmbedded +
                                         "invalid HeaderValue.Key: value length must be between 1 and 16384 bytes, inclusive"),
      // Four levels down: configuration, virtual host, route, route action.
      Expect<v2::RouteConfiguration>("route action inside a route inside a virtual host",
                                     "virtual_hosts { name: 'a' domains: '*' routes { match { prefix: '/' } route { cluster: 'c' } } "
                                     "routes { match { path: '/x' } route { cluster: '' } } }",
                                     "invalid RouteConfiguration.VirtualHosts[0]: " + kEmbedded + "invalid VirtualHost.Routes[1]: " + kEmbedded +
                                         "invalid Route.Route: " + kEmbedded + "invalid RouteAction.Cluster: " + kMinBytes),
      Expect<v2::RouteConfiguration>("deepest: a header value of a weighted cluster entry",
                                     "virtual_hosts { name: 'a' domains: '*' routes { match { prefix: '/' } route { weighted_clusters { "
                                     "clusters { name: 'w' request_headers_to_add { header { key: '' } } } } } } }",
                                     "invalid RouteConfiguration.VirtualHosts[0]: " + kEmbedded + "invalid VirtualHost.Routes[0]: " + kEmbedded +
                                         "invalid Route.Route: " + kEmbedded + "invalid RouteAction.WeightedClusters: " + kEmbedded +
                                         "invalid WeightedCluster.Clusters[0]: " + kEmbedded + "invalid WeightedCluster_ClusterWeight.RequestHeadersToAdd[0]: " +
                                         kEmbedded + "invalid HeaderValueOption.Header: " + kEmbedded +
                                         "invalid HeaderValue.Key: value length must be between 1 and 16384 bytes, inclusive"),
      Expect<v2::RouteConfiguration>("valid nested configuration",
                                     "name: 'r' virtual_hosts { name: 'a' domains: '*' routes { match { prefix: '/' headers { name: 'h' exact_match: '' } } "
                                     "route { cluster: 'c' hash_policy { header { header_name: 'x' } } retry_policy { retry_back_off { base_interval { nanos: 1 } } } } } } "
                                     "validate_clusters { value: true }", ""),

      Expect<v2::Vhds>("without config source", "", "invalid Vhds.ConfigSource: " + kRequired),

      Expect<v2::ScopedRouteConfiguration>("empty name whatever else", "route_configuration_name: ''", "invalid ScopedRouteConfiguration.Name: " + kMinBytes),
      Expect<v2::ScopedRouteConfiguration>("empty route configuration name", "name: 's'", "invalid ScopedRouteConfiguration.RouteConfigurationName: " + kMinBytes),
      Expect<v2::ScopedRouteConfiguration>("no key", "name: 's' route_configuration_name: 'r'", "invalid ScopedRouteConfiguration.Key: " + kRequired),
      Expect<v2::ScopedRouteConfiguration>("key without fragments", "name: 's' route_configuration_name: 'r' key {}",
                                           "invalid ScopedRouteConfiguration.Key: " + kEmbedded + "invalid ScopedRouteConfiguration_Key.Fragments: value must contain at least 1 item(s)"),
      Expect<v2::ScopedRouteConfiguration>("fragment without member", "name: 's' route_configuration_name: 'r' key { fragments {} }",
                                           "invalid ScopedRouteConfiguration.Key: " + kEmbedded + "invalid ScopedRouteConfiguration_Key.Fragments[0]: " + kEmbedded +
                                               "invalid ScopedRouteConfiguration_Key_Fragment.Type: " + kRequired),
      Expect<v2::ScopedRouteConfiguration>("empty string key", "name: 's' route_configuration_name: 'r' key { fragments { string_key: '' } }", ""),

      Expect<v2::RdsDummy>("placeholder", "", ""),
      Expect<v2::SrdsDummy>("placeholder", "", ""),
  });
}

}  // namespace
