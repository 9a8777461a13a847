#pragma once
// The tunnel handle's values: events, stats and what they carry.
// Included at the end of wire_types.hpp: each record with its wire field
// list (VEXO_WIRE_FIELDS), each union with its WireCodec.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bridge/wire_types.hpp"
#include "engine/app/api/records/controller_answers.hpp"
#include "core/records/tunnel_stats.hpp"

namespace vexo::bridge {

// The records the engine adapter reports, as they are.
using core::records::ConnectionInfo;
using core::records::ConnectionsSnapshot;
using core::records::ZaviraState;
using core::records::ZaviraStats;
// An automatic group's block: the controller answer's records.
using AutoMemberStatus = core::records::AutoMemberState;
using AutoMemberState = core::records::MemberSnapshot;
using AutoGroupState = core::records::GroupSnapshot;

// A union of four bare variants and `other` with the engine's type text.
struct ProxyGroupKind {
  enum class Tag : std::uint8_t { Selector = 0, UrlTest = 1, Fallback = 2, LoadBalance = 3, Other = 4 };
  Tag tag = Tag::Selector;
  std::string field0;  // Other only
  bool operator==(const ProxyGroupKind&) const = default;
};

struct ProxyGroupInfo {
  std::string name;
  ProxyGroupKind kind;
  std::string current;
  std::vector<std::string> members;
  std::optional<AutoGroupState> auto_state;  // the wire's `auto`
  bool operator==(const ProxyGroupInfo&) const = default;
};

struct ProxyInfo {
  std::string name;
  std::string type;
  bool alive = false;
  bool operator==(const ProxyInfo&) const = default;
};

struct ProxiesSnapshot {
  std::vector<ProxyGroupInfo> groups;
  std::vector<ProxyInfo> proxies;
  bool operator==(const ProxiesSnapshot&) const = default;
};

enum class AutoSwitchReason : std::uint8_t { Connect = 0, Paused = 1, Slow = 2, Suspect = 3, Marked = 4 };
enum class AutoPauseReason : std::uint8_t { Handshake = 0, Freeze = 1 };

// The payloads stand outside their unions: a nested class with member
// initialisers is not default-constructible inside its enclosing class.
struct AutoGroupSwitched {
  std::optional<std::string> from;
  std::string to;
  AutoSwitchReason reason = AutoSwitchReason::Connect;
  bool operator==(const AutoGroupSwitched&) const = default;
};
struct AutoGroupPaused {
  std::string member;
  std::uint64_t until_ms = 0;
  AutoPauseReason reason = AutoPauseReason::Handshake;
  bool operator==(const AutoGroupPaused&) const = default;
};
struct AutoGroupResumed {
  std::string member;
  bool operator==(const AutoGroupResumed&) const = default;
};
struct AutoGroupNoLive {
  bool operator==(const AutoGroupNoLive&) const = default;
};

struct AutoGroupEventKind {
  using Switched = AutoGroupSwitched;
  using Paused = AutoGroupPaused;
  using Resumed = AutoGroupResumed;
  using NoLive = AutoGroupNoLive;
  // The wire tag is the alternative's index.
  std::variant<Switched, Paused, Resumed, NoLive> value;
  bool operator==(const AutoGroupEventKind&) const = default;
};

struct AutoGroupEvent {
  std::string group;
  std::uint64_t at_ms = 0;
  AutoGroupEventKind kind;
  bool operator==(const AutoGroupEvent&) const = default;
};

struct ZaviraStateChanged {
  ZaviraState field0 = ZaviraState::Connecting;
  bool operator==(const ZaviraStateChanged&) const = default;
};
struct ZaviraHandshakeCompleted {
  std::uint64_t handshake_ms = 0;
  bool operator==(const ZaviraHandshakeCompleted&) const = default;
};
struct ZaviraStatsTick {
  ZaviraStats field0;
  bool operator==(const ZaviraStatsTick&) const = default;
};
struct ZaviraRunError {
  std::string field0;
  bool operator==(const ZaviraRunError&) const = default;
};
struct ZaviraProxiesUpdated {
  ProxiesSnapshot field0;
  bool operator==(const ZaviraProxiesUpdated&) const = default;
};
struct ZaviraAutoGroup {
  AutoGroupEvent field0;
  bool operator==(const ZaviraAutoGroup&) const = default;
};

// One item of a tunnel's event stream.
struct ZaviraEvent {
  using StateChanged = ZaviraStateChanged;
  using HandshakeCompleted = ZaviraHandshakeCompleted;
  using StatsTick = ZaviraStatsTick;
  using Error = ZaviraRunError;
  using ProxiesUpdated = ZaviraProxiesUpdated;
  using AutoGroup = ZaviraAutoGroup;
  // The wire tag is the alternative's index.
  std::variant<StateChanged, HandshakeCompleted, StatsTick, Error, ProxiesUpdated, AutoGroup> value;
  bool operator==(const ZaviraEvent&) const = default;
};

template <>
struct WireEnum<ZaviraState> {
  static constexpr std::string_view name = "ZaviraState";
  static constexpr std::int32_t count = 4;
};
template <>
struct WireEnum<AutoMemberStatus> {
  static constexpr std::string_view name = "AutoMemberStatus";
  static constexpr std::int32_t count = 8;
};
template <>
struct WireEnum<AutoSwitchReason> {
  static constexpr std::string_view name = "AutoSwitchReason";
  static constexpr std::int32_t count = 5;
};
template <>
struct WireEnum<AutoPauseReason> {
  static constexpr std::string_view name = "AutoPauseReason";
  static constexpr std::int32_t count = 2;
};

VEXO_WIRE_FIELDS(ConnectionInfo, &ConnectionInfo::id, &ConnectionInfo::upload, &ConnectionInfo::download,
                 &ConnectionInfo::chains, &ConnectionInfo::rule, &ConnectionInfo::rule_payload, &ConnectionInfo::host,
                 &ConnectionInfo::destination_port, &ConnectionInfo::start);
VEXO_WIRE_FIELDS(ConnectionsSnapshot, &ConnectionsSnapshot::counter, &ConnectionsSnapshot::connections);
VEXO_WIRE_FIELDS(ZaviraStats, &ZaviraStats::rx_bytes, &ZaviraStats::tx_bytes, &ZaviraStats::last_active_secs,
                 &ZaviraStats::connections);
VEXO_WIRE_FIELDS(AutoMemberState, &AutoMemberState::name, &AutoMemberState::state, &AutoMemberState::paused_until_ms,
                 &AutoMemberState::ping_ms, &AutoMemberState::ping_at_ms, &AutoMemberState::speed_bps,
                 &AutoMemberState::speed_at_ms);
VEXO_WIRE_FIELDS(AutoGroupState, &AutoGroupState::key, &AutoGroupState::current, &AutoGroupState::members);
VEXO_WIRE_FIELDS(ProxyGroupInfo, &ProxyGroupInfo::name, &ProxyGroupInfo::kind, &ProxyGroupInfo::current,
                 &ProxyGroupInfo::members, &ProxyGroupInfo::auto_state);
VEXO_WIRE_FIELDS(ProxyInfo, &ProxyInfo::name, &ProxyInfo::type, &ProxyInfo::alive);
VEXO_WIRE_FIELDS(ProxiesSnapshot, &ProxiesSnapshot::groups, &ProxiesSnapshot::proxies);
VEXO_WIRE_FIELDS(AutoGroupEvent, &AutoGroupEvent::group, &AutoGroupEvent::at_ms, &AutoGroupEvent::kind);

// The unions: the i32 tag, then the variant's fields. Reading a tag out of
// range throws WireError.
template <>
struct WireCodec<ProxyGroupKind> {
  static ProxyGroupKind read(WireReader& r);
  static void write(WireWriter& w, const ProxyGroupKind& v);
};
template <>
struct WireCodec<AutoGroupEventKind> {
  static AutoGroupEventKind read(WireReader& r);
  static void write(WireWriter& w, const AutoGroupEventKind& v);
};
template <>
struct WireCodec<ZaviraEvent> {
  static ZaviraEvent read(WireReader& r);
  static void write(WireWriter& w, const ZaviraEvent& v);
};

}  // namespace vexo::bridge
