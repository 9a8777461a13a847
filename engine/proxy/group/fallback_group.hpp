#pragma once
// The fallback group: carries each connection through the first member,
// in member order, that the proxy manager counts as alive. The providers'
// health checks keep the flags current; the group only reads them, so it
// returns to an earlier member as soon as a test finds it alive again.

#include <vector>

#include "engine/common/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/group/group_common.hpp"

namespace vexo::engine::proxy::group {

class FallbackGroup final : public ProviderGroup {
 public:
  FallbackGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers, proxy_manager::ProxyManager manager);

  stream::OutboundType outbound_type() const override { return stream::OutboundType::Fallback; }
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;
  // Datagrams over a connector keep the default refusal.
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream_with_connector(
      const session::Session& session, const stream::ResolverPtr& resolver,
      const stream::ConnectorPtr& connector) const override;

  boost::asio::awaitable<OutboundHandlerPtr> current_member() const override { return find_alive(false); }

 private:
  // The first alive member (a name never tested counts as alive), else the
  // first member; nullptr without members.
  boost::asio::awaitable<OutboundHandlerPtr> find_alive(bool touch) const;

  proxy_manager::ProxyManager manager_;
};

}  // namespace vexo::engine::proxy::group
