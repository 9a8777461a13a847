#pragma once
// What a subscription fetch gives back, whatever the body's format, and
// what a failed fetch becomes: the records the readers fill, the answer's
// header values, the device identity a fetch may send, and the failure
// record with its kind. The readers and fetchers of this folder all meet
// here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/records/wg_error.hpp"
#include "core/zavira_url_parser/telegram_link.hpp"

namespace vexo::core::subscription {

using records::WgError;
using zavira_url_parser::TelegramProxyLink;

// Log target of everything a subscription fetch or reader logs.
inline constexpr std::string_view kLogTarget = "vexo_wg_core::subscription";

// The largest body a fetch reads (5 MiB).
inline constexpr std::uint64_t kBodyCap = 5'242'880;

// The bridge numbers follow the declaration order.
enum class SubscriptionFormat : std::uint8_t { uriList, clashYaml, singBoxJson, xrayJson, unknown };
enum class DeviceNotice : std::uint8_t { none, idRequired, limitReached };
enum class BodyNotice : std::uint8_t { none, proxyProvidersOnly, tooComplex, unreadable };
enum class GroupsSource : std::uint8_t { none, header, clashYaml };

// One usable server.
struct SubscriptionEntry {
  std::string link;          // the share link as listed, or the built link; also the item key
  std::string name;          // display name
  std::string proxy_yaml;    // a complete engine configuration carrying the server
  std::string endpoint_key;  // 32 hex digits, empty where there is none
  bool operator==(const SubscriptionEntry&) const = default;
};

// One server that was not taken.
struct SkippedEntry {
  std::string name;
  std::string message;  // a sentence for the user
  std::string code;     // a fixed word: "parse", "unsupported_scheme", ...
  std::string subject;  // the offending value or the owning balancer; may be empty
  bool operator==(const SkippedEntry&) const = default;
};

struct SubscriptionQuota {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> expire;  // Unix seconds
  bool operator==(const SubscriptionQuota&) const = default;
};

struct ServerGroup {
  std::string id;  // "g" and 8 hex digits
  std::string name;
  std::vector<std::string> members;  // links of member entries
  bool operator==(const ServerGroup&) const = default;
};

struct OfferedRoutingProfile {
  std::string name;
  std::string preset_yaml;  // the stored-preset YAML made from the profile
  std::optional<std::int64_t> last_updated;
  std::string fingerprint;  // 64 lower-case hex digits
  std::string geosite_url;
  std::optional<std::string> geoip_dat_url;
  std::uint32_t note_count = 0;
  bool operator==(const OfferedRoutingProfile&) const = default;
};

// Fields in the order they cross the bridge.
struct FetchedSubscription {
  SubscriptionFormat format = SubscriptionFormat::unknown;
  std::vector<SubscriptionEntry> entries;
  std::optional<SubscriptionQuota> quota;
  std::optional<std::string> title;
  std::optional<std::uint32_t> update_interval_hours;
  std::optional<std::string> web_page_url;
  std::vector<SkippedEntry> skipped;
  std::vector<TelegramProxyLink> telegram_proxies;
  DeviceNotice device_notice = DeviceNotice::none;
  std::optional<std::string> announce;
  std::optional<OfferedRoutingProfile> routing_profile;
  bool routing_disabled = false;
  std::optional<std::string> message;
  BodyNotice body_notice = BodyNotice::none;
  std::vector<ServerGroup> groups;
  GroupsSource groups_source = GroupsSource::none;
  bool operator==(const FetchedSubscription&) const = default;
};

// What a fetch may tell the provider about the device.
struct DeviceIdentity {
  std::string device_id;  // sent as "x-hwid"
  std::string os;         // sent as "x-device-os"
  bool operator==(const DeviceIdentity&) const = default;
};

// The answer's header values that the readers use, and its body.
struct SubscriptionHeaders {
  std::string body;  // UTF-8, invalid sequences replaced by U+FFFD
  // Present only when every byte is visible ASCII or TAB; not trimmed.
  std::optional<std::string> userinfo;         // "subscription-userinfo"
  std::optional<std::string> title;            // "profile-title"
  std::optional<std::string> update_interval;  // "profile-update-interval"
  std::optional<std::string> web_page_url;     // "profile-web-page-url"
  // The raw value bytes as UTF-8, invalid sequences replaced.
  std::optional<std::string> announce;             // "announce"
  std::optional<std::string> routing;              // "routing"
  std::optional<std::string> routing_enable;       // "routing-enable"
  std::optional<std::string> server_groups;        // "vexo-auto-groups"
  std::optional<std::string> content_disposition;  // "content-disposition"
  // Visible ASCII that, trimmed, is exactly "true".
  bool hwid_not_supported = false;        // "x-hwid-not-supported"
  bool hwid_max_devices_reached = false;  // "x-hwid-max-devices-reached"
  bool hwid_limit = false;                // "x-hwid-limit"
  bool operator==(const SubscriptionHeaders&) const = default;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Names matched without regard to case, the first of a repeated header
// counts. A body over kBodyCap fails with SubscriptionFetch "body too large
// (N bytes > 5242880 cap)".
std::expected<SubscriptionHeaders, WgError> read_subscription_headers(const HeaderList& headers, std::string body);

// The device id: 10 to 64 bytes of ASCII letters, digits, "-" and "="; the
// OS text: 1 to 16 ASCII letters and digits. Anything else fails with
// SubscriptionFetch "invalid device id header".
std::expected<void, WgError> check_device_identity(const DeviceIdentity& identity);

// The text of the body cap failure for a body of `length` bytes.
std::string body_too_large_text(std::uint64_t length);

// ---- Failed fetches ----

// Numbered as they cross the bridge.
enum class SubscriptionFailureKind : std::uint8_t { timeout, dns, refused, tls, http, other };

enum class FetchPath : std::uint8_t { direct, past_tunnel };

struct SubscriptionFailure {
  std::string message;  // the error's display text without "subscription fetch failed: "
  WgError error;        // SubscriptionFetch or SubscriptionHttpStatus
  SubscriptionFailureKind kind = SubscriptionFailureKind::other;
  std::uint16_t status = 0;  // meaningful for kind http only
};

// "timeout", "dns", "refused", "tls", "http 404", "other".
std::string failure_kind_word(SubscriptionFailureKind kind, std::uint16_t status);
// "direct", "past the tunnel".
std::string_view fetch_path_word(FetchPath path);

SubscriptionFailure subscription_failure(WgError error, SubscriptionFailureKind kind, std::uint16_t status);
// Kind http with the status for SubscriptionHttpStatus, other for the rest.
SubscriptionFailure failure_from_error(WgError error);
// Kind dns: a failure before the past-the-tunnel request starts.
SubscriptionFailure failure_from_setup(WgError error);

// The kind an operating-system error gives a failed fetch: timed out is
// timeout; network unreachable or down is dns; connection refused, reset,
// aborted and host unreachable are refused; none for every other error.
std::optional<SubscriptionFailureKind> os_error_kind(const std::error_code& code);

// The text a lookup failure of the subscription resolver begins with; the
// fetch's classification finds it among an error's causes.
inline constexpr std::string_view kLookupFailedPrefix = "lookup failed: ";

}  // namespace vexo::core::subscription
