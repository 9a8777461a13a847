#pragma once
// The value types of the tunnel functions as the UI reads and writes them:
// the event stream of a running tunnel, its counters, the engine's proxy
// groups, the automatic group's events, the connect inputs and the results
// of the tunnel tests. Layout, equality, hash and text form: value_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge/value_codec.hpp"

// ReachVerdictKind, generated from core/bridge/api_records.txt with the
// core's copy.
#include "app/bridge/types_tunnel.generated.hpp"

namespace vexo::app::bridge {

enum class ZaviraState : std::int32_t { connecting, connected, disconnecting, disconnected };
VEXO_UI_ENUM(ZaviraState, "connecting", "connected", "disconnecting", "disconnected");

enum class AutoMemberStatus : std::int32_t { current, ready, slow, probation, suspect, paused, awaitingCheck, unknown };
VEXO_UI_ENUM(AutoMemberStatus, "current", "ready", "slow", "probation", "suspect", "paused", "awaitingCheck",
             "unknown");

enum class AutoSwitchReason : std::int32_t { connect, paused, slow, suspect, marked };
VEXO_UI_ENUM(AutoSwitchReason, "connect", "paused", "slow", "suspect", "marked");

enum class AutoPauseReason : std::int32_t { handshake, freeze };
VEXO_UI_ENUM(AutoPauseReason, "handshake", "freeze");

enum class ZaviraBackendKind : std::int32_t { clash, wireguardViaClashRouting, proxyViaClashRouting };
VEXO_UI_ENUM(ZaviraBackendKind, "clash", "wireguardViaClashRouting", "proxyViaClashRouting");

enum class DownloadCheckKind : std::int32_t { passed, cut, cutPaused, unmeasured, off, cutSilent, cutPausedSilent };
VEXO_UI_ENUM(DownloadCheckKind, "passed", "cut", "cutPaused", "unmeasured", "off", "cutSilent", "cutPausedSilent");

enum class TunHelperStatus : std::int32_t {
  ready,
  notInstalled,
  notRunning,
  notAuthorized,
  versionMismatch,
  busy,
  unsupported
};
VEXO_UI_ENUM(TunHelperStatus, "ready", "notInstalled", "notRunning", "notAuthorized", "versionMismatch", "busy",
             "unsupported");

// One live connection of the engine.
struct ConnectionInfo {
  std::string id;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  std::optional<std::string> host;
  std::optional<std::uint32_t> destination_port;
  // A date-time text; one that does not read as a date-time is absent.
  std::optional<std::string> start;
  bool operator==(const ConnectionInfo&) const = default;
};
VEXO_UI_RECORD(ConnectionInfo, id, upload, download, chains, rule, rule_payload, host, destination_port, start);
void after_decode(ConnectionInfo& v);

// True for an ISO 8601 date, optionally with a time and a zone
// ("2024-05-01", "2024-05-01T10:20:30.5+02:00", "2024-05-01 10:20:30Z").
bool is_date_time_text(std::string_view text);

struct ConnectionsSnapshot {
  std::uint64_t counter = 0;  // the engine's figure; the client does not read it
  std::vector<ConnectionInfo> connections;
  bool operator==(const ConnectionsSnapshot&) const = default;
};
VEXO_UI_RECORD(ConnectionsSnapshot, counter, connections);

struct ZaviraStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::optional<std::uint64_t> last_active_secs;
  std::optional<ConnectionsSnapshot> connections;
  bool operator==(const ZaviraStats&) const = default;
};
VEXO_UI_RECORD(ZaviraStats, rx_bytes, tx_bytes, last_active_secs, connections);
// The count of active connections to show: none without an engine's list
// (no count is shown), zero for an empty one.
inline std::optional<std::size_t> active_connection_count(const ZaviraStats& s) {
  if (!s.connections) return std::nullopt;
  return s.connections->connections.size();
}

