#include "engine/proxy/group/fallback_group.hpp"

#include "core/log/log.hpp"

namespace vexo::engine::proxy::group {
namespace {

constexpr log::Logger kLog("vexo_wg_core::group");

}  // namespace

FallbackGroup::FallbackGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers,
                             proxy_manager::ProxyManager manager)
    : ProviderGroup(std::move(options), std::move(providers), "Fallback"), manager_(std::move(manager)) {}

boost::asio::awaitable<OutboundHandlerPtr> FallbackGroup::find_alive(bool touch) const {
  auto all = co_await members(touch);
  for (const auto& member : all) {
    if (manager_.proxy_state(member->handler_name())) {
      kLog.debug("`{}` fallback to `{}`", handler_name(), member->handler_name());
      co_return member;
    }
  }
  co_return all.empty() ? nullptr : all.front();
}

boost::asio::awaitable<bool> FallbackGroup::support_udp() const {
  if (options().udp) co_return true;
  auto member = co_await find_alive(false);
  if (!member) co_return false;
  co_return co_await member->support_udp();
}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> FallbackGroup::connect_stream(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto member = co_await find_alive(true);
  co_return co_await stream_via(std::move(member), session, resolver);
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> FallbackGroup::connect_datagram(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto member = co_await find_alive(true);
  co_return co_await datagram_via(std::move(member), session, resolver);
}

boost::asio::awaitable<stream::ConnectorSupport> FallbackGroup::support_connector() const {
  co_return stream::ConnectorSupport::TcpOnly;
}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> FallbackGroup::connect_stream_with_connector(
    const session::Session& session, const stream::ResolverPtr& resolver,
    const stream::ConnectorPtr& connector) const {
  auto member = co_await find_alive(true);
  co_return co_await stream_via_connector(std::move(member), session, resolver, connector);
}

}  // namespace vexo::engine::proxy::group
