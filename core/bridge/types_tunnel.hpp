#pragma once
// The tunnel handle's values: events, stats and what they carry.
// Included at the end of wire_types.hpp. The records and enumerations are
// generated from core/bridge/api_records.txt with the UI's copy, with their
// wire field lists; the unions keep the core's own forms and WireCodecs,
// and the automatic group's block is the controller answer's records.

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

}  // namespace vexo::bridge

// AutoSwitchReason, AutoPauseReason and ProxyInfo.
#include "core/bridge/types_tunnel.1.generated.hpp"

namespace vexo::bridge {

// A union of four bare variants and `other` with the engine's type text.
struct ProxyGroupKind {
  enum class Tag : std::uint8_t { Selector = 0, UrlTest = 1, Fallback = 2, LoadBalance = 3, Other = 4 };
  Tag tag = Tag::Selector;
  std::string field0;  // Other only
  bool operator==(const ProxyGroupKind&) const = default;
};

}  // namespace vexo::bridge

// ProxyGroupInfo (its `auto_state` is the wire's `auto`) and ProxiesSnapshot.
#include "core/bridge/types_tunnel.2.generated.hpp"

namespace vexo::bridge {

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

}  // namespace vexo::bridge

// AutoGroupEvent.
#include "core/bridge/types_tunnel.3.generated.hpp"

namespace vexo::bridge {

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
struct WireEnum<AutoMemberStatus> {
  static constexpr std::string_view name = "AutoMemberStatus";
  static constexpr std::int32_t count = 8;
};

VEXO_WIRE_FIELDS(AutoMemberState, &AutoMemberState::name, &AutoMemberState::state, &AutoMemberState::paused_until_ms,
                 &AutoMemberState::ping_ms, &AutoMemberState::ping_at_ms, &AutoMemberState::speed_bps,
                 &AutoMemberState::speed_at_ms);
VEXO_WIRE_FIELDS(AutoGroupState, &AutoGroupState::key, &AutoGroupState::current, &AutoGroupState::members);

// The unions: the i32 tag, then the variant's fields. Reading a tag out of
// range throws WireError.
template <>
struct WireCodec<ProxyGroupKind> {
  static ProxyGroupKind read(WireReader& r);
  static void write(WireWriter& w, const ProxyGroupKind& v);
};
// The payloads of the two variant unions as records, and the unions through
// the shared codec (wire_types.hpp).
VEXO_WIRE_FIELDS(AutoGroupEventKind::Switched, &AutoGroupEventKind::Switched::from, &AutoGroupEventKind::Switched::to,
                 &AutoGroupEventKind::Switched::reason);
VEXO_WIRE_FIELDS(AutoGroupEventKind::Paused, &AutoGroupEventKind::Paused::member, &AutoGroupEventKind::Paused::until_ms,
                 &AutoGroupEventKind::Paused::reason);
VEXO_WIRE_FIELDS(AutoGroupEventKind::Resumed, &AutoGroupEventKind::Resumed::member);
template <>
struct WireFields<AutoGroupEventKind::NoLive> {
  static constexpr auto list = std::tuple<>{};
};
VEXO_WIRE_FIELDS(ZaviraEvent::StateChanged, &ZaviraEvent::StateChanged::field0);
VEXO_WIRE_FIELDS(ZaviraEvent::HandshakeCompleted, &ZaviraEvent::HandshakeCompleted::handshake_ms);
VEXO_WIRE_FIELDS(ZaviraEvent::StatsTick, &ZaviraEvent::StatsTick::field0);
VEXO_WIRE_FIELDS(ZaviraEvent::Error, &ZaviraEvent::Error::field0);
VEXO_WIRE_FIELDS(ZaviraEvent::ProxiesUpdated, &ZaviraEvent::ProxiesUpdated::field0);
VEXO_WIRE_FIELDS(ZaviraEvent::AutoGroup, &ZaviraEvent::AutoGroup::field0);

template <>
struct WireUnion<AutoGroupEventKind> {
  static constexpr std::string_view name = "AutoGroupEventKind";
};
template <>
struct WireUnion<ZaviraEvent> {
  static constexpr std::string_view name = "ZaviraEvent";
};

}  // namespace vexo::bridge

#include "core/bridge/types_tunnel.wire.generated.hpp"
