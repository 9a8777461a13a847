#pragma once
// The mixed inbound: HTTP proxy and SOCKS5 on one port (the port the
// product sets as the system proxy). Each connection goes by its first
// byte: 0x05 to the SOCKS5 handler, anything else (SOCKS4 included) to the
// HTTP proxy handler, on the untouched stream.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/proxy/inbound/local_tcp_inbound.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::mixed {

using inbound::AuthenticatorPtr;
using inbound::InboundDispatcherPtr;
using inbound::LocalConnectionContext;
using stream::TcpStreamPtr;
using session::IoResult;
using session::SocketAddr;

// The protocol handlers a mixed connection is handed to, each with the
// stream exactly as accepted (nothing read from it yet) and the listener's
// context.
class MixedHandoff {
 public:
  virtual ~MixedHandoff() = default;
  // First byte 0x05. `session` is prepared: network Tcp, inbound kind Http,
  // source = the client, so_mark = the listener's mark. The result is
  // dropped unlogged.
  virtual boost::asio::awaitable<IoResult<void>> socks5(TcpStreamPtr stream, session::Session session,
                                                        LocalConnectionContext context) const = 0;
  // Any other first byte.
  virtual boost::asio::awaitable<void> http(TcpStreamPtr stream, SocketAddr src,
                                            LocalConnectionContext context) const = 0;
};

using MixedHandoffPtr = std::shared_ptr<const MixedHandoff>;

// Serves one admitted connection from `src`: peeks at the first byte and
// hands the stream on. A peer that closes before sending a byte, or a
// failed peek, is logged at warning level and ends the connection; a peer
// that sends nothing within the handshake deadline is closed with a debug
// line.
boost::asio::awaitable<void> mixed_connection(TcpStreamPtr stream, SocketAddr src, LocalConnectionContext context,
                                              MixedHandoffPtr handoff);

class MixedInbound final : public inbound::LocalTcpInbound {
 public:
  // Its UDP side fails at once with "UDP is not supported"; its stop line
  // is "MixedPort inbound listener on ADDR stopped".
  MixedInbound(std::optional<std::uint32_t> fw_mark, SocketAddr addr, InboundDispatcherPtr dispatcher,
               AuthenticatorPtr authenticator, bool allow_lan, MixedHandoffPtr handoff);
};

}  // namespace vexo::engine::proxy::mixed
