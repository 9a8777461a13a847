/*
 * Chooses a member in one pass over the list, starting from the first and moving to a later one on
 * a strictly smaller recorded delay. The delays and alive states come from the proxy manager
 * during the pass, so the group stores no result of its own between picks. Connector support is
 * asked of the member the group reports, not decided here.
 */
#include "engine/proxy/group/url_test_group.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::group {
namespace {

constexpr log::Logger kLog("vexo_wg_core::group");

}  // namespace

UrlTestGroup::UrlTestGroup(GroupOptions options, std::uint16_t tolerance, std::vector<ProxyProviderPtr> providers,
                           proxy_manager::ProxyManager manager)
    : MemberGroup(std::move(options), std::move(providers), "UrlTest", UdpRule::kOr, true),
      tolerance_(tolerance),
      manager_(std::move(manager)) {}

boost::asio::awaitable<session::IoResult<OutboundHandlerPtr>> UrlTestGroup::pick(PickFor why,
                                                                                 const session::Session*) const {
  auto all = co_await members(why == PickFor::ConnectViaConnector);
  // An empty list is a successful result that holds a null handler, so a caller has to test the
  // pointer as well as the result.
  if (all.empty()) co_return OutboundHandlerPtr();
  OutboundHandlerPtr choice = all.front();
  // No delay of the first member: any recorded delay of a later one wins.
  std::optional<std::chrono::nanoseconds> best = manager_.last_delay(choice->handler_name());
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto name = all[i]->handler_name();
    // A later member that is not alive is passed over before its delay is looked at. The first
    // member gets no such test: it stays the choice if nothing beats it.
    if (!manager_.proxy_state(name)) continue;
    const auto delay = manager_.last_delay(name);
    // With delays 200, 0 and 100 ms, the second member replaces the first (0 < 200) and the third
    // loses (100 < 0 is false).
    if (delay && (!best || *delay < *best)) {
      choice = all[i];
      best = delay;
    }
  }
  // -1 marks a missing delay in the log, because 0 ms is a delay a test can really give.
  const std::int64_t delay_ms = best ? std::chrono::duration_cast<std::chrono::milliseconds>(*best).count()
                                     : std::int64_t{-1};
  kLog.trace(fmt::format("`{}` fastest", handler_name()),
             {{"fastest", std::string(choice->handler_name())}, {"delay", delay_ms}});
  co_return choice;
}

boost::asio::awaitable<stream::ConnectorSupport> UrlTestGroup::support_connector() const {
  auto member = co_await reported_member();
  if (!member) co_return stream::ConnectorSupport::None;
  co_return co_await member->support_connector();
}

}  // namespace vexo::engine::proxy::group
