#pragma once
// The accept loop that the mixed, HTTP and SOCKS5 inbounds share: it binds
// with the socket helpers' create_tcp_listener, admits each connection
// with apply_tcp_options (the same-host check for listeners without
// allow-LAN, keep-alive) and starts one task per admitted connection.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "engine/stream/tcp_stream.hpp"

namespace vexo::engine::schema {
struct CommonInboundOpts;
}

namespace vexo::engine::proxy::inbound {

using session::IoResult;
using session::SocketAddr;
using stream::TcpStream;
using stream::TcpStreamPtr;

// The socket address a listener entry asks for.
SocketAddr listen_addr_of(const schema::CommonInboundOpts& opts);

// The task body for one admitted connection, with the client's canonical
// address.
using ServeConnection = std::function<boost::asio::awaitable<void>(TcpStreamPtr stream, SocketAddr peer)>;

// The pause after a failed accept. A process out of descriptors (EMFILE,
// ENFILE) fails every accept until one is freed, and the pending connection
// keeps the listener readable, so retrying at once would spin.
struct AcceptBackoff {
  // After the first failure of a burst; doubled after each further one.
  std::chrono::milliseconds first = std::chrono::milliseconds(5);
  std::chrono::milliseconds max = std::chrono::seconds(1);
  // While a burst lasts, a summary line at most this often.
  std::chrono::milliseconds summary_every = std::chrono::seconds(60);
};

struct LocalListenerOptions {
  SocketAddr addr;
  bool allow_lan = false;
  // Put before the error text of a failed accept in the warning.
  std::string accept_failure_prefix;
  AcceptBackoff backoff;
};

// Binds and accepts forever. A bind failure completes the task with that
// error. A failed accept is retried after a pause (AcceptBackoff; the next
// accepted connection ends the burst and the pause starts again from
// `first`). The first failure of a burst is logged with its error; the
// further ones are only counted, N since the first, in "PREFIX N more
// accept failures, still failing: ERROR" while the burst lasts and in
// "PREFIX N more accept failures before accepting again" when it ends. A connection that apply_tcp_options
// refuses is dropped. Without allow-LAN the client is
// compared with the accepted socket's own local address, so a listener on
// 0.0.0.0 or [::] still serves only this host. Each admitted connection
// runs `serve` as a task of its own, on a strand of its own (new_strand),
// that outlives the loop. Cancelling the
// task (terminal cancellation) closes the listener.
boost::asio::awaitable<IoResult<void>> run_local_listener(LocalListenerOptions options, ServeConnection serve);

}  // namespace vexo::engine::proxy::inbound
