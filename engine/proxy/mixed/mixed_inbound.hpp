#pragma once
// The mixed inbound: HTTP proxy and SOCKS5 on one port (the port the
// product sets as the system proxy). Each connection goes by its first
// byte: 0x05 to the SOCKS5 handler, anything else (SOCKS4 included) to the
// HTTP proxy handler, on the untouched stream.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/inbound/inbound_handler.hpp"
#include "engine/proxy/inbound/local_listener.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::mixed {

using inbound::AuthenticatorPtr;
using inbound::InboundDispatcherPtr;
using stream::TcpStreamPtr;
using session::IoResult;
using session::SocketAddr;

// The protocol handlers a mixed connection is handed to, each with the
// stream exactly as accepted (nothing read from it yet).
class MixedHandoff {
 public:
  virtual ~MixedHandoff() = default;
  // First byte 0x05. `session` is prepared: network Tcp, inbound kind Http,
  // source = the client, so_mark = the listener's mark. The result is
  // dropped unlogged.
  virtual boost::asio::awaitable<IoResult<void>> socks5(TcpStreamPtr stream, session::Session session,
                                                       InboundDispatcherPtr dispatcher,
                                                       AuthenticatorPtr authenticator) const = 0;
  // Any other first byte.
  virtual boost::asio::awaitable<void> http(TcpStreamPtr stream, SocketAddr src, InboundDispatcherPtr dispatcher,
                                            AuthenticatorPtr authenticator,
                                            std::optional<std::uint32_t> fw_mark) const = 0;
};

using MixedHandoffPtr = std::shared_ptr<const MixedHandoff>;

// What a listener and its connections share.
struct MixedContext {
  SocketAddr addr;  // the listener's address, for log texts
  std::optional<std::uint32_t> fw_mark;
  InboundDispatcherPtr dispatcher;
  AuthenticatorPtr authenticator;
  MixedHandoffPtr handoff;
};

// Serves one admitted connection from `src`: peeks at the first byte and
// hands the stream on. A peer that closes before sending a byte, or a
// failed peek, is logged at warning level and ends the connection.
boost::asio::awaitable<void> mixed_connection(TcpStreamPtr stream, SocketAddr src, MixedContext context);

class MixedInbound final : public inbound::InboundHandler {
 public:
  MixedInbound(std::optional<std::uint32_t> fw_mark, SocketAddr addr, InboundDispatcherPtr dispatcher,
               AuthenticatorPtr authenticator, bool allow_lan, MixedHandoffPtr handoff);
  // Logs "MixedPort inbound listener on ADDR stopped" at warning level.
  ~MixedInbound() override;

  bool handles_tcp() const override { return true; }
  bool handles_udp() const override { return false; }
  boost::asio::awaitable<IoResult<void>> listen_tcp() const override;
  // Fails at once with "UDP is not supported".
  boost::asio::awaitable<IoResult<void>> listen_udp() const override;

  const SocketAddr& addr() const { return context_.addr; }

 private:
  MixedContext context_;
  bool allow_lan_;
};

}  // namespace vexo::engine::proxy::mixed
