/*
 * Opens the configured DNS listeners, serves them and ends them on request. DnsListener puts its
 * work on one strand: run() spawns listener_task, which calls start_dns_server, spawns
 * serve_dns_listeners and then sleeps until serving ends or shutdown() sets the stop flag. The
 * callers, the task and the completion handler share one State, whose flags are read and written
 * on that strand, with two timers used as wake-up signals. join() waits for the ended flag, which
 * is set after the server has been closed and released.
 */
#include "engine/app/dns/server/dns_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <exception>

#include "base/log/log.hpp"
#include "engine/app/dns/server/server_identity.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/strand.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

constexpr const char* kDohPath = "/dns-query";

using Opened = std::expected<void, std::string>;

session::SocketAddr socket_addr_of(const config::SocketAddress& address) {
  return session::SocketAddr{session::to_ip_addr(address.ip), address.port};
}

session::IoResult<udp::socket> bind_udp(const asio::any_io_executor& executor, const config::SocketAddress& address) {
  return stream::new_udp_socket(executor, socket_addr_of(address), nullptr, std::nullopt);
}

session::IoResult<tcp::acceptor> bind_tcp(const asio::any_io_executor& executor, const config::SocketAddress& address) {
  return stream::create_tcp_listener(executor, socket_addr_of(address));
}

// The identity of a TLS listener, with the debug line of its files.
std::expected<DnsServerIdentity, std::string> identity_for(std::string_view what,
                                                           const config::DnsTlsListenOptions& options,
                                                           const std::filesystem::path& working_folder) {
  // The line is logged only when both paths are set. If one is absent, load_dns_server_identity
  // returns the error that ends up in the listener's failure line.
  if (options.ca_key && options.ca_cert) {
    kLog.debug("using custom key and cert for {}: {}/{}", what, (working_folder / *options.ca_key).string(),
               (working_folder / *options.ca_cert).string());
  }
  return load_dns_server_identity(options, working_folder);
}

}  // namespace

// Each listener is tried on its own, and a failure is logged without stopping the others. The
// result is null both when nothing was configured and when every attempt failed.
asio::awaitable<DnsServerPtr> start_dns_server(const config::DnsListenConfig& listen, ResolverExchangerPtr exchanger,
                                               const std::filesystem::path& working_folder,
                                               DnsListenerOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<DnsServer>(executor, make_dns_request_handler(std::move(exchanger)), options.limits);
  bool opened = false;
  // "<listening> listening on: <addr>", else "failed to listen <failing> on <addr>: <reason>".
  const auto report = [&](const std::expected<void, std::string>& result, std::string_view listening,
                          std::string_view failing, const config::SocketAddress& address) {
    if (result) {
      kLog.info(fmt::format("{} listening on: {}", listening, address.to_string()));
      opened = true;
    } else {
      kLog.error(fmt::format("failed to listen {} on {}: {}", failing, address.to_string(), result.error()));
    }
  };
  const auto identity_of = [&](std::string_view what, const config::DnsTlsListenOptions& options) {
    return identity_for(what, options, working_folder);
  };

  if (listen.udp) {
    auto socket = bind_udp(executor, *listen.udp);
    // Moving the socket out leaves the expected still holding a value, so the test of `socket` in
    // the report below gives the bind result even after the move.
    if (socket) server->register_udp(std::move(*socket));
    report(socket ? Opened{} : Opened(std::unexpected(socket.error().message())), "UDP dns server", "UDP DNS server",
           *listen.udp);
  }
  if (listen.tcp) {
    auto acceptor = bind_tcp(executor, *listen.tcp);
    if (acceptor) server->register_tcp(std::move(*acceptor), options.request_timeout);
    report(acceptor ? Opened{} : Opened(std::unexpected(acceptor.error().message())), "TCP dns server",
           "TCP DNS server", *listen.tcp);
  }
  if (const auto& doh = listen.doh) {
    // The lambda is called on the spot so that each step can return its own error to one report.
    // The port is bound before the key files are read; if they fail, the acceptor is destroyed on
    // return and the port is free again. Without a ca-key, for example, the line reads "failed to
    // listen DoH server on ...".
    report(
        [&]() -> Opened {
          auto acceptor = bind_tcp(executor, doh->addr);
          if (!acceptor) return std::unexpected(acceptor.error().message());
          auto identity = identity_of("DoH", *doh);
          if (!identity) return std::unexpected(identity.error());
          return server->register_https(std::move(*acceptor), options.request_timeout, *identity, doh->hostname,
                                        kDohPath);
        }(),
        "DoH server", "DoH server", doh->addr);
  }
  if (const auto& dot = listen.dot) {
    report(
        [&]() -> Opened {
          auto acceptor = bind_tcp(executor, dot->addr);
          if (!acceptor) return std::unexpected(acceptor.error().message());
          auto identity = identity_of("DoT", *dot);
          if (!identity) return std::unexpected(identity.error());
          return server->register_tls(std::move(*acceptor), options.request_timeout, *identity);
        }(),
        "DoT dns server", "DoT DNS server", dot->addr);
  }
  // HTTP/3 runs over QUIC, so this one binds a UDP socket. Unlike the TCP-based listeners it is
  // given no request timeout.
  if (const auto& doh3 = listen.doh3) {
    report(
        [&]() -> Opened {
          auto socket = bind_udp(executor, doh3->addr);
          if (!socket) return std::unexpected(socket.error().message());
          auto identity = identity_of("DoH3", *doh3);
          if (!identity) return std::unexpected(identity.error());
          return server->register_h3(std::move(*socket), *identity, doh3->hostname);
        }(),
        "DoH3 dns server", "DoH3 DNS server", doh3->addr);
  }

  if (!opened) co_return nullptr;
  co_return server;
}

