#pragma once
// The fallback group: carries each connection through the first member,
// in member order, that the proxy manager counts as alive. The providers'
// health checks keep the flags current; the group only reads them, so it
// returns to an earlier member as soon as a test finds it alive again.

#include <vector>

#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/group/group_common.hpp"

namespace vexo::engine::proxy::group {

// UDP when "udp" is set or the member carries it; datagrams over a
// connector keep the default refusal.
class FallbackGroup final : public MemberGroup {
 public:
  FallbackGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers, proxy_manager::ProxyManager manager);

  stream::OutboundType outbound_type() const override { return stream::OutboundType::Fallback; }

 private:
  // The first alive member (a name never tested counts as alive), else the
  // first member; nullptr without members. Connects touch the providers.
  boost::asio::awaitable<session::IoResult<OutboundHandlerPtr>> pick(PickFor why,
                                                                     const session::Session* session) const override;

  proxy_manager::ProxyManager manager_;
};

}  // namespace vexo::engine::proxy::group
