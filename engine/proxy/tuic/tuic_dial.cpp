// The real dial of a TUIC outbound. Its "endpoint" is the socket its
// current connection runs on: our QUIC layer gives every connection a
// socket of its own, so the endpoint keeps the connections it dialled
// and re-binding moves each that is still open to a fresh socket on the
// engine's current default interface; the new connection gets one too.
// It also keeps the server's session tickets, so later connections
// resume, in 0-RTT when the outbound asks for it.

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "base/log/log.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/tuic/tuic_outbound.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::tuic {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::tuic");

std::string local_text(const quic::DatagramSocket& socket) {
  auto local = socket.local_endpoint();
  if (!local) return "unknown";
  return session::to_string(session::SocketAddr{local->address(), local->port()});
}

class RealDialer final : public TuicDialer {
 public:
  RealDialer(TuicOptions options, std::function<stream::InterfacePtr()> default_interface)
      : options_(std::move(options)), default_interface_(std::move(default_interface)) {
    boost::system::error_code ec;
    if (options_.ip) {
      auto ip = asio::ip::make_address(*options_.ip, ec);
      if (!ec) fixed_ip_ = ip;
    }
  }

  asio::awaitable<IoResult<void>> build_endpoint(const session::Session& session,
                                                 const stream::ResolverPtr& resolver) override {
    auto config = tuic_quic_config(options_);
    if (!config) co_return std::unexpected(IoError::other(config.error().text()));
    const bool v6 = resolver && resolver->ipv6();
    // The session's interface pins the socket in either family (not only
    // IPv6), so a pinned session never leaves through another adapter.
    const session::SocketAddr bind{
        v6 ? session::IpAddr(asio::ip::address_v6::any()) : session::IpAddr(asio::ip::address_v4::any()), 0};
    auto socket = stream::new_udp_socket(co_await asio::this_coro::executor, bind, session.iface.get(), std::nullopt);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    auto datagram = quic::make_udp_datagram_socket(std::move(*socket));
    kLog.debug("binding socket to: {}", local_text(*datagram));
    std::lock_guard lock(mutex_);
    config_ = std::move(*config);
    config_.tickets = tickets_;
    config_.early_data = options_.zero_rtt;
    first_socket_ = std::move(datagram);
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<quic::QuicConnectionPtr>> dial(const stream::ResolverPtr& resolver, bool rebind) override {
    auto remote = co_await remote_address(resolver);
    if (!remote) co_return std::unexpected(std::move(remote.error()));
    const auto executor = co_await asio::this_coro::executor;
    quic::DatagramSocketPtr socket;
    {
      std::lock_guard lock(mutex_);
      socket = std::move(first_socket_);
    }
    if (rebind || !socket) {
      kLog.debug("rebinding endpoint UDP socket");
      auto fresh = rebind_endpoint(executor);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      socket = std::move(*fresh);
    }
    kLog.trace("connecting to {} {} from {}", session::to_string(*remote), options_.server_name(), local_text(*socket));
    auto conn = co_await quic::QuicConnection::connect(std::move(socket), quic::UdpEndpoint(remote->ip, remote->port),
                                                       config_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    std::lock_guard lock(mutex_);
    live_.push_back(*conn);
    co_return std::move(*conn);
  }

 private:
  asio::awaitable<IoResult<session::SocketAddr>> remote_address(const stream::ResolverPtr& resolver) {
    if (fixed_ip_) co_return session::SocketAddr{*fixed_ip_, options_.port};
    if (!resolver) co_return std::unexpected(IoError::other("Resolve failed: unknown hostname"));
    auto resolved = co_await resolver->resolve(options_.server, false);
    if (!resolved) co_return std::unexpected(IoError::other(resolved.error()));
    if (!*resolved) co_return std::unexpected(IoError::other("Resolve failed: unknown hostname"));
    co_return session::SocketAddr{**resolved, options_.port};
  }

  // A socket on the engine's current default interface, pinned in both
  // families; the connections still open move to fresh ones of their own.
  IoResult<quic::DatagramSocketPtr> new_socket(const asio::any_io_executor& executor,
                                               const stream::InterfacePtr& iface) const {
    std::optional<session::SocketAddr> hint;
    if (fixed_ip_) hint = session::SocketAddr{*fixed_ip_, options_.port};
    auto socket = stream::new_udp_socket(executor, std::nullopt, iface.get(), hint);
    if (!socket) return std::unexpected(std::move(socket.error()));
    return quic::make_udp_datagram_socket(std::move(*socket));
  }

  IoResult<quic::DatagramSocketPtr> rebind_endpoint(const asio::any_io_executor& executor) {
    const stream::InterfacePtr iface = default_interface_ ? default_interface_() : nullptr;
    auto socket = new_socket(executor, iface);
    if (!socket) return socket;
    kLog.debug("rebound endpoint UDP socket to {}", local_text(**socket));
    std::vector<quic::QuicConnectionPtr> open;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(live_, [](const std::weak_ptr<quic::QuicConnection>& weak) {
        auto c = weak.lock();
        return !c || c->close_reason();
      });
      for (auto& weak : live_) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& connection : open) {
      auto moved = new_socket(connection->get_executor(), iface);
      if (!moved) return std::unexpected(std::move(moved.error()));
      if (auto done = connection->rebind(std::move(*moved)); !done) {
        return std::unexpected(IoError(done.error().kind(),
                                       fmt::format("failed to rebind endpoint UDP socket {}", done.error().message())));
      }
    }
    return socket;
  }

  const TuicOptions options_;
  const std::function<stream::InterfacePtr()> default_interface_;
  std::optional<session::IpAddr> fixed_ip_;
  std::mutex mutex_;
  quic::QuicClientConfig config_;
  quic::DatagramSocketPtr first_socket_;
  // In memory, for this endpoint only: a ticket resumes without the
  // certificate check it was first given under, so it never crosses to
  // an outbound with other settings.
  const std::shared_ptr<quic::QuicTicketStore> tickets_ = std::make_shared<quic::QuicTicketStore>();
  std::vector<std::weak_ptr<quic::QuicConnection>> live_;
};

}  // namespace

TuicDial make_tuic_dialer(const TuicOptions& options, std::function<stream::InterfacePtr()> default_interface) {
  return std::make_shared<RealDialer>(options, std::move(default_interface));
}

}  // namespace vexo::engine::proxy::tuic
