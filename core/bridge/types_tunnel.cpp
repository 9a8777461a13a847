// The union codecs of the tunnel handle's values.

#include "core/bridge/types_tunnel.hpp"

#include <utility>

namespace vexo::bridge {

using wire_detail::read_alternative;
using wire_detail::write_alternative;

// The payloads as records, so that read_alternative and write_alternative
// walk them like any other.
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

ProxyGroupKind WireCodec<ProxyGroupKind>::read(WireReader& r) {
  ProxyGroupKind v;
  v.tag = static_cast<ProxyGroupKind::Tag>(r.read_tag("ProxyGroupKind", 5));
  if (v.tag == ProxyGroupKind::Tag::Other) v.field0 = r.read_text();
  return v;
}

void WireCodec<ProxyGroupKind>::write(WireWriter& w, const ProxyGroupKind& v) {
  w.write_tag(static_cast<std::int32_t>(v.tag));
  if (v.tag == ProxyGroupKind::Tag::Other) w.write_text(v.field0);
}

AutoGroupEventKind WireCodec<AutoGroupEventKind>::read(WireReader& r) {
  using V = decltype(AutoGroupEventKind::value);
  const auto tag = r.read_tag("AutoGroupEventKind", std::variant_size_v<V>);
  return AutoGroupEventKind{read_alternative<V>(r, static_cast<std::size_t>(tag))};
}

void WireCodec<AutoGroupEventKind>::write(WireWriter& w, const AutoGroupEventKind& v) { write_alternative(w, v.value); }

ZaviraEvent WireCodec<ZaviraEvent>::read(WireReader& r) {
  using V = decltype(ZaviraEvent::value);
  const auto tag = r.read_tag("ZaviraEvent", std::variant_size_v<V>);
  return ZaviraEvent{read_alternative<V>(r, static_cast<std::size_t>(tag))};
}

void WireCodec<ZaviraEvent>::write(WireWriter& w, const ZaviraEvent& v) { write_alternative(w, v.value); }

}  // namespace vexo::bridge
