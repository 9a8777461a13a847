#pragma once
// The two DNS-over-HTTPS sessions with the settings their public entry
// points fix: the client's bound on pending queries, and the scheme the
// server requires (a session served on a plain stream sees "http").

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

#include "engine/app/dns/doh/doh_client.hpp"
#include "engine/app/dns/doh/doh_server.hpp"

namespace vexo::engine::dns::doh {

// Queries waiting for their answer on one connection; one more is Busy.
inline constexpr std::size_t kMaxPendingQueries = 128;

boost::asio::awaitable<std::expected<DnsConnectionPtr, std::string>> connect_doh_session(stream::ProxyStreamPtr stream,
                                                                                         DohClientOptions options,
                                                                                         std::size_t max_pending);

boost::asio::awaitable<void> serve_doh_session(stream::ProxyStreamPtr stream, session::SocketAddr client,
                                               DohServerOptions options, DnsRequestHandler handler, std::string scheme);

}  // namespace vexo::engine::dns::doh
