#pragma once
// The url-test group: carries each connection through the member with the
// smallest delay in the latest tests. It never tests: the providers'
// health checks write the proxy manager's records, and every pick reads
// them afresh.

#include <cstdint>
#include <vector>

#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/group/group_common.hpp"

namespace vexo::engine::proxy::group {

// UDP when "udp" is set or the member carries it; reached over a
// connector as the member is.
class UrlTestGroup final : public MemberGroup {
 public:
  // `tolerance` (ms) is kept with the group; the choice does not use it.
  UrlTestGroup(GroupOptions options, std::uint16_t tolerance, std::vector<ProxyProviderPtr> providers,
               proxy_manager::ProxyManager manager);

  stream::OutboundType outbound_type() const override { return stream::OutboundType::URLTest; }
  // The member's support; None without members.
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;
  std::uint16_t tolerance() const { return tolerance_; }

 private:
  // The first member unless a later alive member has a strictly smaller
  // last delay (the first one's missing delay counts as the largest);
  // ties keep the earlier member. nullptr without members. Only connects
  // over a connector touch the providers: plain connects leave them
  // untouched, so a lazy health check keeps testing the members the choice
  // depends on.
  boost::asio::awaitable<session::IoResult<OutboundHandlerPtr>> pick(PickFor why,
                                                                     const session::Session* session) const override;

  std::uint16_t tolerance_;
  proxy_manager::ProxyManager manager_;
};

}  // namespace vexo::engine::proxy::group
