/*
 * Carries TCP and UDP sessions over a user-space IP stack while one coroutine keeps the link
 * beneath it open. That coroutine requests a link, adopts a stack for its configuration, publishes
 * Up and waits in the driver's packet loop until a verdict leads to a reconnect or a final status.
 * Connects run beside it and meet it only through the latest status and the current stack, which a
 * mutex guards together with its identity. The stack is put in place before Up is published,
 * because a connect needs both.
 */
#include "engine/proxy/openconnect/handler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/proxy/l3stack/l3_stack.hpp"
#include "engine/proxy/l3stack/l3_tcp_stream.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::proxy::openconnect {

namespace asio = boost::asio;

namespace handler_detail {

constexpr log::Logger kTunnelLog("vexo_wg_core::engine::proxy::openconnect::handler");
constexpr auto kTunnelConnectLimit = std::chrono::seconds(30);

std::string tunnel_line(std::string_view name, std::string_view text) {
  return fmt::format("corporate tunnel {}: {}", name, text);
}

struct OutcomeBox {
  l3stack::L3ConnectOutcome value;
};
// `outcome` is held by reference across the wait, so the caller must keep the record alive until
// this finishes; connect_stream does so with its local `open`.
asio::awaitable<OutcomeBox> wait_tunnel_outcome(const l3stack::L3OutcomeRecord& outcome) {
  // The value first, then the box: GCC 12 destroys an aggregate built
  // around a co_await twice.
  auto value = co_await outcome.wait();
  OutcomeBox box{std::move(value)};
  co_return box;
}

// The back-off before the next attempt: 1 s doubled per wait, at most the
// largest; 32 or more waits count as the largest.
std::chrono::nanoseconds backoff_delay(const CorpTuning& tuning, unsigned waits) {
  if (waits >= 32) return tuning.largest_backoff;
  // With the default tuning, waits 0 to 4 give 1, 2, 4, 8 and 16 s, and 5 gives 32 s, cut to 30 s.
  // The largest shift, 31, turns 1 s into about 2.1e18 ns, which still fits a 64-bit count; a
  // first back-off above 4 s would not fit there.
  const auto delay = tuning.first_backoff * (std::int64_t{1} << waits);
  return std::min<std::chrono::nanoseconds>(delay, tuning.largest_backoff);
}

}  // namespace handler_detail

using handler_detail::kTunnelLog;
using handler_detail::tunnel_line;

