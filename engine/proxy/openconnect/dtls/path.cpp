/*
 * Opens and runs the path that carries whole datagrams to the gateway, in one of two forms.
 * open_datagram_path asks the dialer for a UDP session when there is one; otherwise it finds the
 * gateway's addresses and connects a UDP socket itself. Both forms bound a waiting send by
 * kPathSendLimit and keep what that send uses in shared ownership, because it can outlast the
 * caller and the path. Only the direct form can be polled, so its receive is built from try_recv
 * and wait_readable.
 */
#include "engine/proxy/openconnect/dtls/path.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log/log.hpp"
#include "engine/proxy/openconnect/tls.hpp"
#include "engine/stream/async_rw_lock.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;

namespace {

constexpr log::Logger kPathLog("vexo_wg_core::openconnect::dtls::path");

IoError path_send_timed_out() {
  return IoError(IoErrorKind::TimedOut, "the datagram path did not take the datagram in time");
}

// The report of an earlier ICMP unreachable on a connected socket: the
// datagram it concerned is long gone, this one is not.
bool is_icmp_report(const IoError& error) {
  return error.kind() == IoErrorKind::ConnectionRefused || error.kind() == IoErrorKind::ConnectionReset;
}

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Path over a connected UDP socket. Errors that merely report an earlier datagram's fate are
// logged and passed over, so they do not end the session.
class DirectUdpPath final : public DatagramPath {
 public:
  DirectUdpPath(asio::ip::udp::socket socket, session::SocketAddr gateway)
      : socket_(std::make_shared<asio::ip::udp::socket>(std::move(socket))), gateway_(gateway) {
    // Sends and receives are tried at once and wait only when the socket
    // would block; the asynchronous operations still work in this mode.
    boost::system::error_code ignored;
    socket_->non_blocking(true, ignored);
  }
  ~DirectUdpPath() override {
    boost::system::error_code ignored;
    // Closed explicitly because a send task or a waiting reader may still hold a reference to the
    // socket; dropping ours alone would leave it open. Closing also cancels their pending
    // operations.
    socket_->close(ignored);
  }

  asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> datagram) override {
    // Nearly every datagram goes at once: from the caller's bytes, with no
    // copy, task or timer. Only a full socket buffer takes the way below.
    unsigned first_attempt = 1;
    // The counter carries over into the task below, so both share one budget of kPathSendTries. If
    // try 1 is refused and try 2 would block, the task starts at attempt 2 and has attempts 2 and
    // 3 left.
    for (;; ++first_attempt) {
      boost::system::error_code ec;
      socket_->send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
      if (!ec) co_return IoResult<void>{};
      if (would_block(ec)) break;
      auto error = IoError::from_error_code(ec);
      if (!is_icmp_report(error)) co_return std::unexpected(std::move(error));
      kPathLog.trace("corporate DTLS: send: {}, ignored", error.display());
      // Out of tries, the datagram counts as sent: a datagram may be lost on the way in any case,
      // and an error here would be reported as a failure of the path.
      if (first_attempt >= kPathSendTries) co_return IoResult<void>{};
    }
    auto socket = socket_;
    // The task can run on after the time limit, when the caller's span may be gone, so it gets its
    // own copy of the bytes and its own hold on the socket.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(datagram.begin(), datagram.end());
    std::function<asio::awaitable<IoResult<void>>()> task = [socket, bytes,
                                                             first_attempt]() -> asio::awaitable<IoResult<void>> {
      for (unsigned attempt = first_attempt;; ++attempt) {
        auto [ec, n] = co_await socket->async_send(asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (!ec) co_return IoResult<void>{};
        auto error = IoError::from_error_code(ec);
        if (!is_icmp_report(error)) co_return std::unexpected(std::move(error));
        kPathLog.trace("corporate DTLS: send: {}, ignored", error.display());
        if (attempt >= kPathSendTries) co_return IoResult<void>{};
      }
    };
    auto bounded = stream::with_timeout<IoResult<void>>(std::move(task), kPathSendLimit);
    auto sent = co_await std::move(bounded);
    // Two layers of result: an empty outer one means the limit passed, while the inner one is the
    // send's own outcome.
    if (!sent) co_return std::unexpected(path_send_timed_out());
    co_return std::move(*sent);
  }

  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    for (;;) {
      // Loops because readiness does not promise a datagram: the socket may have woken for an ICMP
      // report, which try_recv swallows before finding nothing else.
      if (auto received = try_recv(buffer)) co_return std::move(*received);
      co_await wait_readable();
    }
  }

  bool polls() const override { return true; }

