#pragma once
// The url-test group: carries each connection through the member with the
// smallest delay in the latest tests. It never tests: the providers'
// health checks write the proxy manager's records, and every pick reads
// them afresh.

#include <cstdint>
#include <vector>

#include "engine/common/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/group/group_common.hpp"

namespace vexo::engine::proxy::group {

class UrlTestGroup final : public ProviderGroup {
 public:
  // `tolerance` (ms) is kept with the group; the choice does not use it.
  UrlTestGroup(GroupOptions options, std::uint16_t tolerance, std::vector<ProxyProviderPtr> providers,
               proxy_manager::ProxyManager manager);

  stream::OutboundType outbound_type() const override { return stream::OutboundType::URLTest; }
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream_with_connector(
      const session::Session& session, const stream::ResolverPtr& resolver,
      const stream::ConnectorPtr& connector) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, const stream::ResolverPtr& resolver,
      const stream::ConnectorPtr& connector) const override;

  boost::asio::awaitable<OutboundHandlerPtr> current_member() const override { return pick_fastest(false); }
  std::uint16_t tolerance() const { return tolerance_; }

 private:
  // The first member unless a later alive member has a strictly smaller
  // last delay (the first one's missing delay counts as the largest);
  // ties keep the earlier member. nullptr without members.
  boost::asio::awaitable<OutboundHandlerPtr> pick_fastest(bool touch) const;

  std::uint16_t tolerance_;
  proxy_manager::ProxyManager manager_;
};

}  // namespace vexo::engine::proxy::group
