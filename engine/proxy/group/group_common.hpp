#pragma once
// What every group kind shares: its options, its member list read from
// its providers, the description the control API lists it by, and its
// debug text.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/proxy_provider.hpp"

namespace vexo::engine::proxy::group {

using stream::OutboundHandlerPtr;
using stream::ProxyProviderPtr;

// The options the engine assembly hands to every group kind.
struct GroupOptions {
  std::string name;
  bool udp = true;
  std::optional<std::string> icon;
  std::optional<std::string> test_url;
  bool operator==(const GroupOptions&) const = default;
};

// The members of `providers` in order, each provider touched just before
// its members are read when `touch` is set; the first member of each name
// wins.
boost::asio::awaitable<std::vector<OutboundHandlerPtr>> group_members_of(const std::vector<ProxyProviderPtr>& providers,
                                                                         bool touch);

// {"now" (left out without a current member), "icon", "hidden": false,
// "testUrl", "all"}, read through the group's own view.
boost::asio::awaitable<nlohmann::ordered_json> describe_group(const stream::ProxyGroup& group);

// `Kind { name: "NAME" }`
std::string group_debug_text(std::string_view kind, std::string_view name);

// What the kinds that take their members from an ordered provider list
// share: the name, the group view over those members (read afresh at each
// use, never kept) and the debug text under the kind's debug name. Each
// kind adds how it chooses.
class ProviderGroup : public stream::OutboundHandler, public stream::ProxyGroup {
 public:
  ProviderGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers, std::string_view debug_name);

  std::string_view handler_name() const override { return options_.name; }
  std::string debug_text() const override;
  const stream::ProxyGroup* as_group() const override { return this; }

  boost::asio::awaitable<std::vector<OutboundHandlerPtr>> group_members() const override;
  std::optional<std::string> group_test_url() const override { return options_.test_url; }
  std::optional<std::string> group_icon() const override { return options_.icon; }
  boost::asio::awaitable<nlohmann::ordered_json> group_as_map() const override;

 protected:
  // The members, each provider touched first when `touch` is set.
  boost::asio::awaitable<std::vector<OutboundHandlerPtr>> members(bool touch) const;
  // "no proxy found for NAME": a connect while every provider is empty
  // (a fetched provider before its first load, say).
  session::IoError no_member_error() const;
  const GroupOptions& options() const { return options_; }

  // A connect through the chosen `member` (nullptr: no_member_error). The
  // plain forms add the group's name to the chain of what the member
  // returns; the connector forms hand the member's result on as it is.
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> stream_via(
      OutboundHandlerPtr member, const session::Session& session, const stream::ResolverPtr& resolver) const;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> datagram_via(
      OutboundHandlerPtr member, const session::Session& session, const stream::ResolverPtr& resolver) const;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> stream_via_connector(
      OutboundHandlerPtr member, const session::Session& session, const stream::ResolverPtr& resolver,
      const stream::ConnectorPtr& connector) const;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> datagram_via_connector(
      OutboundHandlerPtr member, const session::Session& session, const stream::ResolverPtr& resolver,
      const stream::ConnectorPtr& connector) const;

 private:
  GroupOptions options_;
  std::vector<ProxyProviderPtr> providers_;
  std::string_view debug_name_;
};

// Why a member group picks a member: to report its current member or
// what it supports (no connection yet), or for a connection made directly
// or over a connector.
enum class PickFor : std::uint8_t { Report, Connect, ConnectViaConnector };

// The kinds that carry each connection through one member they pick: the
// connects, the support questions and the current member all go through
// pick(); each kind says only how it picks. How the group's own "udp"
// combines with the member's, and whether datagrams go over a connector,
// differ by kind and are fixed at construction.
class MemberGroup : public ProviderGroup {
 public:
  // kOr: UDP when the group's "udp" says so or the member carries it;
  // kAnd: only when both do.
  enum class UdpRule : std::uint8_t { kOr, kAnd };

  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  // TcpOnly unless a kind overrides it.
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream_with_connector(
      const session::Session& session, const stream::ResolverPtr& resolver,
      const stream::ConnectorPtr& connector) const override;
  // The handler's refusal unless the kind carries datagrams over a connector.
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, const stream::ResolverPtr& resolver,
      const stream::ConnectorPtr& connector) const override;

  boost::asio::awaitable<OutboundHandlerPtr> current_member() const override;

 protected:
  MemberGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers, std::string_view debug_name,
              UdpRule udp_rule, bool datagrams_via_connector);

  // The member for `why`; `session` is the connection's (nullptr for
  // Report). A null member means none (no_member_error on a connect); an
  // error is handed on as it is.
  virtual boost::asio::awaitable<session::IoResult<OutboundHandlerPtr>> pick(PickFor why,
                                                                             const session::Session* session) const = 0;

  // The picked member for a report, nullptr on none or an error.
  boost::asio::awaitable<OutboundHandlerPtr> reported_member() const;

 private:
  UdpRule udp_rule_;
  bool datagrams_via_connector_;
};

}  // namespace vexo::engine::proxy::group
