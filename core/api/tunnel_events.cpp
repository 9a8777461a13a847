// The adapter's events in their wire form, and the task that hands them to
// the UI's stream.

#include <exception>
#include <utility>

#include "core/api/tunnel_parts.hpp"
#include "core/bridge/wire.hpp"
#include "base/log/log.hpp"

namespace vexo::core::api {
namespace {

namespace ca = clash_adapter;
namespace va = engine::proxy::group::vexo_auto;

constexpr log::Logger kLog{"vexo_wg_core::api"};

bridge::ProxiesSnapshot to_wire(const ca::ProxiesSnapshot& snapshot) {
  bridge::ProxiesSnapshot out;
  for (const auto& g : snapshot.groups) {
    bridge::ProxyGroupKind kind{static_cast<bridge::ProxyGroupKind::Tag>(g.kind), {}};
    if (g.kind == ca::ProxyGroupKind::Other) kind.field0 = g.other_type;
    out.groups.push_back({g.name, std::move(kind), g.current, g.members, g.automatic});
  }
  for (const auto& p : snapshot.proxies) out.proxies.push_back({p.name, p.type, p.alive});
  return out;
}

bridge::AutoGroupEventKind to_wire(const va::GroupEventKind& kind) {
  using K = bridge::AutoGroupEventKind;
  if (const auto* s = std::get_if<va::SwitchedEvent>(&kind)) {
    return K{K::Switched{s->from, s->to, static_cast<bridge::AutoSwitchReason>(s->reason)}};
  }
  if (const auto* p = std::get_if<va::PausedEvent>(&kind)) {
    return K{K::Paused{p->member, p->until_ms, static_cast<bridge::AutoPauseReason>(p->reason)}};
  }
  if (const auto* r = std::get_if<va::ResumedEvent>(&kind)) return K{K::Resumed{r->member}};
  return K{K::NoLive{}};
}

}  // namespace

bridge::ZaviraEvent to_wire(const ca::ZaviraEvent& event) {
  using E = bridge::ZaviraEvent;
  struct Convert {
    E operator()(const ca::StateChanged& e) const {
      return E{E::StateChanged{static_cast<bridge::ZaviraState>(e.state)}};
    }
    E operator()(const ca::HandshakeCompleted& e) const { return E{E::HandshakeCompleted{e.handshake_ms}}; }
    E operator()(const ca::StatsTick& e) const { return E{E::StatsTick{e.stats}}; }
    E operator()(const ca::RunError& e) const { return E{E::Error{e.text}}; }
    E operator()(const ca::ProxiesUpdated& e) const { return E{E::ProxiesUpdated{to_wire(e.snapshot)}}; }
    E operator()(const ca::AutoGroupNotice& e) const {
      return E{E::AutoGroup{bridge::AutoGroupEvent{e.event.key, e.event.time_ms, to_wire(e.event.kind)}}};
    }
  };
  return std::visit(Convert{}, event);
}

boost::asio::awaitable<void> forward_zavira_events(ca::EventChannel events, bridge::ItemSinkPtr sink) {
  try {
    for (;;) {
      auto next = co_await events->pop();
      if (!next) break;
      bridge::WireWriter item;
      bridge::wire_write(item, to_wire(*next));
      // The UI closed its stream.
      if (!sink->add(item.bytes())) break;
    }
  } catch (const std::exception& e) {
    kLog.debug("zavira events: forwarding ended", {{"error", std::string(e.what())}});
  }
  // The receiver and the sink go here; the sink's end closes the stream.
}

}  // namespace vexo::core::api
