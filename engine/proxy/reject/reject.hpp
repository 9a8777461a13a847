#pragma once
// REJECT: refuses every connection, without dialing and without logging.
// Its handler_name is always "REJECT"; a configuration entry of type
// "reject" makes one that keeps the entry's name in `name`.

#include <string>
#include <string_view>

#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy::reject {

inline constexpr std::string_view kRejectName = "REJECT";

class Reject : public stream::OutboundHandler, public stream::PlainProxy {
 public:
  explicit Reject(std::string name = std::string(kRejectName)) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Reject { name: "NAME" }
  std::string debug_text() const override;
  std::string_view handler_name() const override { return kRejectName; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Reject; }
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;
  // Both fail at once with "REJECT" (kind Other). The connector forms keep
  // the defaults ("tcp relay not supported for Reject", ...).
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;

  const stream::PlainProxy* as_plain_proxy() const override { return this; }
  // An empty object.
  boost::asio::awaitable<nlohmann::ordered_json> proxy_json() const override;

 private:
  std::string name_;
};

}  // namespace vexo::engine::proxy::reject
