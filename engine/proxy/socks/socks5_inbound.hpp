#pragma once
// The SOCKS5 inbound: serves each connection of a SOCKS5 listener (and each
// connection of the mixed listener that starts with 0x05). After the
// handshake a CONNECT hands the stream to the dispatcher; a UDP ASSOCIATE
// opens a relay port on the control connection's local address whose
// datagrams go to the dispatcher as one UDP flow, for as long as the
// control connection stays open and silent; the control connection is
// closed when the association ends first. A client that does not finish
// the handshake within inbound::ClientDeadlines::handshake is closed.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/inbound/local_tcp_inbound.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::socks {

using inbound::AuthenticatorPtr;
using inbound::InboundDispatcherPtr;
using stream::TcpStreamPtr;
using session::IoResult;
using session::SocketAddr;

// Serves one accepted connection. `session` comes prepared by the listener
// (network Tcp, inbound kind, source, fw-mark). The caller drops the
// result without logging it; a missed handshake deadline is logged at debug
// level.
boost::asio::awaitable<IoResult<void>> socks5_inbound_stream(TcpStreamPtr stream, session::Session session,
                                                             inbound::LocalConnectionContext context);

class Socks5Inbound final : public inbound::LocalTcpInbound {
 public:
  // Its UDP side fails at once with "UDP is not supported" (UDP runs
  // through UDP ASSOCIATE); its stop line is "SOCKS5 inbound listener on
  // ADDR stopped".
  Socks5Inbound(std::optional<std::uint32_t> fw_mark, SocketAddr addr, InboundDispatcherPtr dispatcher,
                AuthenticatorPtr authenticator, bool allow_lan);
};

}  // namespace vexo::engine::proxy::socks
