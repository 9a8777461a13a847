/*
 * Takes DNS requests from UDP, TCP, TLS, HTTPS and HTTP/3 listeners and sends back what one shared
 * handler answers. The register_* calls start listener tasks that hold State by shared pointer, so
 * they can outlive the DnsServer. Datagrams and length-framed messages pass through
 * answer_dns_wire; HTTPS and HTTP/3 hand the handler to their own serving code. Task counts,
 * errors and socket lists in State have no lock and rely on the server's strand, while the
 * connection map has a mutex because connections end on other strands. close() makes the tasks
 * end, and join() waits for that.
 */
#include "engine/app/dns/server/dns_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/app/dns/doh/doh_server.hpp"
#include "engine/app/dns/doh3/doh3_server.hpp"
#include "engine/app/dns/server/server_identity.hpp"
#include "engine/dns/answer.hpp"
#include "engine/proxy/transport/tls_stream.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/strand.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "platform/socket_options.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

constexpr std::size_t kHeaderSize = 12;
// The largest size a 2-byte length prefix can state (0xFFFF); serve_framed relies on this limit
// when it writes the prefix.
constexpr std::size_t kMaxTcpMessage = 65535;
constexpr std::uint8_t kFormErr = 1;

// A FORMERR for bytes that do not decode: only when the id and flags are
// there and they are no response (answering responses would let two
// servers bounce errors at each other forever).
std::optional<Bytes> format_error_for(std::span<const std::uint8_t> wire) {
  // Byte 2 holds the first flags byte, so 3 bytes are the least that can be judged; its top bit is
  // QR, set in responses.
  if (wire.size() < 3 || (wire[2] & 0x80) != 0) return std::nullopt;
  // A bare header: the four section counts stay zero, so no question is echoed. A request with
  // byte 2 = 0x01 (a plain query with RD) gives 0x81 there and 1 in the byte after it.
  Bytes out(kHeaderSize, 0);
  out[0] = wire[0];
  out[1] = wire[1];
  // QR, the request's op code and RD.
  out[2] = static_cast<std::uint8_t>(0x80 | (wire[2] & 0x79));
  out[3] = kFormErr;
  return out;
}

// Decides whether udp_loop goes on receiving: true skips the failed receive, false ends that
// receiver with an error that join() reports.
bool transient_udp_error(const boost::system::error_code& ec) {
  // ICMP errors of earlier sends and a full buffer end nothing.
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::message_size || ec == asio::error::no_buffer_space || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::try_again || ec == asio::error::interrupted;
}

// An exception_ptr can be read only by throwing it again. `e` must not be null, which the caller
// checks first.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Reads exactly buf.size() bytes; false at an end before the first byte,
// an error at an end in the middle.
asio::awaitable<session::IoResult<bool>> read_full(stream::ProxyStream& stream, std::span<std::uint8_t> buf) {
  // An empty buffer returns true without touching the stream, so a zero-length message body counts
  // as read.
  std::size_t have = 0;
  while (have < buf.size()) {
    auto got = co_await stream.read_some(buf.subspan(have));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      // A clean end between messages is told apart from a cut-off one here; with 1 of 2 length
      // bytes read, the end is an error instead.
      if (have == 0) co_return false;
      co_return std::unexpected(session::IoError(session::IoErrorKind::UnexpectedEof, "unexpected end of a message"));
    }
    have += *got;
  }
  co_return true;
}

// Cancels a connection's task when the time of one step (a read, a write,
// the TLS handshake) runs out; the task then ends at its pending wait.
class Watchdog {
 public:
  // The executor must be the connection's own, as the time-out handler emits the signal there and
  // a cancellation signal may not be used from two threads at once.
  Watchdog(const asio::any_io_executor& executor, std::weak_ptr<asio::cancellation_signal> signal)
      : timer_(executor), signal_(std::move(signal)) {}
  ~Watchdog() { timer_.cancel(); }
  void arm(std::chrono::milliseconds limit) {
    // Setting a new expiry cancels the wait still pending, so calling arm() again replaces the old
    // limit rather than adding a second one.
    timer_.expires_after(limit);
    // The handler holds a copy of the weak pointer and not `this`, so it may still run after the
    // Watchdog is gone. A cancelled wait arrives with an error and emits nothing.
    timer_.async_wait([signal = signal_](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = signal.lock()) s->emit(asio::cancellation_type::terminal);
    });
  }
  void disarm() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::weak_ptr<asio::cancellation_signal> signal_;
};

