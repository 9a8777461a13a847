#pragma once
// What the HTTP, SOCKS5 and mixed inbounds have in common: the options of
// the listener entry (fw-mark, listen address, dispatcher, authenticator,
// allow-LAN), the TCP accept loop over run_local_listener, no UDP side of
// their own, and the line that tells the listener stopped. Each protocol
// adds only the task that serves one admitted connection.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/log/log.hpp"
#include "engine/proxy/inbound/auth_failure_log.hpp"
#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/inbound/client_deadlines.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/inbound/inbound_handler.hpp"
#include "engine/proxy/inbound/local_listener.hpp"

namespace vexo::engine::proxy::inbound {

// What every connection of a local TCP listener is served with.
struct LocalConnectionContext {
  SocketAddr listen_addr;  // the listener's own address, for log texts
  std::optional<std::uint32_t> fw_mark;
  InboundDispatcherPtr dispatcher;
  AuthenticatorPtr authenticator;
  ClientDeadlines deadlines;
  // One per listener: the mixed port's HTTP and SOCKS5 sides share it.
  AuthFailureLogPtr auth_failures = std::make_shared<AuthFailureLog>();
  // The connection's one deadline, once its first step set it (the mixed
  // port's wait for the first byte hands it on to SOCKS5 or HTTP).
  ClientDeadline deadline{};
};

// How a protocol names itself in the lines and refusals the listener makes.
struct LocalInboundTexts {
  log::Logger log;               // the protocol's target, for the stop line
  std::string_view kind;         // "HTTP" in "HTTP inbound listener on ADDR stopped"
  std::string_view udp_refusal;  // the error of listen_udp
  // "failed to accept socket on ADDR: ERROR" rather than
  // "failed to accept socket: ERROR".
  bool accept_failure_names_addr = true;
};

// Makes the task body for each admitted connection. What it makes holds
// copies of what it needs (the context among them), never the handler,
// which may go before the connections.
using ConnectionTaskMaker = std::function<ServeConnection(const LocalConnectionContext& context)>;

class LocalTcpInbound : public InboundHandler {
 public:
  // Logs "KIND inbound listener on ADDR stopped" at warning level.
  ~LocalTcpInbound() override;

  bool handles_tcp() const final { return true; }
  bool handles_udp() const final { return false; }
  boost::asio::awaitable<IoResult<void>> listen_tcp() const final;
  // Fails at once with the protocol's refusal.
  boost::asio::awaitable<IoResult<void>> listen_udp() const final;

  const SocketAddr& addr() const { return context_.listen_addr; }
  // Other lengths than the standard ones (tests); taken by the accept loops
  // started after the call.
  void set_client_deadlines(const ClientDeadlines& deadlines) { context_.deadlines = deadlines; }
  void set_accept_backoff(const AcceptBackoff& backoff) { backoff_ = backoff; }

 protected:
  LocalTcpInbound(const LocalInboundTexts& texts, ConnectionTaskMaker connection_task,
                  std::optional<std::uint32_t> fw_mark, SocketAddr addr, InboundDispatcherPtr dispatcher,
                  AuthenticatorPtr authenticator, bool allow_lan);

 private:
  LocalInboundTexts texts_;
  ConnectionTaskMaker connection_task_;
  LocalConnectionContext context_;
  bool allow_lan_;
  AcceptBackoff backoff_;
};

}  // namespace vexo::engine::proxy::inbound