  asio::awaitable<void> wait_readable() override {
    // The local reference keeps the socket object alive while this coroutine is suspended, even if
    // the path is destroyed meanwhile.
    auto socket = socket_;
    // An error (a closed socket among them) is the next receive's to report.
    auto [ec] = co_await socket->async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  std::optional<IoResult<std::size_t>> try_recv(std::span<std::uint8_t> buffer) override {
    for (;;) {
      // A datagram larger than the buffer fills it: the kernel drops the
      // rest and reports the buffer's length (MSG_TRUNC is not asked for).
      boost::system::error_code ec;
      const std::size_t n = socket_->receive(asio::buffer(buffer.data(), buffer.size()), 0, ec);
      if (!ec) return IoResult<std::size_t>(n);
      // None means that nothing waits, which is different from a failure; recv goes back to
      // waiting on it.
      if (would_block(ec)) return std::nullopt;
      auto error = IoError::from_error_code(ec);
      if (!is_icmp_report(error)) return IoResult<std::size_t>(std::unexpected(std::move(error)));
      kPathLog.trace("corporate DTLS: recv: {}, ignored", error.display());
    }
  }

 private:
  // Shared with a send still running after its limit passed.
  std::shared_ptr<asio::ip::udp::socket> socket_;
  session::SocketAddr gateway_;
};

// Path over a dialer's UDP session. It keeps the default polls() of false, so a reader has to use
// recv, which takes a packet from the session and copies it out.
class RelayedPath final : public DatagramPath {
 public:
  RelayedPath(session::SocksAddr destination, stream::ProxyDatagramPtr datagram)
      : state_(std::make_shared<State>(std::move(destination), std::move(datagram))) {}
  ~RelayedPath() override {
    // The session's owner may be a send still running past its limit; the
    // session itself goes with the last of them.
  }

  asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> datagram) override {
    auto state = state_;
    // Copied for the same reason as in the direct path: the task may outlive the caller's span.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(datagram.begin(), datagram.end());
    std::function<asio::awaitable<IoResult<void>>()> task = [state, bytes]() -> asio::awaitable<IoResult<void>> {
      // One send at a time, held through the flush. A send that overran its limit may still hold
      // the lock, and the wait for it counts against the next send's own limit.
      auto guard = co_await state->send_lock.write();
      stream::UdpPacket packet;
      packet.data = std::move(*bytes);
      // The session is not tied to one peer here, so each packet names the destination.
      packet.dst_addr = session::socks_addr_from_address(state->destination);
      auto sent = co_await state->datagram->send_to(std::move(packet));
      if (!sent) co_return sent;
      co_return co_await state->datagram->flush();
    };
    auto bounded = stream::with_timeout<IoResult<void>>(std::move(task), kPathSendLimit);
    auto sent = co_await std::move(bounded);
    if (!sent) co_return std::unexpected(path_send_timed_out());
    co_return std::move(*sent);
  }

  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    auto state = state_;
    // A lock separate from the send lock, so a receive waiting for a packet does not hold up
    // sends.
    auto guard = co_await state->recv_lock.write();
    auto packet = co_await state->datagram->recv_from();
    if (!packet) {
      co_return std::unexpected(IoError(IoErrorKind::ConnectionAborted, "the outbound closed its datagram session"));
    }
    // A packet larger than the buffer is cut and its tail lost: 1600 bytes into a buffer of 1500
    // gives 1500. The size test below keeps memcpy from being handed null pointers when either
    // side is empty.
    const std::size_t n = std::min(buffer.size(), packet->data.size());
    if (n > 0) std::memcpy(buffer.data(), packet->data.data(), n);
    co_return n;
  }

 private:
  struct State {
    State(session::SocksAddr d, stream::ProxyDatagramPtr g) : destination(std::move(d)), datagram(std::move(g)) {}
    session::SocksAddr destination;
    stream::ProxyDatagramPtr datagram;
    stream::AsyncRwLock send_lock;
    stream::AsyncRwLock recv_lock;
  };
  // Held jointly with running send tasks, so the session and its locks last until the last of them
  // ends.
  std::shared_ptr<State> state_;
};

// Tries the addresses in order on one socket and returns it connected to the first that is
// accepted. Connecting a UDP socket sends nothing, so success does not show that the gateway
// answers. `connected` is written only on success.
IoResult<asio::ip::udp::socket> path_connect_direct_socket(const asio::any_io_executor& ex,
                                                           const std::vector<session::IpAddr>& addresses,
                                                           std::uint16_t port, const session::OutboundInterface* iface,
                                                           session::SocketAddr& connected) {
  if (addresses.empty()) return std::unexpected(IoError(IoErrorKind::InvalidInput, "could not resolve to any address"));
  const session::SocketAddr first{addresses.front(), port};
  auto socket = stream::new_udp_socket(ex, std::nullopt, iface, first);
  if (!socket) return std::unexpected(std::move(socket.error()));
  std::optional<IoError> last;
  for (const auto& ip : addresses) {
    boost::system::error_code ec;
    socket->connect(asio::ip::udp::endpoint(ip, port), ec);
    if (!ec) {
      connected = session::SocketAddr{ip, port};
      return std::move(*socket);
    }
    last = IoError::from_error_code(ec);
  }
  // The list is not empty and each failed connect stores its error, so `last` is set here.
  return std::unexpected(std::move(*last));
}

