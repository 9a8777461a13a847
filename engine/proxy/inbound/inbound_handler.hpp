#pragma once
// InboundHandler: one configured local listener (mixed, HTTP, SOCKS5,
// tunnel, Shadowsocks, AnyTLS). The inbound manager creates it, runs its
// listen operations as tasks and drops it to stop it; the handler logs its
// stop line when it is destroyed.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "engine/session/io_error.hpp"

namespace vexo::engine::proxy::inbound {

class InboundHandler {
 public:
  virtual ~InboundHandler() = default;
  // Which of the two loops the inbound manager runs.
  virtual bool handles_tcp() const = 0;
  virtual bool handles_udp() const = 0;
  // The TCP accept loop: completes only with an error (bind failure) or when
  // its task is cancelled. The returned task keeps what it needs, so the
  // handler may go before it.
  virtual boost::asio::awaitable<session::IoResult<void>> listen_tcp() const = 0;
  // The UDP side, for kinds that have one: like the TCP loop, it runs until
  // an error or its cancellation, since its end counts as the socket's end.
  // The others fail at once.
  virtual boost::asio::awaitable<session::IoResult<void>> listen_udp() const = 0;
};

using InboundHandlerPtr = std::shared_ptr<InboundHandler>;

}  // namespace vexo::engine::proxy::inbound
