#include "engine/proxy/reject/reject.hpp"

#include "engine/app/outbound/builtin.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding/debug_text.hpp"
#include "engine/config/outbound_loader.hpp"

namespace vexo::engine::proxy::reject {

namespace asio = boost::asio;
using session::IoError;
using session::IoResult;

std::string Reject::debug_text() const {
  return fmt::format("Reject {{ name: {} }}", encoding::debug_quoted(name_));
}

asio::awaitable<bool> Reject::support_udp() const { co_return false; }

asio::awaitable<outbound::ConnectorSupport> Reject::support_connector() const {
  co_return outbound::ConnectorSupport::TcpOnly;
}

asio::awaitable<IoResult<outbound::ProxyStreamPtr>> Reject::connect_stream(const session::Session&,
                                                                           const outbound::ResolverPtr&) const {
  co_return std::unexpected(IoError::other("REJECT"));
}

asio::awaitable<IoResult<outbound::ProxyDatagramPtr>> Reject::connect_datagram(const session::Session&,
                                                                               const outbound::ResolverPtr&) const {
  co_return std::unexpected(IoError::other("REJECT"));
}

asio::awaitable<nlohmann::ordered_json> Reject::proxy_json() const { co_return nlohmann::ordered_json::object(); }

void register_reject_converter() {
  config::register_outbound_converter(
      "reject", [](const config::OutboundProxyProtocol& record) -> std::expected<config::HandlerPtr, engine::EngineError> {
        return std::make_shared<Reject>(config::outbound_name(record));
      });
}

}  // namespace vexo::engine::proxy::reject

namespace vexo::engine::outbound {

const OutboundHandlerPtr& process_reject() {
  // Leaked on purpose: shared handles to it may outlive static destruction.
  static const auto* reject = new OutboundHandlerPtr(std::make_shared<proxy::reject::Reject>());
  return *reject;
}

}  // namespace vexo::engine::outbound
