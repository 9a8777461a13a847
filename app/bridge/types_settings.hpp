#pragma once
// The value types of the settings, live network and diagnostics functions
// as the UI reads and writes them, and WgError, the error of every fallible
// API function (with CorpFailure, its corporate case). Layout, equality,
// hash and text form: value_codec.hpp.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge {

// Value names that are C++ keywords carry a trailing underscore; their
// names on the wire side and in the text form do not.
enum class AllowLanMode : std::int32_t { never, always, auto_ };
VEXO_UI_ENUM(AllowLanMode, "never", "always", "auto");

// The same three names as AllowLanMode in another order.
enum class LanProxyMode : std::int32_t { never, auto_, always };
VEXO_UI_ENUM(LanProxyMode, "never", "auto", "always");

enum class LogLevel : std::int32_t { error, warn, info, debug, trace };
VEXO_UI_ENUM(LogLevel, "error", "warn", "info", "debug", "trace");

// The middle value's name is "set_" (its text form "SystemProxyMode.set_").
enum class SystemProxyMode : std::int32_t { doNotChange, set, clear };
VEXO_UI_ENUM(SystemProxyMode, "doNotChange", "set_", "clear");

enum class DirectMode : std::int32_t { network, custom };
VEXO_UI_ENUM(DirectMode, "network", "custom");

enum class NetworkProfile : std::int32_t { public_, private_, domain, unknown };
VEXO_UI_ENUM(NetworkProfile, "public", "private", "domain", "unknown");

enum class NetworkKind : std::int32_t { wifi, ethernet, cellular, other };
VEXO_UI_ENUM(NetworkKind, "wifi", "ethernet", "cellular", "other");

enum class FallbackReason : std::int32_t { unreadable, privateDns, stubbing };
VEXO_UI_ENUM(FallbackReason, "unreadable", "privateDns", "stubbing");

// Encoded only; the core refuses a position of 5 or more.
enum class RecoveryOutcomeKind : std::int32_t { noInternet, notAnswering, whitelist, gone, reconnect };
VEXO_UI_ENUM(RecoveryOutcomeKind, "noInternet", "notAnswering", "whitelist", "gone", "reconnect");

enum class SourceRole : std::int32_t { geoip, geosite, list, geoipDat };
VEXO_UI_ENUM(SourceRole, "geoip", "geosite", "list", "geoipDat");

struct SystemProxySnapshot {
  std::uint32_t proxy_enable = 0;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_override;
  bool operator==(const SystemProxySnapshot&) const = default;
};
VEXO_UI_RECORD(SystemProxySnapshot, proxy_enable, proxy_server, proxy_override);

struct DefaultDns {
  DirectMode direct_mode = DirectMode::network;
  std::vector<std::string> direct;
  std::vector<std::string> remote;
  bool operator==(const DefaultDns&) const = default;
};
VEXO_UI_RECORD(DefaultDns, direct_mode, direct, remote);

struct LanProxyAuth {
  std::string user;
  std::string password;
  bool operator==(const LanProxyAuth&) const = default;
};
VEXO_UI_RECORD(LanProxyAuth, user, password);

struct Experiments {
  bool ai_via_comss = false;
  bool corporate_connections = false;
  bool auto_select = false;
  bool operator==(const Experiments&) const = default;
};
VEXO_UI_RECORD(Experiments, ai_via_comss, corporate_connections, auto_select);

struct ReachProbe {
  std::vector<std::string> global;
  std::vector<std::string> domestic;
  std::optional<std::string> country;
  bool download_check_off = false;
  bool operator==(const ReachProbe&) const = default;
};
VEXO_UI_RECORD(ReachProbe, global, domestic, country, download_check_off);

// The core's stored settings.
struct AppState {
  bool routing_enabled = false;
  std::optional<std::string> active_preset_id;
  bool kill_switch_enabled = false;
  AllowLanMode allow_lan_mode = AllowLanMode::never;
  LogLevel log_level = LogLevel::info;
  bool auto_connect_on_launch = false;
  bool reconnect_on_network_change = false;
  std::optional<std::string> last_active_zavira_id;
  bool tun_enabled = false;
  SystemProxyMode system_proxy_mode = SystemProxyMode::doNotChange;
  std::optional<SystemProxySnapshot> system_proxy_snapshot;
  std::uint16_t mixed_port = 0;
  std::string system_proxy_bypass;
  bool system_proxy_bypass_local = false;
  DefaultDns default_dns;
  LanProxyMode lan_proxy_mode = LanProxyMode::never;
  std::optional<LanProxyAuth> lan_proxy_auth;
  Experiments experiments;
  bool shipped_preset_dns_cleared = false;
  ReachProbe reach_probe;
  bool operator==(const AppState&) const = default;
};
VEXO_UI_RECORD(AppState, routing_enabled, active_preset_id, kill_switch_enabled, allow_lan_mode, log_level,
               auto_connect_on_launch, reconnect_on_network_change, last_active_zavira_id, tun_enabled,
               system_proxy_mode, system_proxy_snapshot, mixed_port, system_proxy_bypass, system_proxy_bypass_local,
               default_dns, lan_proxy_mode, lan_proxy_auth, experiments, shipped_preset_dns_cleared, reach_probe);