enum class StreamKind : std::uint8_t { Tcp, Tls, Https };

// What one stream listener's accept loop and its connections share. It is read-only once
// registered, and connections keep it alive after the loop has ended. `tls` stays null for Tcp,
// and `doh` is filled in for Https alone.
struct StreamListener {
  StreamKind kind = StreamKind::Tcp;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::chrono::milliseconds request_timeout{kDnsRequestTimeout};
  SslCtxPtr tls;
  DohServerOptions doh;
};

}  // namespace

struct DnsServer::State {
  // `wake` is built from the member `executor`, since `ex` has been moved from by then; `executor`
  // must therefore stay declared before `wake`.
  State(asio::any_io_executor ex, DnsRequestHandler h, DnsServerLimits l)
      : executor(std::move(ex)), handler(std::move(h)), limits(l), wake(executor) {}

  asio::any_io_executor executor;  // the server's strand
  DnsRequestHandler handler;
  DnsServerLimits limits;
  // Read by the UDP receive tasks on their own threads.
  std::atomic<bool> closing{false};

  // Listener tasks (on the strand).
  std::size_t running = 0;
  // `last_error` keeps the latest failure and lets the other listeners go on; `fatal` records a
  // task that threw and makes join() return without waiting for the rest.
  std::optional<std::string> last_error;
  std::optional<std::string> fatal;
  // Used as a signal and not as a clock: join() waits on it with no real expiry, and an ending
  // task cancels that wait.
  asio::steady_timer wake;
  // Of every UDP receive task together.
  std::atomic<std::size_t> udp_in_flight{0};
  // Each on its own executor (a receive task's), where it is closed.
  std::vector<std::shared_ptr<udp::socket>> udp_sockets;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<Doh3ServerPtr> doh3_servers;

  // Connections, each on a strand of its own.
  struct Connection {
    asio::any_io_executor executor;
    std::weak_ptr<asio::cancellation_signal> cancel;
  };
  // Guards `connections` and `next_connection`: the accept loops insert on the server's strand,
  // but entries are erased on the connections' strands.
  std::mutex connections_mutex;
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t next_connection = 0;
};