struct ProxyGroupKind {
  struct Selector {
    bool operator==(const Selector&) const = default;
  };
  struct UrlTest {
    bool operator==(const UrlTest&) const = default;
  };
  struct Fallback {
    bool operator==(const Fallback&) const = default;
  };
  struct LoadBalance {
    bool operator==(const LoadBalance&) const = default;
  };
  struct Other {
    std::string field0;  // the engine's own name of the group type
    bool operator==(const Other&) const = default;
  };
  std::variant<Selector, UrlTest, Fallback, LoadBalance, Other> value;
  bool operator==(const ProxyGroupKind&) const = default;
};
VEXO_UI_VARIANT(ProxyGroupKind::Selector, selector);
VEXO_UI_VARIANT(ProxyGroupKind::UrlTest, urlTest);
VEXO_UI_VARIANT(ProxyGroupKind::Fallback, fallback);
VEXO_UI_VARIANT(ProxyGroupKind::LoadBalance, loadBalance);
VEXO_UI_VARIANT(ProxyGroupKind::Other, other, field0);
VEXO_UI_UNION(ProxyGroupKind);

struct AutoMemberState {
  std::string name;
  AutoMemberStatus state = AutoMemberStatus::unknown;
  std::optional<std::uint64_t> paused_until_ms;
  std::optional<std::uint32_t> ping_ms;
  std::optional<std::uint64_t> ping_at_ms;
  std::optional<std::uint64_t> speed_bps;
  std::optional<std::uint64_t> speed_at_ms;
  bool operator==(const AutoMemberState&) const = default;
};
VEXO_UI_RECORD(AutoMemberState, name, state, paused_until_ms, ping_ms, ping_at_ms, speed_bps, speed_at_ms);

struct AutoGroupState {
  std::string key;
  std::optional<std::string> current;
  std::vector<AutoMemberState> members;
  bool operator==(const AutoGroupState&) const = default;
};
VEXO_UI_RECORD(AutoGroupState, key, current, members);

struct ProxyGroupInfo {
  std::string name;
  ProxyGroupKind kind;
  std::string current;
  std::vector<std::string> members;
  std::optional<AutoGroupState> auto_;  // "auto" on the wire and in the text form
  bool operator==(const ProxyGroupInfo&) const = default;
};
template <>
struct Fields<ProxyGroupInfo> {
  static constexpr std::string_view name = "ProxyGroupInfo";
  static constexpr auto list = std::tuple{field("name", &ProxyGroupInfo::name), field("kind", &ProxyGroupInfo::kind),
                                          field("current", &ProxyGroupInfo::current),
                                          field("members", &ProxyGroupInfo::members),
                                          field("auto", &ProxyGroupInfo::auto_)};
};

struct ProxyInfo {
  std::string name;
  std::string type;
  bool alive = false;
  bool operator==(const ProxyInfo&) const = default;
};
VEXO_UI_RECORD(ProxyInfo, name, type, alive);

struct ProxiesSnapshot {
  std::vector<ProxyGroupInfo> groups;
  std::vector<ProxyInfo> proxies;
  bool operator==(const ProxiesSnapshot&) const = default;
};
VEXO_UI_RECORD(ProxiesSnapshot, groups, proxies);

struct AutoGroupEventKind {
  struct Switched {
    std::optional<std::string> from;
    std::string to;
    AutoSwitchReason reason;
    bool operator==(const Switched&) const = default;
  };
  struct Paused {
    std::string member;
    std::uint64_t untilMs;
    AutoPauseReason reason;
    bool operator==(const Paused&) const = default;
  };
  struct Resumed {
    std::string member;
    bool operator==(const Resumed&) const = default;
  };
  struct NoLive {
    bool operator==(const NoLive&) const = default;
  };
  std::variant<Switched, Paused, Resumed, NoLive> value;
  bool operator==(const AutoGroupEventKind&) const = default;
};
VEXO_UI_VARIANT(AutoGroupEventKind::Switched, switched, from, to, reason);
VEXO_UI_VARIANT(AutoGroupEventKind::Paused, paused, member, untilMs, reason);
VEXO_UI_VARIANT(AutoGroupEventKind::Resumed, resumed, member);
VEXO_UI_VARIANT(AutoGroupEventKind::NoLive, noLive);
VEXO_UI_UNION(AutoGroupEventKind);

