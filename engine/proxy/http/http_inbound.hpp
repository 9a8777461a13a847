#pragma once
// The HTTP proxy inbound: HTTP/1.1 from local clients. CONNECT to a
// "host:port" is answered with 200 and the raw connection goes to the
// dispatcher; any other request with an absolute http URI is forwarded in
// origin form over a connection opened through the dispatcher (Host from
// the URI, hop-by-hop headers dropped both ways), and the origin's answer
// is passed back. Other targets and broken body framing get 400. Optional Basic proxy
// authentication guards both; the client connection is kept alive between
// requests. A client that is slow to send a request head, or leaves a kept
// alive connection idle, is closed (inbound::ClientDeadlines).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/inbound/local_tcp_inbound.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/proxy/http/http_message.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::http {

using inbound::AuthenticatorPtr;
using inbound::InboundDispatcherPtr;
using stream::TcpStreamPtr;
using session::IoResult;
using session::SocketAddr;

// The realm of the 407 answer; clients show it in their password prompt.
inline constexpr std::string_view kProxyAuthRealm = "Vexo Zavira";
// What the in-memory pipe of a forwarded request holds in each direction.
inline constexpr std::size_t kForwardPipeBytes = 1024 * 1024;

// A response the inbound makes itself (refusals, errors).
struct LocalResponse {
  int status = 200;
  std::string reason;
  std::vector<HttpHeader> headers;
  std::string body;
};
// The response on the wire, with Content-Length and, when `close`,
// "Connection: close".
std::string serialize_response(const LocalResponse& response, bool close);

// The destination of a request target: an absolute URI ("http://h:8080/x"),
// or an authority ("h:443", "1.2.3.4", "[::1]:80"). Without a port: 80 for
// "http" or no scheme, 443 for "https". Any other scheme, a missing host,
// a space in the host or a bad port (0 included) fails (kind InvalidInput);
// an empty host after a scheme or one with a control byte fails as
// session::check_destination_name does (kind InvalidData).
IoResult<session::SocksAddr> uri_to_socks_addr(std::string_view uri);

// None when the headers carry Basic credentials that `authenticator`
// accepts; else the 407 refusal (Proxy-Authenticate with kProxyAuthRealm).
// The scheme's case does not matter. Credentials that do not decode or are
// refused go to `failures` as coming from `client`, naming the user but
// never the password; a request without the header is only answered.
std::optional<LocalResponse> check_proxy_authorization(std::span<const HttpHeader> headers,
                                                       const inbound::Authenticator& authenticator,
                                                       const session::IpAddr& client,
                                                       inbound::AuthFailureLog& failures);

// Opens the forwarding connections of one client: each is the near end of
// an in-memory pipe (kForwardPipeBytes each way) whose far end goes to
// dispatch_stream as a session of kind Http from `src`.
class LocalDispatchConnector {
 public:
  LocalDispatchConnector(SocketAddr src, std::optional<std::uint32_t> fw_mark, InboundDispatcherPtr dispatcher)
      : src_(src), fw_mark_(fw_mark), dispatcher_(std::move(dispatcher)) {}
  boost::asio::awaitable<IoResult<stream::ProxyStreamPtr>> connect(session::SocksAddr destination) const;

 private:
  SocketAddr src_;
  std::optional<std::uint32_t> fw_mark_;
  InboundDispatcherPtr dispatcher_;
};

// Serves one client connection until it ends or a CONNECT hands it over.
// Errors of the connection are logged at warning level as
// "Error while serving HTTP connection: ..."; a client that misses one of
// the context's deadlines is closed with a debug line only.
boost::asio::awaitable<void> handle(TcpStreamPtr stream, SocketAddr src, inbound::LocalConnectionContext context);

class HttpInbound final : public inbound::LocalTcpInbound {
 public:
  // Its UDP side fails at once with "unsupported UDP protocol for HTTP
  // inbound"; its stop line is "HTTP inbound listener on ADDR stopped".
  HttpInbound(std::optional<std::uint32_t> fw_mark, SocketAddr addr, InboundDispatcherPtr dispatcher,
              AuthenticatorPtr authenticator, bool allow_lan);
};

}  // namespace vexo::engine::proxy::http