namespace {

using StatePtr = std::shared_ptr<DnsServer::State>;

// The task runs on `executor`; its end is counted on the server's strand.
// How a listener task ended. co_spawn hands its handler a default-made
// result when the task throws, and GCC 12 at -O3 takes a default
// std::expected<void, std::string> (or std::optional) for one holding an
// unset text; a plain record has no such state.
struct TaskEnd {
  bool failed = false;
  std::string error{};
};

// Turns a listener's result into a TaskEnd inside the task, so that the completion handler gets a
// plain record.
asio::awaitable<TaskEnd> end_of(asio::awaitable<std::expected<void, std::string>> task) {
  auto result = co_await std::move(task);
  if (result) co_return TaskEnd{};
  co_return TaskEnd{true, std::move(result.error())};
}

void spawn_listener_task(const StatePtr& state, const asio::any_io_executor& executor,
                         asio::awaitable<std::expected<void, std::string>> task) {
  // Counted before the spawn, so a join() that starts before the task has run still waits for it.
  ++state->running;
  asio::co_spawn(executor, end_of(std::move(task)),
                 asio::bind_executor(state->executor, [state](std::exception_ptr e, TaskEnd end) {
                   --state->running;
                   if (e) {
                     state->fatal = fmt::format("Internal error in spawn: {}", exception_text(e));
                   } else if (end.failed && !state->closing) {
                     state->last_error = std::move(end.error);
                   }
                   state->wake.cancel();
                 }));
}

void spawn_listener_task(const StatePtr& state, asio::awaitable<std::expected<void, std::string>> task) {
  spawn_listener_task(state, state->executor, std::move(task));
}

// Another receiver of `socket` on the next thread of the pool: a socket
// object of its own over a second descriptor, as one socket object may not
// be used by two threads at once. None when the system refuses.
std::shared_ptr<udp::socket> udp_twin(const StatePtr& state, udp::socket& socket) {
  boost::system::error_code ec;
  // The local endpoint supplies the protocol (IPv4 or IPv6) that assign() needs for the second
  // descriptor.
  const auto local = socket.local_endpoint(ec);
  if (ec) return nullptr;
  auto copy = platform::duplicate_socket(socket.native_handle());
  if (!copy) {
    kLog.debug("dns listener: no second UDP receiver: {}", copy.error().text);
    return nullptr;
  }
  // Owns the descriptor until the socket has taken it, so a failed assign() closes it on return.
  // After a successful one, release() must follow, or both owners would close the same descriptor.
  platform::UniqueFd owned(*copy);
  auto twin = std::make_shared<udp::socket>(stream::new_strand(state->executor));
  twin->assign(local.protocol(), owned.get(), ec);
  if (ec) return nullptr;
  owned.release();
  return twin;
}

// Takes the datagram and the sender by value: the task outlives the loop turn that started it, and
// answer_dns_wire only views the bytes.
asio::awaitable<void> answer_udp(StatePtr state, std::shared_ptr<udp::socket> socket, Bytes wire, udp::endpoint from) {
  const auto client = stream::canonical_socket_addr(stream::from_endpoint(from));
  auto answering = answer_dns_wire(state->handler, wire, DnsTransport::Udp, client, true);
  auto out = co_await std::move(answering);
  // Closing is checked again because the handler may have taken long enough for close() to run
  // meanwhile.
  if (!out || state->closing) co_return;
  auto [ec, sent] = co_await socket->async_send_to(asio::buffer(*out), from, asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (ec) kLog.debug("dns request error: {}", ec.message());
}

asio::awaitable<std::expected<void, std::string>> udp_loop(StatePtr state, std::shared_ptr<udp::socket> socket) {
  // Large enough for any UDP payload, so a datagram is not cut. The buffer is reused on each turn,
  // hence the copy handed to answer_udp.
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // Closing the socket completes the pending receive with operation_aborted, which is a normal
    // end and not an error for join().
    if (state->closing || ec == asio::error::operation_aborted) co_return std::expected<void, std::string>{};
    if (ec) {
      if (transient_udp_error(ec)) continue;
      co_return std::unexpected(ec.message());
    }
    // Adding first and testing the old value claims a slot in one atomic step, although several
    // receivers share the counter. With a limit of 1024 and 1024 running, the old value is 1024,
    // so the claim is undone and the datagram dropped without an answer. Relaxed order is enough,
    // as the counter guards no other data.
    if (state->udp_in_flight.fetch_add(1, std::memory_order_relaxed) >= state->limits.udp_in_flight) {
      state->udp_in_flight.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    // On this receiver's thread, which also sends the answer.
    asio::co_spawn(socket->get_executor(), answer_udp(state, socket, Bytes(buf.begin(), buf.begin() + n), from),
                   [state](std::exception_ptr) { state->udp_in_flight.fetch_sub(1, std::memory_order_relaxed); });
  }
}

asio::awaitable<void> serve_framed(const StatePtr& state, stream::ProxyStream& stream, Watchdog& watchdog,
                                   std::chrono::milliseconds timeout, DnsTransport transport,
                                   const session::SocketAddr& peer) {
  for (;;) {
    // One limit covers the idle wait, the length and the whole body, so a client sending byte by
    // byte gains no extra time. The time the handler takes is not counted, as the watchdog is
    // disarmed before it is called.
    watchdog.arm(timeout);
    std::uint8_t length[2];
    auto head = co_await read_full(stream, length);
    if (!head || !*head) break;
    // Big-endian length: bytes 0x01 0x2C give 256 + 44 = 300. Zero gives an empty message, which
    // is too short for a FORMERR.
    Bytes message(static_cast<std::size_t>(length[0]) << 8 | length[1]);
    auto body = co_await read_full(stream, message);
    // Here an end before the first body byte also breaks off, since a length without its message
    // is incomplete.
    if (!body || !*body) break;
    watchdog.disarm();
    auto answering = answer_dns_wire(state->handler, message, transport, peer, false);
    auto out = co_await std::move(answering);
    // No answer for this message does not end the connection; the loop goes on to the next one.
    if (!out) continue;
    // Length and message go out in one buffer and one write. An answer of 300 bytes gets the
    // prefix 0x01 0x2C, and the second cast keeps just the low byte.
    Bytes frame;
    frame.reserve(out->size() + 2);
    frame.push_back(static_cast<std::uint8_t>(out->size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(out->size()));
    frame.insert(frame.end(), out->begin(), out->end());
    watchdog.arm(timeout);
    auto written = co_await stream.write(frame);
    if (written) written = co_await stream.flush();
    if (!written) {
      kLog.debug("dns request error: {}", written.error().message());
      break;
    }
  }
  // The farewell gets a limit of its own, so a peer that stops reading cannot hold the connection
  // open during the shutdown.
  watchdog.arm(timeout);
  auto closed = co_await stream.shutdown();
  (void)closed;
}

asio::awaitable<void> serve_connection(StatePtr state, std::shared_ptr<const StreamListener> listener,
                                       tcp::socket socket, session::SocketAddr peer,
                                       std::shared_ptr<asio::cancellation_signal> cancel, std::uint64_t id) {
  // Leaves the registry however the task ends (a time-out or the server's
  // close ends it with an exception at its pending wait).
  struct Registered {
    StatePtr state;
    std::uint64_t id;
    // `registered` is declared before the watchdog and the streams, so this runs after they are
    // destroyed. The entry thus counts against the connection limit until then.
    ~Registered() {
      std::lock_guard lock(state->connections_mutex);
      state->connections.erase(id);
    }
  } registered{state, id};
  const auto executor = co_await asio::this_coro::executor;
  Watchdog watchdog(executor, cancel);
  auto tcp_stream = std::make_unique<stream::TcpStream>(std::move(socket));
  if (listener->kind == StreamKind::Tcp) {
    co_await serve_framed(state, *tcp_stream, watchdog, listener->request_timeout, DnsTransport::Tcp, peer);
    co_return;
  }
  // A new TLS session for this connection from the listener's shared context; when it cannot be
  // made, returning closes the socket.
  proxy::transport::SslPtr ssl(SSL_new(listener->tls.get()));
  if (!ssl) co_return;
  auto tls = std::make_unique<proxy::transport::TlsStream>(executor, std::move(ssl), std::move(tcp_stream));
  watchdog.arm(listener->request_timeout);
  auto handshake = co_await tls->accept();
  // serve_doh_connection gets no watchdog, so a timer left running would cancel a healthy HTTPS
  // connection later. serve_framed arms it again by itself.
  watchdog.disarm();
  if (!handshake) {
    kLog.debug("dns listener: TLS handshake with {} failed: {}", session::to_string(peer), handshake.error().message());
    co_return;
  }
  if (listener->kind == StreamKind::Tls) {
    co_await serve_framed(state, *tls, watchdog, listener->request_timeout, DnsTransport::Tls, peer);
    co_return;
  }
  // The request time-out reaches this path through listener->doh, where register_https put it.
  auto serving = serve_doh_connection(std::move(tls), peer, listener->doh, state->handler);
  co_await std::move(serving);
}

// A pause after a failed accept: a process out of descriptors fails every
// accept until one is freed, and retrying at once would spin.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kMaxAcceptPause{1000};

asio::awaitable<std::expected<void, std::string>> accept_loop(StatePtr state,
                                                              std::shared_ptr<const StreamListener> listener) {
  asio::steady_timer pause_timer(state->executor);
  std::chrono::milliseconds pause{0};
  for (;;) {
    // Made before the accept so that the new socket is bound to the connection's strand from the
    // start.
    auto connection_executor = stream::new_strand(state->executor);
    auto [ec, socket] = co_await listener->acceptor->async_accept(connection_executor,
                                                                  asio::as_tuple(asio::use_awaitable));
    if (state->closing || ec == asio::error::operation_aborted) co_return std::expected<void, std::string>{};
    if (ec) {
      // Failures in a row pause 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms. The first alone
      // equals kFirstAcceptPause, so a streak logs one warning; a successful accept resets the
      // pause to zero.
      pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kMaxAcceptPause);
      if (pause == kFirstAcceptPause) kLog.warn("dns listener: accept failed: {}", ec.message());
      pause_timer.expires_after(pause);
      auto [wait_ec] = co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)wait_ec;
      // close() does not cancel this pause, so the flag is checked once it is over, before another
      // accept on a closed acceptor.
      if (state->closing) co_return std::expected<void, std::string>{};
      continue;
    }
    pause = std::chrono::milliseconds{0};
    // Every client is served (a DNS server has no LAN switch); this also
    // turns keep-alive on and gives the canonical peer address.
    auto peer = stream::apply_tcp_options(socket, true);
    if (!peer) continue;
    auto cancel = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state->connections_mutex);
      // Leaving the loop turn here destroys the socket, which closes the connection, and releases
      // the lock. With a limit of 1024, the 1025th open connection is refused this way.
      if (state->connections.size() >= state->limits.connections) continue;
      // Ids count up and are not taken from the map's size, so an ending connection cannot erase
      // the entry of a newer one.
      id = state->next_connection++;
      state->connections.emplace(id, DnsServer::State::Connection{connection_executor, cancel});
    }
    // The signal lives in the completion handler as long as the task does.
    asio::co_spawn(connection_executor, serve_connection(state, listener, std::move(socket), *peer, cancel, id),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  }
}

