#include "engine/proxy/group/group_common.hpp"

#include <fmt/format.h>

#include <expected>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encoding/debug_text.hpp"
#include "engine/proxy/utils/provider_helper.hpp"

namespace vexo::engine::proxy::group {

boost::asio::awaitable<std::vector<OutboundHandlerPtr>> group_members_of(const std::vector<ProxyProviderPtr>& providers,
                                                                         bool touch) {
  co_return co_await utils::get_proxies_from_providers(providers, touch);
}

boost::asio::awaitable<nlohmann::ordered_json> describe_group(const stream::ProxyGroup& group) {
  auto members = co_await group.group_members();
  auto now = co_await group.current_member();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (now) out["now"] = std::string(now->handler_name());
  out["icon"] = group.group_icon().value_or("");
  out["hidden"] = false;
  out["testUrl"] = group.group_test_url().value_or("");
  auto all = nlohmann::ordered_json::array();
  for (const auto& member : members) all.push_back(std::string(member->handler_name()));
  out["all"] = std::move(all);
  co_return out;
}

std::string group_debug_text(std::string_view kind, std::string_view name) {
  return fmt::format("{} {{ name: {} }}", kind, encoding::debug_quoted(name));
}

ProviderGroup::ProviderGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers, std::string_view debug_name)
    : options_(std::move(options)), providers_(std::move(providers)), debug_name_(debug_name) {}

std::string ProviderGroup::debug_text() const { return group_debug_text(debug_name_, options_.name); }

boost::asio::awaitable<std::vector<OutboundHandlerPtr>> ProviderGroup::group_members() const {
  co_return co_await members(false);
}

boost::asio::awaitable<nlohmann::ordered_json> ProviderGroup::group_as_map() const {
  co_return co_await describe_group(*this);
}

boost::asio::awaitable<std::vector<OutboundHandlerPtr>> ProviderGroup::members(bool touch) const {
  co_return co_await group_members_of(providers_, touch);
}

session::IoError ProviderGroup::no_member_error() const {
  return session::IoError::other(fmt::format("no proxy found for {}", options_.name));
}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> ProviderGroup::stream_via(
    OutboundHandlerPtr member, const session::Session& session, const stream::ResolverPtr& resolver) const {
  if (!member) co_return std::unexpected(no_member_error());
  auto stream = co_await member->connect_stream(session, resolver);
  if (stream) (*stream)->append_to_chain(options_.name);
  co_return stream;
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> ProviderGroup::datagram_via(
    OutboundHandlerPtr member, const session::Session& session, const stream::ResolverPtr& resolver) const {
  if (!member) co_return std::unexpected(no_member_error());
  auto datagram = co_await member->connect_datagram(session, resolver);
  if (datagram) (*datagram)->append_to_chain(options_.name);
  co_return datagram;
}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> ProviderGroup::stream_via_connector(
    OutboundHandlerPtr member, const session::Session& session, const stream::ResolverPtr& resolver,
    const stream::ConnectorPtr& connector) const {
  if (!member) co_return std::unexpected(no_member_error());
  co_return co_await member->connect_stream_with_connector(session, resolver, connector);
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> ProviderGroup::datagram_via_connector(
    OutboundHandlerPtr member, const session::Session& session, const stream::ResolverPtr& resolver,
    const stream::ConnectorPtr& connector) const {
  if (!member) co_return std::unexpected(no_member_error());
  co_return co_await member->connect_datagram_with_connector(session, resolver, connector);
}

MemberGroup::MemberGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers, std::string_view debug_name,
                         UdpRule udp_rule, bool datagrams_via_connector)
    : ProviderGroup(std::move(options), std::move(providers), debug_name),
      udp_rule_(udp_rule),
      datagrams_via_connector_(datagrams_via_connector) {}

boost::asio::awaitable<OutboundHandlerPtr> MemberGroup::reported_member() const {
  auto member = co_await pick(PickFor::Report, nullptr);
  co_return member ? *member : nullptr;
}

boost::asio::awaitable<OutboundHandlerPtr> MemberGroup::current_member() const { co_return co_await reported_member(); }

boost::asio::awaitable<bool> MemberGroup::support_udp() const {
  const bool udp = options().udp;
  if (udp_rule_ == UdpRule::kOr ? udp : !udp) co_return udp;
  auto member = co_await reported_member();
  if (!member) co_return false;
  co_return co_await member->support_udp();
}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> MemberGroup::connect_stream(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto member = co_await pick(PickFor::Connect, &session);
  if (!member) co_return std::unexpected(std::move(member.error()));
  co_return co_await stream_via(std::move(*member), session, resolver);
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> MemberGroup::connect_datagram(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto member = co_await pick(PickFor::Connect, &session);
  if (!member) co_return std::unexpected(std::move(member.error()));
  co_return co_await datagram_via(std::move(*member), session, resolver);
}

boost::asio::awaitable<stream::ConnectorSupport> MemberGroup::support_connector() const {
  co_return stream::ConnectorSupport::TcpOnly;
}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> MemberGroup::connect_stream_with_connector(
    const session::Session& session, const stream::ResolverPtr& resolver, const stream::ConnectorPtr& connector) const {
  auto member = co_await pick(PickFor::ConnectViaConnector, &session);
  if (!member) co_return std::unexpected(std::move(member.error()));
  co_return co_await stream_via_connector(std::move(*member), session, resolver, connector);
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> MemberGroup::connect_datagram_with_connector(
    const session::Session& session, const stream::ResolverPtr& resolver, const stream::ConnectorPtr& connector) const {
  if (!datagrams_via_connector_) {
    co_return co_await stream::OutboundHandler::connect_datagram_with_connector(session, resolver, connector);
  }
  auto member = co_await pick(PickFor::ConnectViaConnector, &session);
  if (!member) co_return std::unexpected(std::move(member.error()));
  co_return co_await datagram_via_connector(std::move(*member), session, resolver, connector);
}

}  // namespace vexo::engine::proxy::group