struct AutoGroupEvent {
  std::string group;
  std::uint64_t at_ms = 0;
  AutoGroupEventKind kind;
  bool operator==(const AutoGroupEvent&) const = default;
};
VEXO_UI_RECORD(AutoGroupEvent, group, at_ms, kind);

// One item of a running tunnel's event stream.
struct ZaviraEvent {
  struct StateChanged {
    ZaviraState field0;
    bool operator==(const StateChanged&) const = default;
  };
  struct HandshakeCompleted {
    std::uint64_t handshakeMs;
    bool operator==(const HandshakeCompleted&) const = default;
  };
  struct StatsTick {
    ZaviraStats field0;
    bool operator==(const StatsTick&) const = default;
  };
  struct Error {
    std::string field0;
    bool operator==(const Error&) const = default;
  };
  struct ProxiesUpdated {
    ProxiesSnapshot field0;
    bool operator==(const ProxiesUpdated&) const = default;
  };
  struct AutoGroup {
    AutoGroupEvent field0;
    bool operator==(const AutoGroup&) const = default;
  };
  std::variant<StateChanged, HandshakeCompleted, StatsTick, Error, ProxiesUpdated, AutoGroup> value;
  bool operator==(const ZaviraEvent&) const = default;
};
VEXO_UI_VARIANT(ZaviraEvent::StateChanged, stateChanged, field0);
VEXO_UI_VARIANT(ZaviraEvent::HandshakeCompleted, handshakeCompleted, handshakeMs);
VEXO_UI_VARIANT(ZaviraEvent::StatsTick, statsTick, field0);
VEXO_UI_VARIANT(ZaviraEvent::Error, error, field0);
VEXO_UI_VARIANT(ZaviraEvent::ProxiesUpdated, proxiesUpdated, field0);
VEXO_UI_VARIANT(ZaviraEvent::AutoGroup, autoGroup, field0);
VEXO_UI_UNION(ZaviraEvent);

// The configuration a connect starts from (encoded only).
struct ConnectZaviraInput {
  struct WireguardConfText {
    std::string confText;
    bool operator==(const WireguardConfText&) const = default;
  };
  struct ClashYaml {
    std::string yaml;
    bool operator==(const ClashYaml&) const = default;
  };
  std::variant<WireguardConfText, ClashYaml> value;
  bool operator==(const ConnectZaviraInput&) const = default;
};
VEXO_UI_VARIANT(ConnectZaviraInput::WireguardConfText, wireguardConfText, confText);
VEXO_UI_VARIANT(ConnectZaviraInput::ClashYaml, clashYaml, yaml);
VEXO_UI_UNION(ConnectZaviraInput);

struct ClashConnectInput {
  std::string yaml;
  bool operator==(const ClashConnectInput&) const = default;
};
VEXO_UI_RECORD(ClashConnectInput, yaml);

struct ConnectionTestResult {
  bool ok = false;
  std::optional<std::uint32_t> delay_ms;
  std::optional<double> mbps;
  std::optional<std::string> error;
  bool operator==(const ConnectionTestResult&) const = default;
};
VEXO_UI_RECORD(ConnectionTestResult, ok, delay_ms, mbps, error);

// A server to test: its name and its engine configuration.
struct SubscriptionEntry {
  std::string name;
  std::string link;
  bool operator==(const SubscriptionEntry&) const = default;
};
VEXO_UI_RECORD(SubscriptionEntry, name, link);

struct SubscriptionDelay {
  std::string name;
  std::optional<std::uint32_t> delay_ms;
  std::optional<std::string> error;
  bool operator==(const SubscriptionDelay&) const = default;
};
VEXO_UI_RECORD(SubscriptionDelay, name, delay_ms, error);

}  // namespace vexo::app::bridge