struct KillSwitchState {
  bool enabled = false;
  AllowLanMode allow_lan_mode = AllowLanMode::never;
  NetworkProfile network_profile = NetworkProfile::unknown;
  bool operator==(const KillSwitchState&) const = default;
};
VEXO_UI_RECORD(KillSwitchState, enabled, allow_lan_mode, network_profile);

struct FirewallRuleStatus {
  bool in_place = false;
  std::optional<std::string> detail;
  bool operator==(const FirewallRuleStatus&) const = default;
};
VEXO_UI_RECORD(FirewallRuleStatus, in_place, detail);

// Where the DNS servers of direct traffic came from.
struct DirectSource {
  struct Network {
    NetworkKind kind;
    bool operator==(const Network&) const = default;
  };
  struct Fallback {
    FallbackReason reason;
    bool operator==(const Fallback&) const = default;
  };
  struct Custom {
    bool operator==(const Custom&) const = default;
  };
  std::variant<Network, Fallback, Custom> value;
  bool operator==(const DirectSource&) const = default;
};
VEXO_UI_VARIANT(DirectSource::Network, network, kind);
VEXO_UI_VARIANT(DirectSource::Fallback, fallback, reason);
VEXO_UI_VARIANT(DirectSource::Custom, custom);
VEXO_UI_UNION(DirectSource);

struct DirectDnsStatus {
  DirectMode mode = DirectMode::network;
  std::vector<std::string> servers;
  DirectSource source;
  std::vector<std::string> fallback;
  std::string note;
  bool operator==(const DirectDnsStatus&) const = default;
};
VEXO_UI_RECORD(DirectDnsStatus, mode, servers, source, fallback, note);

struct ConnectionShape {
  std::optional<std::string> protocol;
  std::optional<std::string> transport;
  std::optional<std::string> security;
  std::optional<std::string> client_fingerprint;
  std::optional<std::string> flow;
  std::optional<std::string> alpn;
  bool operator==(const ConnectionShape&) const = default;
};
VEXO_UI_RECORD(ConnectionShape, protocol, transport, security, client_fingerprint, flow, alpn);

// A secret or address found in a configuration; never shown unmasked.
struct RedactionTarget {
  std::string value;
  std::string kind;
  bool operator==(const RedactionTarget&) const = default;
};
VEXO_UI_RECORD(RedactionTarget, value, kind);

struct ReachDefaults {
  std::vector<std::string> global;
  std::vector<std::string> domestic;
  bool operator==(const ReachDefaults&) const = default;
};
VEXO_UI_RECORD(ReachDefaults, global, domestic);

struct MissingSource {
  std::string url;
  SourceRole role = SourceRole::geoip;
  bool operator==(const MissingSource&) const = default;
};
VEXO_UI_RECORD(MissingSource, url, role);

struct GapDetail {
  std::string key;
  std::string text;
  bool operator==(const GapDetail&) const = default;
};
VEXO_UI_RECORD(GapDetail, key, text);

struct RoutingGaps {
  std::vector<MissingSource> missing_sources;
  std::vector<std::string> issues;
  std::vector<GapDetail> details;
  bool operator==(const RoutingGaps&) const = default;
};
VEXO_UI_RECORD(RoutingGaps, missing_sources, issues, details);

