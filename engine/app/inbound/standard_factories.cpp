#include "engine/app/inbound/listener_build.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/log/log.hpp"
#include "engine/proxy/http/http_inbound.hpp"
#include "engine/proxy/inbound/local_listener.hpp"
#include "engine/proxy/mixed/mixed_inbound.hpp"
#include "engine/proxy/mixed/standard_handoff.hpp"
#include "engine/proxy/socks/socks5_inbound.hpp"
#include "engine/proxy/zavira/tunnel_inbound.hpp"

// The built-in handler factories and the process-wide table. Kept apart
// from the construction steps so that code which brings its own table
// does not link the protocol handlers.

namespace vexo::engine::inbound {

namespace {

constexpr log::Logger kLog("vexo_wg_core::inbound");

// ---------------------------------------------------------------- standard factories

InboundHandlerPtr make_http(const InboundOpts& opts, const InboundBuildContext& ctx) {
  const auto& c = opts.common();
  return std::make_shared<proxy::http::HttpInbound>(c.fw_mark, proxy::inbound::listen_addr_of(c), ctx.dispatcher,
                                                   ctx.authenticator, c.allow_lan);
}

InboundHandlerPtr make_socks(const InboundOpts& opts, const InboundBuildContext& ctx) {
  const auto& c = opts.common();
  return std::make_shared<proxy::socks::Socks5Inbound>(c.fw_mark, proxy::inbound::listen_addr_of(c), ctx.dispatcher,
                                                      ctx.authenticator, c.allow_lan);
}

InboundHandlerPtr make_mixed(const InboundOpts& opts, const InboundBuildContext& ctx) {
  const auto& c = opts.common();
  return std::make_shared<proxy::mixed::MixedInbound>(c.fw_mark, proxy::inbound::listen_addr_of(c), ctx.dispatcher,
                                                     ctx.authenticator, c.allow_lan,
                                                     proxy::mixed::standard_mixed_handoff());
}

InboundHandlerPtr make_tunnel(const InboundOpts& opts, const InboundBuildContext& ctx) {
  const auto& t = std::get<config::InboundTunnel>(opts.value);
  auto target = parse_tunnel_target(t.target);
  if (!target) {
    kLog.warn(fmt::format("zavira inbound handler failed to create: {}", target.error()));
    return nullptr;
  }
  return std::make_shared<proxy::zavira::TunnelInbound>(t.network, t.common.fw_mark,
                                                       proxy::inbound::listen_addr_of(t.common), std::move(*target),
                                                       ctx.dispatcher, t.common.allow_lan);
}

struct Registry {
  std::mutex mutex;
  std::shared_ptr<InboundFactories> table = std::make_shared<InboundFactories>(InboundFactories::standard());
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

InboundFactories InboundFactories::standard() {
  InboundFactories f;
  f.set(InboundKind::Http, make_http);
  f.set(InboundKind::Socks, make_socks);
  f.set(InboundKind::Mixed, make_mixed);
  f.set(InboundKind::Tunnel, make_tunnel);
  return f;
}

void register_inbound_factory(InboundKind kind, InboundFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Copy on write: tables handed out stay as they were.
  auto next = std::make_shared<InboundFactories>(*r.table);
  next->set(kind, std::move(factory));
  r.table = std::move(next);
}

InboundFactoriesPtr registered_inbound_factories() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.table;
}

}  // namespace vexo::engine::inbound
