#pragma once
// DIRECT: carries a connection to its destination without a proxy. TCP
// goes through the socket helpers' new_tcp_stream; UDP through a socket of
// its own (DirectDatagram) that resolves named destinations itself and maps
// replies back to the names the client used. Sockets are pinned to the
// session's outbound interface.
//
// Its handler_name is always "DIRECT"; a configuration entry of type
// "direct" makes one that keeps the entry's name in `name`.

#include <string>
#include <string_view>

#include "engine/stream/connector.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy::direct {

using stream::ConnectorPtr;
using stream::ConnectorSupport;
using stream::OutboundType;
using stream::ProxyDatagramPtr;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;
using session::IoResult;
using session::Session;

inline constexpr std::string_view kDirectName = "DIRECT";

class Direct : public stream::OutboundHandler, public stream::PlainProxy {
 public:
  explicit Direct(std::string name = std::string(kDirectName)) : name_(std::move(name)) {}

  // The configured name (handler_name stays "DIRECT").
  const std::string& name() const { return name_; }
  // Direct { name: "NAME" }
  std::string debug_text() const override;
  std::string_view handler_name() const override { return kDirectName; }
  OutboundType outbound_type() const override { return OutboundType::Direct; }
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<ConnectorSupport> support_connector() const override;

  // Resolves the destination (an IP destination is itself; a null resolver
  // means the system's), dials it and answers the stream with the chain
  // ["DIRECT"]. "no dns result" when the name has no address.
  boost::asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const Session& session,
                                                                  const ResolverPtr& resolver) const override;
  // A DirectDatagram on a socket whose family follows the destination
  // (resolved IP, IP destination, or the resolver's answer for the name).
  boost::asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const Session& session,
                                                                      const ResolverPtr& resolver) const override;
  // Through the connector to the session's destination, with a new chain
  // ["DIRECT"] (the connector's own chain stays with the inner stream).
  boost::asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream_with_connector(
      const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const override;
  boost::asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram_with_connector(
      const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const override;

  const stream::PlainProxy* as_plain_proxy() const override { return this; }
  // An empty object.
  boost::asio::awaitable<nlohmann::ordered_json> proxy_json() const override;

 private:
  std::string name_;
};

}  // namespace vexo::engine::proxy::direct