CorpLoopClock steady_corp_loop_clock() {
  CorpLoopClock clock;
  clock.now = [] { return LoopClock::now(); };
  clock.sleep_until = [](LoopInstant until, stream::StopSignal stop) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    if (stop.is_cancelled()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    // Whichever wait ends first cancels the other. The index follows the operand order, so 0 means
    // the stop and 1 the timer; swapping the operands would invert the result.
    auto first = co_await (stop.wait() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
  };
  return clock;
}

OpenConnect::OpenConnect(OpenConnectSettings settings)
    : name_(std::move(settings.name)),
      server_url_(std::move(settings.server_url)),
      reconnect_window_(settings.reconnect_window),
      driver_(std::move(settings.driver)),
      clock_(std::move(settings.clock)),
      tuning_(settings.tuning) {
  // A null pointer leaves the counters made by the member's own initializer, so `counters_` is not
  // replaced by null.
  if (settings.counters) counters_ = std::move(settings.counters);
  auto [tx, rx] = inbound::make_latest_value_channel<CorpLinkStatus>(CorpLinkStarting{});
  status_tx_ = std::move(tx);
  status_rx_ = std::move(rx);
}

OpenConnect::~OpenConnect() = default;

std::string OpenConnect::debug_text() const {
  return fmt::format("OpenConnect {{ name: {:?}, server_url: {:?} }}", name_, server_url_);
}

asio::awaitable<bool> OpenConnect::support_udp() const { co_return true; }

asio::awaitable<stream::ConnectorSupport> OpenConnect::support_connector() const {
  co_return stream::ConnectorSupport::None;
}

// Copies the pointer out under the shared lock, so callers use the stack without holding the mutex
// while the loop may swap it.
ZaviraStackPtr OpenConnect::current_stack() const {
  std::shared_lock lock(link_mutex_);
  return stack_;
}

// Called for each new link and again from the packet loop on a rekey. An unchanged identity keeps
// the stack, so its sessions outlive a reconnect.
ZaviraStackPtr OpenConnect::adopt_identity(const ZaviraConfig& config) {
  const auto identity = zavira_identity(config);
  // Declared before the lock so that it is destroyed after it: the old stack is released with the
  // mutex already free, and its teardown cannot block or re-enter current_stack().
  ZaviraStackPtr dropped;
  std::unique_lock lock(link_mutex_);
  if (!stack_ || identity_ != identity) {
    // Another identity: the old stack and every session in it go.
    dropped = std::move(stack_);
    stack_ = driver_.build_stack ? driver_.build_stack(config) : nullptr;
    identity_ = identity;
  }
  return stack_;
}

void OpenConnect::set_status(CorpLinkStatus status) { status_tx_.send(std::move(status)); }

void OpenConnect::report_failed(std::string text) {
  kTunnelLog.warn(tunnel_line(name_, "failed: " + text));
  set_status(CorpLinkFailed{std::move(text)});
}

asio::awaitable<session::IoResult<std::pair<ZaviraStackPtr, session::SocketAddr>>> OpenConnect::prepare_connect(
    const stream::Session& session, const stream::ResolverPtr& resolver) const {
  using Result = session::IoResult<std::pair<ZaviraStackPtr, session::SocketAddr>>;
  auto stack = current_stack();
  // The stack stays in place while the loop reconnects, so its presence alone does not show a
  // working link; the status must be Up as well.
  const bool up = std::holds_alternative<CorpLinkUp>(status_rx_.get());
  if (!up || !stack || !stack->stack) {
    Result refused = std::unexpected(session::IoError(session::IoErrorKind::NotConnected,
                                                      fmt::format("the corporate tunnel {} is not connected", name_)));
    co_return refused;
  }
  session::SocketAddr destination;
  if (const auto* host = session.destination.domain_name()) {
    std::optional<session::IpAddr> address;
    // When the tunnel has DNS servers they alone decide: a name they cannot resolve fails the
    // connect and is not passed on to `resolver`.
    if (!l3stack::l3_dns_servers(*stack->stack).empty()) {
      address = co_await l3stack::l3_resolve(*stack->stack, *host);
      if (!address) {
        Result failed = std::unexpected(
            session::IoError::other(fmt::format("cannot resolve {} through the corporate tunnel {}", *host, name_)));
        co_return failed;
      }
    } else if (resolver) {
      auto answer = co_await resolver->resolve(*host, false);
      if (answer && *answer) address = **answer;
    }
    // Reached without an address when there is no resolver, when its lookup failed, or when it
    // answered with no address.
    if (!address) {
      Result failed = std::unexpected(session::IoError::other(fmt::format("cannot resolve {}", *host)));
      co_return failed;
    }
    destination = session::SocketAddr{*address, session.destination.port()};
  } else {
    // Relies on a destination without a domain name holding a socket address.
    destination = *session.destination.socket_addr();
  }
  Result ready = std::pair{std::move(stack), destination};
  co_return ready;
}

asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> OpenConnect::connect_stream(
    const stream::Session& session, const stream::ResolverPtr& resolver) const {
  using Result = session::IoResult<stream::ProxyStreamPtr>;
  using namespace asio::experimental::awaitable_operators;
  auto prepared = co_await prepare_connect(session, resolver);
  if (!prepared) {
    Result failed = std::unexpected(std::move(prepared.error()));
    co_return failed;
  }
  auto [stack, destination] = std::move(*prepared);
  l3stack::L3TcpOpen open = co_await l3stack::l3_connect_tcp(*stack->stack, destination);
  // The clock starts after prepare_connect has finished, so time spent resolving the name does not
  // count towards the 30 s.
  asio::steady_timer timer(co_await asio::this_coro::executor, handler_detail::kTunnelConnectLimit);
  auto first = co_await (handler_detail::wait_tunnel_outcome(open.outcome) || timer.async_wait(asio::use_awaitable));
  const std::string shown = session::to_string(destination);
  if (first.index() == 1) {
    Result late = std::unexpected(session::IoError(
        session::IoErrorKind::TimedOut, fmt::format("{} did not answer within {}s through the corporate tunnel {}",
                                                    shown, handler_detail::kTunnelConnectLimit.count(), name_)));
    co_return late;
  }
  const auto& outcome = std::get<0>(first).value;
  if (std::holds_alternative<l3stack::L3Connected>(outcome)) {
    Result ok = stream::ProxyStreamPtr(std::move(open.stream));
    co_return ok;
  }
  std::string text;
  bool destination_answered = false;
  if (const auto* failed = std::get_if<l3stack::L3ConnectFailed>(&outcome)) {
    text = failed->reason;
  } else if (std::holds_alternative<l3stack::L3OutcomeLost>(outcome)) {
    text = fmt::format("the corporate tunnel {} closed before {} answered", name_, shown);
  } else {
    text = fmt::format("{} refused the connection through the corporate tunnel {}", shown, name_);
    // Only this branch marks the destination as failed. The other two, a failure with a reason and
    // a lost outcome, give the same error kind but say nothing of an answer from the destination.
    destination_answered = true;  // its refusal came back through the tunnel
  }
  session::IoError error(session::IoErrorKind::ConnectionRefused, std::move(text));
  if (destination_answered) error.mark_destination_failed();
  Result refused = std::unexpected(std::move(error));
  co_return refused;
}

asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> OpenConnect::connect_datagram(
    const stream::Session& session, const stream::ResolverPtr& resolver) const {
  using Result = session::IoResult<stream::ProxyDatagramPtr>;
  auto prepared = co_await prepare_connect(session, resolver);
  if (!prepared) {
    Result failed = std::unexpected(std::move(prepared.error()));
    co_return failed;
  }
  // The resolved destination is dropped, as the socket is opened on the stack without one.
  // Preparing still matters: a tunnel that is not up or a name that does not resolve fails here.
  auto stack = std::move(prepared->first);
  auto socket = co_await l3stack::l3_udp_socket(*stack->stack);
  Result ok = std::move(socket);
  co_return ok;
}

asio::awaitable<void> OpenConnect::corporate_reconnect_loop(stream::StopSignal stop) {
  const auto& tuning = tuning_;
  auto now = clock_.now();
  // The first connect gets the shorter of the two windows: with a reconnect window of 300 s and
  // the default tuning it has 30 s, and the full 300 s applies only after a stable link falls.
  auto deadline = now + std::min<std::chrono::nanoseconds>(reconnect_window_, tuning.longest_first_window);
  unsigned waits = 0;
  unsigned attempts = 0;
  bool reconnecting = false;
  bool first_attempt = true;
  std::string last_error = "the gateway did not answer in time";

  for (;;) {
    if (!first_attempt) {
      // The wait is cut at the deadline. If every request fails at once under a 30 s window,
      // attempts start at 0, 1, 3, 7 and 15 s; the next wait of 16 s would end at 31 s, so it ends
      // at 30 s and the loop gives up.
      const auto until = std::min(clock_.now() + handler_detail::backoff_delay(tuning, waits), deadline);
      const bool stopped = co_await clock_.sleep_until(until, stop);
      if (stopped) break;
      ++waits;
    }
    // Stays empty only when the first connect finds its window already spent; otherwise a request
    // may use all the time left before the deadline.
    std::optional<std::chrono::nanoseconds> limit;
    const auto remaining = deadline - clock_.now();
    if (remaining <= std::chrono::nanoseconds::zero()) {
      if (reconnecting) {
        report_failed("reconnect timeout");
        co_return;
      }
      if (attempts > 0) {
        report_failed(last_error);
        co_return;
      }
      // The first connect gets one attempt however short its window.
    } else {
      limit = remaining;
    }
    first_attempt = false;
    ++attempts;
    auto requested = co_await driver_.request(limit);
    // The request is not given the stop signal, so a stop is noticed only once it returns. A link
    // opened in the meantime has to be closed here, since it is never adopted.
    if (stop.is_cancelled()) {
      if (requested) {
        ZaviraLink unused{std::move(*requested), nullptr, {}};
        co_await driver_.close(unused, true);
      }
      break;
    }
    if (!requested) {
      auto error = std::move(requested.error());
      using Kind = ZaviraRequestError::Kind;
      if (error.kind == Kind::SessionExpired) {
        kTunnelLog.info(tunnel_line(name_, "the gateway ended the session; a new sign-in is needed"));
        set_status(CorpLinkSessionExpired{});
        co_return;
      }
      // A rejection is final only before the first link. Once a link has been up, it is retried
      // like a passing failure until the window ends.
      if (error.kind == Kind::Fatal || (error.kind == Kind::Rejected && !reconnecting)) {
        report_failed(error.text);
        co_return;
      }
      kTunnelLog.debug(tunnel_line(name_, fmt::format("attempt {} failed: {}", attempts, error.text)));
      last_error = std::move(error.text);
      continue;
    }

    ZaviraLink link{std::move(*requested), nullptr, {}};
    const auto& config = link.established.config;
    // Must come before Up is published, or a connect that sees Up could find no stack or the one
    // of an earlier identity.
    link.stack = adopt_identity(config);
    kTunnelLog.info(
        tunnel_line(name_, fmt::format("connected, address {}, mtu {}", config.address.to_string(), config.mtu)));
    // Publishes its own copy of the configuration, because `link` ends with this pass of the loop
    // while status readers may hold the value longer.
    set_status(CorpLinkUp{std::make_shared<const ZaviraConfig>(config)});
    const auto link_started = clock_.now();
    CorpLinkDriver::ReplaceStack replace = [this](const ZaviraConfig& rekeyed) { return adopt_identity(rekeyed); };
    auto verdict = co_await driver_.run_loop(link, stop, std::move(replace));

    switch (verdict.kind) {
      case LoopVerdictKind::LinkDown: {
        co_await driver_.close(link, false);
        kTunnelLog.info(tunnel_line(name_, "link down, reconnecting"));
        set_status(CorpLinkReconnecting{});
        reconnecting = true;
        const auto down_at = clock_.now();
        // A short-lived link keeps the old deadline and back-off, so one that keeps falling uses
        // up its window. Up at 2 s and down at 20 s, it lived 18 s and the deadline stays at 30 s;
        // down at 40 s, it lived 38 s and the deadline becomes 40 s plus the reconnect window.
        if (down_at - link_started >= tuning.stable_link) {
          deadline = down_at + reconnect_window_;
          waits = 0;
          attempts = 0;
        }
        continue;
      }
      case LoopVerdictKind::SessionEnded:
        co_await driver_.close(link, false);
        kTunnelLog.info(tunnel_line(name_, "the gateway ended the session; a new sign-in is needed"));
        set_status(CorpLinkSessionExpired{});
        co_return;
      case LoopVerdictKind::Failed:
        co_await driver_.close(link, false);
        report_failed(verdict.text);
        co_return;
      case LoopVerdictKind::Stopped:
        // The flag is read only now, so keep_session_on_stop() has to be called before the stop is
        // signalled.
        co_await driver_.close(link, !keep_session_->load());
        break;
    }
    // The break inside the switch leaves only the switch; this one ends the loop and leads to the
    // sign-out. Expired and failed sessions return earlier and skip it.
    break;
  }
  // Stopped: sign out (unless the session goes on in another engine run),
  // then the final status.
  if (driver_.sign_out && !keep_session_->load()) co_await driver_.sign_out();
  // Sent last, so a watcher that sees Ended knows any sign-out has already finished.
  set_status(CorpLinkEnded{});
}

// Captures copies, so the task keeps the outbound alive after the handle is gone. The captures
// live in the returned function object, not in the coroutine, so that object must be kept until
// the task completes.
std::function<asio::awaitable<void>()> CorporateHandle::task() const {
  auto tunnel = outbound;
  auto signal = stop;
  return [tunnel, signal]() -> asio::awaitable<void> { co_await tunnel->corporate_reconnect_loop(signal); };
}

// Status and counters are taken from the finished outbound, so the handle shares the counters in
// use even when the settings brought none.
CorporateHandlePtr make_corporate_handle(OpenConnectSettings settings) {
  auto handle = std::make_shared<CorporateHandle>();
  handle->outbound = std::make_shared<OpenConnect>(std::move(settings));
  handle->status = handle->outbound->status();
  handle->counters = handle->outbound->counters();
  return handle;
}

stream::OutboundHandlerPtr corporate_handle_outbound(const CorporateHandle& handle) { return handle.outbound; }

}  // namespace vexo::engine::proxy::openconnect
