/*
 * Connects through all members of the group by nesting connectors: each earlier member wraps the
 * path built so far, and the last member connects over the result. Streams and datagrams follow
 * the same steps: fetch the members, refuse an empty list, hand a single member the plain connect,
 * otherwise build the chain and add the group's name to the connection. No state is kept between
 * connections, so a changed member list takes effect at the next one.
 */
#include "engine/proxy/group/relay_group.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"

namespace vexo::engine::proxy::group {
namespace {

constexpr log::Logger kLog("vexo_wg_core::group");

session::IoError no_proxy() { return session::IoError::other("no proxy available"); }

// The connector through which the last member reaches its server: the
// direct connector (nullptr) under one proxy connector per earlier member.
stream::ConnectorPtr hop_chain(const std::vector<OutboundHandlerPtr>& members, std::string_view group,
                               std::string_view kind) {
  // Needs at least one member, as back() is read below; both callers check first. For a, b, c the
  // loop makes a over nullptr, then b over that, and leaves c to the caller. The order matters,
  // since the connector made last is the one the last member dials through.
  stream::ConnectorPtr connector;
  for (std::size_t i = 0; i + 1 < members.size(); ++i) {
    kLog.debug("{} relay `{}` via proxy `{}`", kind, group, members[i]->handler_name());
    connector = std::make_shared<utils::ProxyConnector>(members[i], std::move(connector));
  }
  kLog.debug("relay `{}` via proxy `{}`", group, members.back()->handler_name());
  return connector;
}

}  // namespace

RelayGroup::RelayGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers)
    : ProviderGroup(std::move(options), std::move(providers), "Relay") {}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> RelayGroup::connect_stream(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto all = co_await members(true);
  if (all.empty()) co_return std::unexpected(no_proxy());
  // A lone member needs no connector, so it may be one that does not support them. The group's
  // name is not added to the chain on this path.
  if (all.size() == 1) {
    kLog.debug("tcp relay `{}` via proxy `{}`", handler_name(), all.front()->handler_name());
    co_return co_await all.front()->connect_stream(session, resolver);
  }
  auto connector = hop_chain(all, handler_name(), "tcp");
  auto stream = co_await all.back()->connect_stream_with_connector(session, resolver, connector);
  // Done only on success, since a failed connect has no stream to mark. The last member's name is
  // already there, giving c, r for group r.
  if (stream) (*stream)->append_to_chain(std::string(handler_name()));
  co_return stream;
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> RelayGroup::connect_datagram(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto all = co_await members(true);
  if (all.empty()) co_return std::unexpected(no_proxy());
  if (all.size() == 1) {
    kLog.debug("udp relay `{}` via proxy `{}`", handler_name(), all.front()->handler_name());
    co_return co_await all.front()->connect_datagram(session, resolver);
  }
  auto connector = hop_chain(all, handler_name(), "udp");
  auto datagram = co_await all.back()->connect_datagram_with_connector(session, resolver, connector);
  if (datagram) (*datagram)->append_to_chain(std::string(handler_name()));
  co_return datagram;
}

boost::asio::awaitable<bool> RelayGroup::support_udp() const {
  auto all = co_await members(false);
  for (const auto& member : all) {
    // Asked before the UDP question, so a member that carries datagrams over a connector settles
    // it even when it has no UDP itself. TcpOnly with UDP passes on to the next member, and an
    // empty list ends in true.
    if (co_await member->support_connector() == stream::ConnectorSupport::All) co_return true;
    if (!co_await member->support_udp()) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<stream::ConnectorSupport> RelayGroup::support_connector() const {
  // Keeps a relay from serving as a later hop of another relay.
  co_return stream::ConnectorSupport::None;
}

boost::asio::awaitable<OutboundHandlerPtr> RelayGroup::current_member() const { co_return nullptr; }

}  // namespace vexo::engine::proxy::group
