#include "engine/app/inbound/listener_build.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <charconv>
#include <type_traits>

#include "base/log/log.hpp"
#include "engine/proxy/anytls/anytls_protocol.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/inbound/local_listener.hpp"

namespace vexo::engine::inbound {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::inbound");

std::string ip_text(const session::IpAddr& ip) { return ip.to_string(); }

// The protocol loop of one socket, with any exception other than
// cancellation turned into an error so that one socket's failure never
// cancels its sibling.
asio::awaitable<IoResult<void>> run_loop(const InboundHandlerPtr& handler, ListenerProtocol protocol) {
  try {
    if (protocol == ListenerProtocol::Tcp) co_return co_await handler->listen_tcp();
    co_return co_await handler->listen_udp();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(session::IoError::from_error_code(e.code()));
  } catch (const std::exception& e) {
    co_return std::unexpected(session::IoError::other(e.what()));
  }
}

asio::awaitable<IoResult<void>> listener_task(NetworkListener listener, std::string_view upper,
                                              std::string_view lower) {
  kLog.info(fmt::format("{} {} listening at: {}:{}", listener.name, upper, ip_text(listener.listen), listener.port));
  auto result = co_await run_loop(listener.handler, listener.protocol);
  // A loop ended by our own stop or abort is not a failure.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (!result && state.cancelled() == asio::cancellation_type::none) {
    kLog.error(fmt::format("handler {} {} listen failed: {}", listener.name, lower, result.error().display()));
  }
  co_return result;
}

}  // namespace


asio::awaitable<IoResult<void>> tcp_listener_task(NetworkListener listener) {
  // Named, not temporaries of the co_await expression (GCC 12).
  constexpr std::string_view upper = "TCP";
  constexpr std::string_view lower = "tcp";
  co_return co_await listener_task(std::move(listener), upper, lower);
}

asio::awaitable<IoResult<void>> udp_listener_task(NetworkListener listener) {
  constexpr std::string_view upper = "UDP";
  constexpr std::string_view lower = "udp";
  co_return co_await listener_task(std::move(listener), upper, lower);
}

asio::awaitable<IoResult<void>> run_network_listener(NetworkListener listener) {
  if (listener.protocol == ListenerProtocol::Tcp) co_return co_await tcp_listener_task(std::move(listener));
  co_return co_await udp_listener_task(std::move(listener));
}

std::optional<std::vector<NetworkListener>> build_inbound_handlers(const InboundOpts& opts,
                                                                   const InboundDispatcherPtr& dispatcher,
                                                                   const AuthenticatorPtr& authenticator,
                                                                   std::optional<UsersReceiver> users,
                                                                   const InboundFactories& factories) {
  const auto& common = opts.common();
  InboundBuildContext ctx{dispatcher, authenticator, std::nullopt, nullptr};
  if (const auto* list = opts.record().users()) {
    if (users) {
      ctx.users = std::move(*users);
    } else {
      auto channel = proxy::inbound::make_latest_value_channel(*list);
      ctx.users = std::move(channel.second);
    }
  }
  if (const auto* at = opts.as<proxy::anytls::InboundAnytls>()) {
    auto tls = anytls_tls_config(at->certificate, at->private_key);
    if (!tls) {
      kLog.warn(fmt::format("anytls inbound failed to init: {}", tls.error()));
      return std::nullopt;
    }
    ctx.tls = std::move(*tls);
  }

  const InboundFactory* factory = factories.find(opts.kind());
  if (factory == nullptr || !*factory) {
    kLog.warn(fmt::format("{} inbound is not available in this build; listener {} is not started",
                          config::inbound_kind_text(opts.kind()), common.name));
    return std::nullopt;
  }
  InboundHandlerPtr handler = (*factory)(opts, ctx);
  if (!handler) return std::nullopt;

  const auto addr = proxy::inbound::listen_addr_of(common);
  std::vector<NetworkListener> listeners;
  if (handler->handles_tcp()) {
    listeners.push_back(NetworkListener{common.name, handler, addr.ip, common.port, ListenerProtocol::Tcp});
  }
  if (handler->handles_udp()) {
    listeners.push_back(NetworkListener{common.name, handler, addr.ip, common.port, ListenerProtocol::Udp});
  }
  if (listeners.empty()) {
    kLog.warn(fmt::format("no listener for {}", common.name));
    return std::nullopt;
  }
  return listeners;
}

InboundFactories InboundFactories::standard() {
  InboundFactories f;
  for (auto& [kind, make] : proxy::registry::inbound_factories()) f.set(kind, std::move(make));
  return f;
}

InboundFactoriesPtr registered_inbound_factories() {
  return std::make_shared<InboundFactories>(InboundFactories::standard());
}

}  // namespace vexo::engine::inbound
