#include "engine/proxy/group/url_test_group.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/log/log.hpp"

namespace vexo::engine::proxy::group {
namespace {

constexpr log::Logger kLog("vexo_wg_core::group");

}  // namespace

UrlTestGroup::UrlTestGroup(GroupOptions options, std::uint16_t tolerance, std::vector<ProxyProviderPtr> providers,
                           proxy_manager::ProxyManager manager)
    : ProviderGroup(std::move(options), std::move(providers), "UrlTest"),
      tolerance_(tolerance),
      manager_(std::move(manager)) {}

boost::asio::awaitable<OutboundHandlerPtr> UrlTestGroup::pick_fastest(bool touch) const {
  auto all = co_await members(touch);
  if (all.empty()) co_return nullptr;
  OutboundHandlerPtr choice = all.front();
  // No delay of the first member: any recorded delay of a later one wins.
  std::optional<std::chrono::nanoseconds> best = manager_.last_delay(choice->handler_name());
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto name = all[i]->handler_name();
    if (!manager_.proxy_state(name)) continue;
    const auto delay = manager_.last_delay(name);
    if (delay && (!best || *delay < *best)) {
      choice = all[i];
      best = delay;
    }
  }
  const std::int64_t delay_ms =
      best ? std::chrono::duration_cast<std::chrono::milliseconds>(*best).count() : std::int64_t{-1};
  kLog.trace(fmt::format("`{}` fastest", handler_name()),
             {{"fastest", std::string(choice->handler_name())}, {"delay", delay_ms}});
  co_return choice;
}

boost::asio::awaitable<bool> UrlTestGroup::support_udp() const {
  if (options().udp) co_return true;
  auto member = co_await pick_fastest(false);
  if (!member) co_return false;
  co_return co_await member->support_udp();
}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> UrlTestGroup::connect_stream(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  // Plain connects leave the providers untouched, so a lazy health check
  // keeps testing the members the choice depends on.
  auto member = co_await pick_fastest(false);
  co_return co_await stream_via(std::move(member), session, resolver);
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> UrlTestGroup::connect_datagram(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto member = co_await pick_fastest(false);
  co_return co_await datagram_via(std::move(member), session, resolver);
}

boost::asio::awaitable<stream::ConnectorSupport> UrlTestGroup::support_connector() const {
  auto member = co_await pick_fastest(false);
  if (!member) co_return stream::ConnectorSupport::None;
  co_return co_await member->support_connector();
}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> UrlTestGroup::connect_stream_with_connector(
    const session::Session& session, const stream::ResolverPtr& resolver,
    const stream::ConnectorPtr& connector) const {
  auto member = co_await pick_fastest(true);
  co_return co_await stream_via_connector(std::move(member), session, resolver, connector);
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> UrlTestGroup::connect_datagram_with_connector(
    const session::Session& session, const stream::ResolverPtr& resolver,
    const stream::ConnectorPtr& connector) const {
  auto member = co_await pick_fastest(true);
  co_return co_await datagram_via_connector(std::move(member), session, resolver, connector);
}

}  // namespace vexo::engine::proxy::group