asio::awaitable<std::expected<void, DnsServerError>> serve_dns_listeners(DnsServerPtr server) {
  kLog.info("starting DNS server");
  auto joining = server->join();
  auto ended = co_await std::move(joining);
  if (ended) co_return std::expected<void, DnsServerError>{};
  kLog.warn("dns server error: {}", ended.error());
  co_return std::unexpected(
      DnsServerError{DnsServerError::Kind::Io, fmt::format("dns server error: {}", ended.error())});
}

// Held by shared_ptr from the DnsListener, the handlers it dispatches and the task, so it lives as
// long as the last of them. The flags have no lock and must be touched only on `strand`.
struct DnsListener::State {
  State(asio::any_io_executor ex, DnsListenerSetup s, DnsListenerOptions o)
      : strand(std::move(ex)), setup(std::move(s)), options(o), wake(strand), done(strand) {}
  // Must stay declared before the timers, which are constructed from it.
  asio::any_io_executor strand;
  DnsListenerSetup setup;
  DnsListenerOptions options;
  bool started = false;
  bool stop = false;
  bool ended = false;
  // Two levels: an empty optional means serving has not ended, while a held value is its outcome,
  // either success or an error.
  std::optional<std::expected<void, DnsServerError>> served;
  asio::steady_timer wake;
  asio::steady_timer done;
};

namespace {

using ListenerStatePtr = std::shared_ptr<DnsListener::State>;

// Sleeps until somebody cancels the timer, since the expiry is never reached. as_tuple turns the
// cancellation into a value instead of an exception. A cancel with no waiter is not remembered, so
// callers set a flag first and wait in a loop that tests it.
asio::awaitable<void> wait_on(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

void mark_ended(const ListenerStatePtr& state) {
  state->ended = true;
  state->done.cancel();
}

// Takes the state by value, so it stays alive until the task ends even if the DnsListener is
// destroyed earlier. Both ways out go through mark_ended; without that call join() would wait
// forever.
asio::awaitable<void> listener_task(ListenerStatePtr state) {
  auto exchanger = std::make_shared<const ResolverExchanger>(state->setup.resolver);
  auto starting = start_dns_server(state->setup.listen, std::move(exchanger), state->setup.working_folder,
                                   state->options);
  DnsServerPtr server = co_await std::move(starting);
  if (!server) {
    kLog.info("dns listener: no listen addresses configured, skipping");
    mark_ended(state);
    co_return;
  }
  // Serving runs as a coroutine of its own so that this one can wait for two events at once, the
  // end of serving and a shutdown. A shutdown that came during start-up is not lost: `stop` is
  // already set and the loop below does not sleep.
  asio::co_spawn(state->strand, serve_dns_listeners(server),
                 [state](std::exception_ptr e, std::expected<void, DnsServerError> result) {
                   if (e) result = std::unexpected(DnsServerError{DnsServerError::Kind::Io, "dns server error"});
                   state->served = std::move(result);
                   state->wake.cancel();
                 });
  while (!state->stop && !state->served) co_await wait_on(state->wake);
  // Tested before `stop`, so if serving ended by itself just as a shutdown came in, its result is
  // still logged.
  if (state->served) {
    if (!*state->served) kLog.error("dns listener error: {}", state->served->error().display());
  } else {
    kLog.info("dns listener is closed");
    server->close();
    // The listener tasks end at once on their closed sockets; the ports
    // are free when join() completes.
    while (!state->served) co_await wait_on(state->wake);
  }
  // Gives up this task's reference before join() is told, so that a waiter does not resume while
  // the task still holds the server.
  server.reset();
  mark_ended(state);
}

asio::awaitable<void> wait_ended(ListenerStatePtr state) {
  while (!state->ended) co_await wait_on(state->done);
}

}  // namespace

DnsListener::DnsListener(asio::any_io_executor executor, DnsListenerSetup setup, DnsListenerOptions options)
    : state_(std::make_shared<State>(stream::new_strand(executor), std::move(setup), options)) {}

// Does not stop a running task, which holds the state itself. The owner ends it with shutdown()
// and then join().
DnsListener::~DnsListener() = default;

void DnsListener::run() {
  // The handler captures the shared state and not `this`, so it may run after the DnsListener is
  // gone.
  asio::dispatch(state_->strand, [state = state_] {
    if (state->started) return;
    state->started = true;
    if (!state->setup.enable) {
      kLog.info("dns listener is disabled, skipping");
      mark_ended(state);
      return;
    }
    // shutdown() came before run(): the task is not spawned, but the end is still marked so that
    // join() completes.
    if (state->stop) {
      mark_ended(state);
      return;
    }
    asio::co_spawn(state->strand, listener_task(state), asio::detached);
  });
}

void DnsListener::shutdown() {
  kLog.info("Shutting down DNS server");
  asio::dispatch(state_->strand, [state = state_] {
    state->stop = true;
    state->wake.cancel();
  });
}

// The flags belong to the strand, so the wait is spawned there whatever executor the caller is on.
// The state is passed as an argument and not captured, because the coroutine frame keeps its
// parameters while the lambda object itself is gone after the call.
asio::awaitable<void> DnsListener::join() {
  // Never started: nothing to wait for.
  auto waiting = asio::co_spawn(
      state_->strand,
      [](ListenerStatePtr state) -> asio::awaitable<void> {
        if (!state->started) co_return;
        auto ended = wait_ended(state);
        co_await std::move(ended);
      }(state_),
      asio::use_awaitable);
  co_await std::move(waiting);
}

}  // namespace vexo::engine::dns
