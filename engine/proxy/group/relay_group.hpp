#pragma once
// The relay group: carries each connection through all its members in
// turn. The first member's server is dialled directly, each later member
// reaches its server through the ones before it, and the last member
// speaks to the destination. The connector chain is built afresh for each
// connection; the group has no current member and cannot itself be
// reached over a connector.

#include <vector>

#include "engine/proxy/group/group_common.hpp"

namespace vexo::engine::proxy::group {

class RelayGroup final : public ProviderGroup {
 public:
  RelayGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers);

  stream::OutboundType outbound_type() const override { return stream::OutboundType::Relay; }
  // True at the first member that carries datagrams over a connector,
  // false at the first one before it that has no UDP; true otherwise.
  boost::asio::awaitable<bool> support_udp() const override;
  // "no proxy available" without members.
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;

  boost::asio::awaitable<OutboundHandlerPtr> current_member() const override;
};

}  // namespace vexo::engine::proxy::group
