#pragma once
// The select group: carries each connection through the member chosen
// through the control API. The choice is kept as the member's NAME and
// looked up at each use, so a provider reload that reorders or replaces
// members never turns it silently into another server; a name that is
// gone takes the first member (with a warning) until it comes back.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/group/group_common.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine::proxy::group {

class SelectGroup final : public ProviderGroup {
 public:
  // `remembered` is the member to start on (kept by the cache store, or
  // the one GLOBAL starts on); it is kept only when a member has that name
  // now, else the group starts on the first member.
  static boost::asio::awaitable<std::shared_ptr<SelectGroup>> create(GroupOptions options,
                                                                     std::vector<ProxyProviderPtr> providers,
                                                                     std::optional<std::string> remembered);
  SelectGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers, std::optional<std::string> selected);

  stream::OutboundType outbound_type() const override { return stream::OutboundType::Selector; }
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

  boost::asio::awaitable<OutboundHandlerPtr> current_member() const override { return selected_member(false); }

  // Makes the first member of that name the choice; "proxy NAME not found"
  // (an operation error) when none has it, and the choice stays.
  boost::asio::awaitable<std::expected<void, EngineError>> select(const std::string& member) const;

 private:
  // The member of the chosen name; the first member when none is chosen or
  // the chosen one is gone; nullptr without members.
  boost::asio::awaitable<OutboundHandlerPtr> selected_member(bool touch) const;

  mutable std::mutex mutex_;
  mutable std::optional<std::string> selected_;
};

}  // namespace vexo::engine::proxy::group