// Why a corporate connection or sign-in failed.
struct CorpFailure {
  struct UntrustedCertificate {
    std::string pin;
    bool operator==(const UntrustedCertificate&) const = default;
  };
  struct ClientRejected {
    std::uint16_t status;
    bool operator==(const ClientRejected&) const = default;
  };
  struct HostScanRequired {
    bool operator==(const HostScanRequired&) const = default;
  };
  struct ClientCertificateRequired {
    bool operator==(const ClientCertificateRequired&) const = default;
  };
  struct SsoRequired {
    bool operator==(const SsoRequired&) const = default;
  };
  struct Unreachable {
    bool operator==(const Unreachable&) const = default;
  };
  struct TunRequired {
    bool operator==(const TunRequired&) const = default;
  };
  struct NoRuntime {
    bool operator==(const NoRuntime&) const = default;
  };
  struct Protocol {
    std::string detail;
    bool operator==(const Protocol&) const = default;
  };
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  struct Refused {
    bool operator==(const Refused&) const = default;
  };
  std::variant<UntrustedCertificate, ClientRejected, HostScanRequired, ClientCertificateRequired, SsoRequired,
               Unreachable, TunRequired, NoRuntime, Protocol, Disabled, Refused>
      value;
  bool operator==(const CorpFailure&) const = default;
};
VEXO_UI_VARIANT(CorpFailure::UntrustedCertificate, untrustedCertificate, pin);
VEXO_UI_VARIANT(CorpFailure::ClientRejected, clientRejected, status);
VEXO_UI_VARIANT(CorpFailure::HostScanRequired, hostScanRequired);
VEXO_UI_VARIANT(CorpFailure::ClientCertificateRequired, clientCertificateRequired);
VEXO_UI_VARIANT(CorpFailure::SsoRequired, ssoRequired);
VEXO_UI_VARIANT(CorpFailure::Unreachable, unreachable);
VEXO_UI_VARIANT(CorpFailure::TunRequired, tunRequired);
VEXO_UI_VARIANT(CorpFailure::NoRuntime, noRuntime);
VEXO_UI_VARIANT(CorpFailure::Protocol, protocol, detail);
VEXO_UI_VARIANT(CorpFailure::Disabled, disabled);
VEXO_UI_VARIANT(CorpFailure::Refused, refused);
VEXO_UI_UNION(CorpFailure);

// The error of every fallible API function, 31 cases.
struct WgError {
  // Payload-less cases share this shape.
#define VEXO_UI_WG_UNIT(N) \
  struct N {               \
    bool operator==(const N&) const = default; \
  }
#define VEXO_UI_WG_ONE(N, T) \
  struct N {                 \
    T field0;                \
    bool operator==(const N&) const = default; \
  }
#define VEXO_UI_WG_TWO(N)    \
  struct N {                 \
    std::string field0;      \
    std::string field1;      \
    bool operator==(const N&) const = default; \
  }
  VEXO_UI_WG_ONE(InvalidKey, std::string);
  VEXO_UI_WG_TWO(InvalidEndpoint);
  VEXO_UI_WG_TWO(InvalidCidr);
  VEXO_UI_WG_ONE(InvalidKeepalive, std::uint32_t);
  VEXO_UI_WG_ONE(ZaviraInit, std::string);
  VEXO_UI_WG_ONE(HandshakeTimeout, std::uint64_t);
  VEXO_UI_WG_UNIT(AlreadyDisconnected);
  VEXO_UI_WG_UNIT(LoggingAlreadyInitialized);
  VEXO_UI_WG_UNIT(EventsAlreadySubscribed);
  VEXO_UI_WG_ONE(Clash, std::string);
  struct InvalidConf {
    std::uint64_t line;
    std::string reason;
    bool operator==(const InvalidConf&) const = default;
  };
  VEXO_UI_WG_UNIT(WintunMissing);
  VEXO_UI_WG_ONE(TunCreate, std::string);
  VEXO_UI_WG_ONE(InterfaceSetup, std::string);
  VEXO_UI_WG_UNIT(InsufficientPrivileges);
  VEXO_UI_WG_ONE(PresetNameConflict, std::string);
  VEXO_UI_WG_ONE(PresetParse, std::string);
  VEXO_UI_WG_ONE(PresetEntryInvalid, std::string);
  VEXO_UI_WG_ONE(PresetFetch, std::string);
  VEXO_UI_WG_ONE(SubscriptionFetch, std::string);
  VEXO_UI_WG_ONE(SubscriptionHttpStatus, std::uint16_t);
  VEXO_UI_WG_ONE(GeoFetch, std::string);
  VEXO_UI_WG_ONE(GeoCorrupt, std::string);
  VEXO_UI_WG_ONE(MultiProxyNotSupported, std::uint64_t);
  VEXO_UI_WG_ONE(ProtocolUrlParse, std::string);
  VEXO_UI_WG_ONE(KillSwitchUnavailable, std::string);
  VEXO_UI_WG_ONE(KillSwitchRequiresTun, std::string);
  VEXO_UI_WG_ONE(KillSwitchUnsupported, std::string);
  VEXO_UI_WG_ONE(NetworkProfileUnavailable, std::string);
  VEXO_UI_WG_ONE(KillSwitchInternal, std::string);
  VEXO_UI_WG_ONE(Corp, CorpFailure);
#undef VEXO_UI_WG_UNIT
#undef VEXO_UI_WG_ONE
#undef VEXO_UI_WG_TWO

