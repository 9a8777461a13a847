#pragma once
// What a subscription download yields as the UI reads it, and the device
// identity the UI sends with it. Layout, equality, hash and text form:
// value_codec.hpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/types_checks.hpp"
#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge {

// The format the body was read as.
enum class BodyKind : std::int32_t { uriList, clashYaml, singBoxJson, xrayJson, unknown };
VEXO_UI_ENUM(BodyKind, "uriList", "clashYaml", "singBoxJson", "xrayJson", "unknown");

// Why the body yielded fewer servers than it holds.
enum class BodyNote : std::int32_t { none, proxyProvidersOnly, tooComplex, unreadable };
VEXO_UI_ENUM(BodyNote, "none", "proxyProvidersOnly", "tooComplex", "unreadable");

// The provider's answer on the device identity.
enum class DeviceLimit : std::int32_t { none, idRequired, limitReached };
VEXO_UI_ENUM(DeviceLimit, "none", "idRequired", "limitReached");

enum class ServerGroupsSource : std::int32_t { none, header, clashYaml };
VEXO_UI_ENUM(ServerGroupsSource, "none", "header", "clashYaml");

// One server read from the body. A stored server is identified by its
// link up to the first "#"; `identity` finds it again when the provider
// renamed or re-linked it (empty when there is none).
struct SubscriptionServer {
  std::string link;
  std::string name;
  std::string config;  // the server's engine proxy definition
  std::string identity;
  bool operator==(const SubscriptionServer&) const = default;
};
VEXO_UI_RECORD(SubscriptionServer, link, name, config, identity);

// One body entry that was not taken: `code` is a fixed word, `detail` the
// value it refers to (may be empty).
struct SubscriptionSkip {
  std::string name;
  std::string reason;
  std::string code;
  std::string detail;
  bool operator==(const SubscriptionSkip&) const = default;
};
VEXO_UI_RECORD(SubscriptionSkip, name, reason, code, detail);

// The provider's traffic figures; `expire` in seconds since the Unix epoch.
struct SubscriptionUsage {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> expire;
  bool operator==(const SubscriptionUsage&) const = default;
};
VEXO_UI_RECORD(SubscriptionUsage, upload, download, total, expire);

// A provider's server group; `members` are the `link` texts of its servers.
struct ServerGroup {
  std::string id;
  std::string name;
  std::vector<std::string> members;
  bool operator==(const ServerGroup&) const = default;
};
VEXO_UI_RECORD(ServerGroup, id, name, members);

// A routing profile offered with the subscription, installable as a preset.
struct SubscriptionRouting {
  std::string name;
  std::string yaml;
  std::optional<std::uint64_t> last_updated;
  std::string fingerprint;
  std::string geosite_url;
  std::optional<std::string> geoip_dat_url;
  std::uint32_t dropped_fields = 0;
  bool operator==(const SubscriptionRouting&) const = default;
};
VEXO_UI_RECORD(SubscriptionRouting, name, yaml, last_updated, fingerprint, geosite_url, geoip_dat_url, dropped_fields);

// What one subscription download yielded.
struct FetchedSubscription {
  BodyKind body_kind = BodyKind::uriList;
  std::vector<SubscriptionServer> entries;
  std::optional<SubscriptionUsage> usage;
  std::optional<std::string> title;
  std::optional<std::uint32_t> update_interval;  // hours
  std::optional<std::string> web_page_url;
  std::vector<SubscriptionSkip> skipped;
  std::vector<TelegramProxyLink> telegram_proxies;
  DeviceLimit device_limit = DeviceLimit::none;
  std::optional<std::string> device_limit_text;
  std::optional<SubscriptionRouting> routing;
  bool routing_disabled = false;
  std::optional<std::string> notice;
  BodyNote body_note = BodyNote::none;
  std::vector<ServerGroup> server_groups;
  ServerGroupsSource server_groups_source = ServerGroupsSource::none;
  bool operator==(const FetchedSubscription&) const = default;
};
VEXO_UI_RECORD(FetchedSubscription, body_kind, entries, usage, title, update_interval, web_page_url, skipped,
               telegram_proxies, device_limit, device_limit_text, routing, routing_disabled, notice, body_note,
               server_groups, server_groups_source);

// The device identity a fetch announces. This client always runs as
// "Windows": the encoder writes that constant whatever `os` holds, so two
// identities with the same device id are the same identity. Kept here
// (api_records.txt says "ui by hand") for that codec of its own.
struct DeviceIdentity {
  static constexpr std::string_view kOs = "Windows";
  std::string device_id;
  std::string os{kOs};
  bool operator==(const DeviceIdentity& other) const { return device_id == other.device_id; }
};

template <>
struct Codec<DeviceIdentity> {
  static void write(Encoder& e, const DeviceIdentity& v) {
    e.w.write_text(v.device_id);
    e.w.write_text(DeviceIdentity::kOs);
  }
};

}  // namespace vexo::app::bridge

template <>
struct std::hash<vexo::app::bridge::DeviceIdentity> {
  std::size_t operator()(const vexo::app::bridge::DeviceIdentity& v) const {
    return std::hash<std::string>{}(v.device_id);
  }
};