// Takes the host by value so that the coroutine frame owns it across the lookup. A failed lookup
// gives an empty list, which the caller turns into its own error.
asio::awaitable<std::vector<session::IpAddr>> path_system_resolve(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  std::vector<session::IpAddr> out;
  if (ec) {
    kPathLog.debug("corporate DTLS: cannot resolve the gateway's name: {}", ec.message());
    co_return out;
  }
  for (const auto& entry : results) {
    const auto ip = entry.endpoint().address();
    // Keeps the resolver's order and drops repeats, so no address is tried twice.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  co_return out;
}

}  // namespace

// Defaults for paths that do not poll: this completes at once and try_recv finds nothing. Check
// polls() first, since a loop over these two would spin without ever receiving.
asio::awaitable<void> DatagramPath::wait_readable() { co_return; }

std::optional<IoResult<std::size_t>> DatagramPath::try_recv(std::span<std::uint8_t>) { return std::nullopt; }

DatagramPathPtr make_direct_udp_path(asio::ip::udp::socket socket, session::SocketAddr gateway) {
  return std::make_unique<DirectUdpPath>(std::move(socket), gateway);
}

DatagramPathPtr make_relayed_path(session::SocksAddr destination, stream::ProxyDatagramPtr datagram) {
  return std::make_unique<RelayedPath>(std::move(destination), std::move(datagram));
}

asio::awaitable<IoResult<DatagramPathPtr>> open_datagram_path(const DatagramPathInputs& inputs) {
  // Our own copy: the caller's record is not read across suspensions.
  const DatagramPathInputs target = inputs;
  // The dialer is given the gateway's host name and port as they stand, together with the
  // resolver; no address is looked up in this branch.
  if (target.dialer) {
    auto destination = session::socks_addr_from_host_port(target.gateway_host, target.port);
    if (!destination) co_return std::unexpected(std::move(destination.error()));
    stream::Session udp;
    udp.network = session::Network::Udp;
    udp.destination = *destination;
    auto dialer = target.dialer;
    stream::ResolverPtr resolver = target.resolver;
    auto opened = co_await dialer->connect_datagram(udp, resolver);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The session description above took a copy of the destination, so this one can move into the
    // path, which puts it on its packets.
    co_return make_relayed_path(std::move(*destination), std::move(*opened));
  }

  std::vector<session::IpAddr> addresses;
  boost::system::error_code literal_error;
  // A literal address needs no lookup; only when parsing fails is the string treated as a name.
  const auto literal = asio::ip::make_address(target.gateway_address, literal_error);
  if (!literal_error) {
    addresses.push_back(literal);
  } else {
    const auto& name = target.gateway_address;
    if (target.resolver) {
      auto resolved = co_await resolve_gateway_name(name, target.resolver);
      addresses = std::move(resolved);
    } else {
      auto resolved = co_await path_system_resolve(name, target.port);
      addresses = std::move(resolved);
    }
    if (addresses.empty())
      co_return std::unexpected(IoError(IoErrorKind::NotFound, "the gateway's name has no address"));
  }

  auto ex = co_await asio::this_coro::executor;
  // Stays empty if the scope never runs the body, which is told apart below from a body that ran
  // but could not connect.
  std::optional<IoResult<asio::ip::udp::socket>> made;
  session::SocketAddr connected;
  // Captures locals by reference, so the scope must run it before returning. It runs under the
  // interface setting's lock, which is why the name lookup, which suspends, is finished beforehand
  // and nothing here awaits.
  const std::function<void(const session::OutboundInterface*)> body = [&](const session::OutboundInterface* iface) {
    made.emplace(path_connect_direct_socket(ex, addresses, target.port, iface, connected));
  };
  if (target.interface_scope) {
    target.interface_scope(body);
  } else {
    body(nullptr);
  }
  if (!made) co_return std::unexpected(IoError(IoErrorKind::Other, "the outbound interface gave no socket"));
  if (!*made) co_return std::unexpected(std::move(made->error()));
  // Linux reports an ICMP unreachable once, as a refused send or receive;
  // the path ignores those (no switch to turn them off exists here).
  co_return make_direct_udp_path(std::move(**made), connected);
}

std::ostream& operator<<(std::ostream& out, const DtlsStatus& status) {
  // Without the casts the stream would print the uint8_t fields as characters; (1, 0) now reads
  // DtlsStatus(1, 0).
  return out << "DtlsStatus(" << static_cast<unsigned>(status.up) << ", " << static_cast<unsigned>(status.detail)
             << ")";
}

}  // namespace vexo::engine::proxy::openconnect::dtls