  std::variant<InvalidKey, InvalidEndpoint, InvalidCidr, InvalidKeepalive, ZaviraInit, HandshakeTimeout,
               AlreadyDisconnected, LoggingAlreadyInitialized, EventsAlreadySubscribed, Clash, InvalidConf,
               WintunMissing, TunCreate, InterfaceSetup, InsufficientPrivileges, PresetNameConflict, PresetParse,
               PresetEntryInvalid, PresetFetch, SubscriptionFetch, SubscriptionHttpStatus, GeoFetch, GeoCorrupt,
               MultiProxyNotSupported, ProtocolUrlParse, KillSwitchUnavailable, KillSwitchRequiresTun,
               KillSwitchUnsupported, NetworkProfileUnavailable, KillSwitchInternal, Corp>
      value;
  bool operator==(const WgError&) const = default;
};
VEXO_UI_VARIANT(WgError::InvalidKey, invalidKey, field0);
VEXO_UI_VARIANT(WgError::InvalidEndpoint, invalidEndpoint, field0, field1);
VEXO_UI_VARIANT(WgError::InvalidCidr, invalidCidr, field0, field1);
VEXO_UI_VARIANT(WgError::InvalidKeepalive, invalidKeepalive, field0);
VEXO_UI_VARIANT(WgError::ZaviraInit, zaviraInit, field0);
VEXO_UI_VARIANT(WgError::HandshakeTimeout, handshakeTimeout, field0);
VEXO_UI_VARIANT(WgError::AlreadyDisconnected, alreadyDisconnected);
VEXO_UI_VARIANT(WgError::LoggingAlreadyInitialized, loggingAlreadyInitialized);
VEXO_UI_VARIANT(WgError::EventsAlreadySubscribed, eventsAlreadySubscribed);
VEXO_UI_VARIANT(WgError::Clash, clash, field0);
VEXO_UI_VARIANT(WgError::InvalidConf, invalidConf, line, reason);
VEXO_UI_VARIANT(WgError::WintunMissing, wintunMissing);
VEXO_UI_VARIANT(WgError::TunCreate, tunCreate, field0);
VEXO_UI_VARIANT(WgError::InterfaceSetup, interfaceSetup, field0);
VEXO_UI_VARIANT(WgError::InsufficientPrivileges, insufficientPrivileges);
VEXO_UI_VARIANT(WgError::PresetNameConflict, presetNameConflict, field0);
VEXO_UI_VARIANT(WgError::PresetParse, presetParse, field0);
VEXO_UI_VARIANT(WgError::PresetEntryInvalid, presetEntryInvalid, field0);
VEXO_UI_VARIANT(WgError::PresetFetch, presetFetch, field0);
VEXO_UI_VARIANT(WgError::SubscriptionFetch, subscriptionFetch, field0);
VEXO_UI_VARIANT(WgError::SubscriptionHttpStatus, subscriptionHttpStatus, field0);
VEXO_UI_VARIANT(WgError::GeoFetch, geoFetch, field0);
VEXO_UI_VARIANT(WgError::GeoCorrupt, geoCorrupt, field0);
VEXO_UI_VARIANT(WgError::MultiProxyNotSupported, multiProxyNotSupported, field0);
VEXO_UI_VARIANT(WgError::ProtocolUrlParse, protocolUrlParse, field0);
VEXO_UI_VARIANT(WgError::KillSwitchUnavailable, killSwitchUnavailable, field0);
VEXO_UI_VARIANT(WgError::KillSwitchRequiresTun, killSwitchRequiresTun, field0);
VEXO_UI_VARIANT(WgError::KillSwitchUnsupported, killSwitchUnsupported, field0);
VEXO_UI_VARIANT(WgError::NetworkProfileUnavailable, networkProfileUnavailable, field0);
VEXO_UI_VARIANT(WgError::KillSwitchInternal, killSwitchInternal, field0);
VEXO_UI_VARIANT(WgError::Corp, corp, field0);
VEXO_UI_UNION(WgError);

// The core's own wording of a failure, the text the UI shows for it:
// "zavira already disconnected", "Invalid .conf at line 3: no [Peer] section
// found", "corporate connection: ClientRejected { status: 403 }".
std::string display_text(const WgError& error);
// The case name and its field as the core's debug form writes them:
// "Unreachable", "Protocol { detail: \"bad\" }".
std::string debug_text(const CorpFailure& failure);

// A call that failed with a WgError; what() is its display text.
class WgErrorException : public std::runtime_error {
 public:
  explicit WgErrorException(WgError error) : std::runtime_error(display_text(error)), error_(std::move(error)) {}
  const WgError& error() const { return error_; }

 private:
  WgError error_;
};

}  // namespace vexo::app::bridge
