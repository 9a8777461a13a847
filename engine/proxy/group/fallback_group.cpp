#include "engine/proxy/group/fallback_group.hpp"

#include "base/log/log.hpp"

namespace vexo::engine::proxy::group {
namespace {

constexpr log::Logger kLog("vexo_wg_core::group");

}  // namespace

FallbackGroup::FallbackGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers,
                             proxy_manager::ProxyManager manager)
    : MemberGroup(std::move(options), std::move(providers), "Fallback", UdpRule::kOr, false),
      manager_(std::move(manager)) {}

boost::asio::awaitable<session::IoResult<OutboundHandlerPtr>> FallbackGroup::pick(PickFor why,
                                                                                  const session::Session*) const {
  auto all = co_await members(why != PickFor::Report);
  for (const auto& member : all) {
    if (manager_.proxy_state(member->handler_name())) {
      kLog.debug("`{}` fallback to `{}`", handler_name(), member->handler_name());
      co_return member;
    }
  }
  co_return all.empty() ? nullptr : all.front();
}

}  // namespace vexo::engine::proxy::group
