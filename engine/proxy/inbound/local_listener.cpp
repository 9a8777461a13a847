#include "engine/proxy/inbound/local_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/log/log.hpp"
#include "engine/schema/inbound_definition.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/strand.hpp"

namespace vexo::engine::proxy::inbound {

namespace asio = boost::asio;

using session::IoError;

namespace {

constexpr log::Logger kLog("vexo_wg_core::inbound");

// One burst of failed accepts: the first is logged as it comes, the others
// only counted into summaries (each with the count since the first), so
// that a listener out of descriptors writes a few lines and not one per
// retry.
class AcceptFailures {
 public:
  explicit AcceptFailures(const LocalListenerOptions& options)
      : prefix_(options.accept_failure_prefix), backoff_(options.backoff) {}

  // Logs what is due and answers the pause before the next accept.
  std::chrono::milliseconds failed(const boost::system::error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    if (!in_burst_) {
      kLog.warn(prefix_ + ec.message());
      in_burst_ = true;
      last_line_ = now;
      pause_ = backoff_.first;
      return pause_;
    }
    ++more_;
    if (now - last_line_ >= backoff_.summary_every) {
      kLog.warn(prefix_ + fmt::format("{} more accept failures, still failing: {}", more_, ec.message()));
      last_line_ = now;
    }
    pause_ = std::min(pause_ * 2, backoff_.max);
    return pause_;
  }

  // An accept succeeded: the burst, if any, is over.
  void accepted() {
    if (more_ > 0) kLog.warn(prefix_ + fmt::format("{} more accept failures before accepting again", more_));
    in_burst_ = false;
    more_ = 0;
  }

 private:
  std::string prefix_;
  AcceptBackoff backoff_;
  bool in_burst_ = false;
  std::chrono::milliseconds pause_{};
  std::uint64_t more_ = 0;  // failures of the burst after its first
  std::chrono::steady_clock::time_point last_line_;
};

// Runs one connection's task, counted on its context while it lives.
asio::awaitable<void> counted(stream::ContextRing::Load load, asio::awaitable<void> task) {
  co_await std::move(task);
  (void)load;
}

IoError listener_stopped() { return IoError(session::IoErrorKind::Interrupted, "listener stopped"); }

}  // namespace

SocketAddr listen_addr_of(const schema::CommonInboundOpts& opts) {
  return SocketAddr{session::to_ip_addr(opts.listen), opts.port};
}

asio::awaitable<IoResult<void>> run_local_listener(LocalListenerOptions options, ServeConnection serve) {
  const auto executor = co_await asio::this_coro::executor;
  auto acceptor = stream::create_tcp_listener(executor, options.addr);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  AcceptFailures failures(options);
  asio::steady_timer pause(executor);
  // Known once for a listener on one address: the connections' own local
  // end (the SOCKS5 reply, the same-host check) then costs no call.
  const auto bound_local = stream::bound_local_addr(*acceptor);
  for (;;) {
    // Each connection runs on a strand of its own, its socket bound to it:
    // this loop's own unless another is less busy.
    auto place = stream::place_accepted(executor);
    // Filled by accept itself, rather than asked for afterwards.
    asio::ip::tcp::endpoint peer_endpoint;
    auto [ec, socket] = co_await acceptor->async_accept(place.executor, peer_endpoint,
                                                        asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(listener_stopped());
    }
    if (!ec && stream::in_descriptor_reserve(socket.native_handle())) {
      boost::system::error_code ignored;
      socket.close(ignored);
      ec = asio::error::no_descriptors;
    }
    if (ec) {
      pause.expires_after(failures.failed(ec));
      auto [wait_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)wait_ec;
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(listener_stopped());
      }
      continue;
    }
    failures.accepted();
    // Logs its own refusals; dropping the socket closes the connection.
    std::optional<SocketAddr> local = bound_local;
    auto peer = stream::check_accepted(socket, options.allow_lan, peer_endpoint, local);
    if (!peer) continue;
    asio::co_spawn(place.executor,
                   counted(std::move(place.load), serve(std::make_unique<TcpStream>(std::move(socket), local), *peer)),
                   asio::detached);
  }
}

}  // namespace vexo::engine::proxy::inbound