// Holding the pointer in this coroutine keeps the HTTP/3 server alive while its serve() is
// running.
asio::awaitable<std::expected<void, std::string>> serve_doh3(Doh3ServerPtr server) {
  auto serving = server->serve();
  co_return co_await std::move(serving);
}

}  // namespace

asio::awaitable<std::optional<Bytes>> answer_dns_wire(const DnsRequestHandler& handler,
                                                      std::span<const std::uint8_t> wire, DnsTransport transport,
                                                      session::SocketAddr client, bool udp_limit) {
  // `wire` and `handler` are not copied, so the caller must keep both valid until this has been
  // awaited to its end.
  auto decoded = decode_dns_message(wire);
  if (!decoded) {
    kLog.debug("dns request error: {}", dns_error_text(decoded.error()));
    co_return format_error_for(wire);
  }
  // Worked out before the next statement moves the decoded message into the handler's request.
  const std::size_t limit = udp_limit ? udp_answer_limit(*decoded) : kMaxTcpMessage;
  auto handling = handler(DnsServerRequest{std::move(*decoded), transport, client});
  auto response = co_await std::move(handling);
  // The handler may choose to give no answer; that and a response that cannot be encoded both send
  // nothing, unlike the FORMERR for undecodable input.
  if (!response) co_return std::nullopt;
  auto bytes = encode_answer_within(*response, limit);
  if (!bytes) {
    kLog.debug("dns request error: {}", dns_error_text(bytes.error()));
    co_return std::nullopt;
  }
  co_return std::move(*bytes);
}

