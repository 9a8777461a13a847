/*
 * Answers each request for a stream or a datagram with the same error, touching neither the
 * session nor the resolver. The capability calls return constants, and the configured name shows
 * up in the debug text alone.
 */
#include "engine/proxy/reject/reject.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding/debug_text.hpp"

namespace vexo::engine::proxy::reject {

namespace asio = boost::asio;
using session::IoError;
using session::IoResult;

// Doubled braces are fmt's escape for literal ones: the name ads gives Reject { name: "ads" }.
std::string Reject::debug_text() const { return fmt::format("Reject {{ name: {} }}", encoding::debug_quoted(name_)); }

asio::awaitable<bool> Reject::support_udp() const { co_return false; }

asio::awaitable<stream::ConnectorSupport> Reject::support_connector() const {
  co_return stream::ConnectorSupport::TcpOnly;
}

asio::awaitable<IoResult<stream::ProxyStreamPtr>> Reject::connect_stream(const session::Session&,
                                                                         const stream::ResolverPtr&) const {
  // Completes without suspending, so a caller gets the error as soon as it awaits.
  co_return std::unexpected(IoError::other("REJECT"));
}

asio::awaitable<IoResult<stream::ProxyDatagramPtr>> Reject::connect_datagram(const session::Session&,
                                                                             const stream::ResolverPtr&) const {
  co_return std::unexpected(IoError::other("REJECT"));
}

asio::awaitable<nlohmann::ordered_json> Reject::proxy_json() const { co_return nlohmann::ordered_json::object(); }

}  // namespace vexo::engine::proxy::reject