DnsServer::DnsServer(asio::any_io_executor executor, DnsRequestHandler handler, DnsServerLimits limits)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler), limits)) {}

DnsServer::~DnsServer() { close(); }

void DnsServer::register_udp(udp::socket socket) {
  auto shared = std::make_shared<udp::socket>(std::move(socket));
  std::vector<std::shared_ptr<udp::socket>> receivers{shared};
  // The given socket counts as the first receiver, so a limit of 4 asks for three twins, and 0 or
  // 1 for none. If a twin cannot be made, the server runs with those it has.
  while (receivers.size() < state_->limits.udp_receivers) {
    auto twin = udp_twin(state_, *shared);
    if (!twin) break;
    receivers.push_back(std::move(twin));
  }
  for (auto& receiver : receivers) {
    state_->udp_sockets.push_back(receiver);
    // Copied out first because the next call moves `receiver` into the loop, which leaves the
    // pointer null.
    const auto executor = receiver->get_executor();
    spawn_listener_task(state_, executor, udp_loop(state_, std::move(receiver)));
  }
}

void DnsServer::register_tcp(tcp::acceptor acceptor, std::chrono::milliseconds request_timeout) {
  auto listener = std::make_shared<StreamListener>();
  listener->kind = StreamKind::Tcp;
  listener->acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor));
  listener->request_timeout = request_timeout;
  // Must come before the spawn, which moves `listener` away. The list gives close() its own hold
  // on the acceptor.
  state_->acceptors.push_back(listener->acceptor);
  spawn_listener_task(state_, accept_loop(state_, std::move(listener)));
}

std::expected<void, std::string> DnsServer::register_tls(tcp::acceptor acceptor,
                                                         std::chrono::milliseconds request_timeout,
                                                         const DnsServerIdentity& identity) {
  // Built before anything is registered, so a refused identity leaves no listener behind and the
  // acceptor is closed with the parameter.
  auto tls = make_server_tls_context(identity, kAlpnDot);
  if (!tls) return std::unexpected(tls.error());
  auto listener = std::make_shared<StreamListener>();
  listener->kind = StreamKind::Tls;
  listener->acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor));
  listener->request_timeout = request_timeout;
  listener->tls = std::move(*tls);
  state_->acceptors.push_back(listener->acceptor);
  spawn_listener_task(state_, accept_loop(state_, std::move(listener)));
  return {};
}

std::expected<void, std::string> DnsServer::register_https(tcp::acceptor acceptor,
                                                           std::chrono::milliseconds request_timeout,
                                                           const DnsServerIdentity& identity,
                                                           std::optional<std::string> hostname, std::string path) {
  auto tls = make_server_tls_context(identity, kAlpnH2);
  if (!tls) return std::unexpected(tls.error());
  auto listener = std::make_shared<StreamListener>();
  listener->kind = StreamKind::Https;
  listener->acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor));
  listener->request_timeout = request_timeout;
  listener->tls = std::move(*tls);
  listener->doh = DohServerOptions{std::move(hostname), std::move(path), request_timeout};
  state_->acceptors.push_back(listener->acceptor);
  spawn_listener_task(state_, accept_loop(state_, std::move(listener)));
  return {};
}

std::expected<void, std::string> DnsServer::register_h3(udp::socket socket, const DnsServerIdentity& identity,
                                                        std::optional<std::string> hostname) {
  auto server = make_doh3_server(std::move(socket), identity, std::move(hostname), state_->handler);
  if (!server) return std::unexpected(server.error());
  Doh3ServerPtr doh3 = std::move(*server);
  // close() needs this copy of the pointer; the task below takes the other one.
  state_->doh3_servers.push_back(doh3);
  spawn_listener_task(state_, serve_doh3(std::move(doh3)));
  return {};
}

asio::awaitable<std::expected<void, std::string>> DnsServer::join() {
  // A local copy keeps State alive should the DnsServer be destroyed while this waits.
  const StatePtr state = state_;
  // `running` and `fatal` are read without a lock, so this has to run on the server's strand. Each
  // ending task wakes the wait, and the loop then checks whether others are left. With no listener
  // registered it returns at once.
  while (state->running > 0 && !state->fatal) {
    state->wake.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  if (state->fatal) co_return std::unexpected(*state->fatal);
  if (state->last_error) co_return std::unexpected(*state->last_error);
  co_return std::expected<void, std::string>{};
}

void DnsServer::close() {
  const StatePtr& state = state_;
  if (state->closing) return;
  // Set before any socket is closed, so that loops woken by the closing take it for a normal end.
  // The check above makes a second call, such as the destructor's after an explicit close(), do
  // nothing.
  state->closing = true;
  boost::system::error_code ec;
  // Each receiver's socket on its own thread (at once for the one here);
  // the port is free when the last has closed.
  for (auto& socket : state->udp_sockets) {
    asio::dispatch(socket->get_executor(), [socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  for (auto& acceptor : state->acceptors) acceptor->close(ec);
  for (auto& doh3 : state->doh3_servers) doh3->close();
  // Copied so that the mutex is free while the cancellations run: a task that ends takes the same
  // mutex in ~Registered.
  std::vector<State::Connection> open;
  {
    std::lock_guard lock(state->connections_mutex);
    for (auto& [id, connection] : state->connections) open.push_back(connection);
  }
  for (auto& connection : open) {
    // Emitted on the connection's own strand, where its task uses the signal. A task that has
    // ended meanwhile leaves an expired pointer, and nothing happens.
    asio::dispatch(connection.executor, [cancel = connection.cancel] {
      if (auto signal = cancel.lock()) signal->emit(asio::cancellation_type::terminal);
    });
  }
}

}  // namespace vexo::engine::dns
