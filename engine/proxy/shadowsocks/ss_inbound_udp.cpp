/*
 * Serves a Shadowsocks listener's UDP side: client datagrams are opened into packets for the
 * dispatcher, and its answers are sealed for the client they go back to. udp_side drives it: it
 * binds a socket on a fresh strand, wraps it in an InboundShadowsocksDatagram, hands that to the
 * dispatcher, stores the flow in a UdpFlowSlot and starts over when the user list gets newer.
 * Receiving and sending meet in the control map, where recv_from leaves the session values that
 * flush needs for a 2022 cipher. The socket is shared, so closing it through the slot also ends a
 * receive waiting inside the dispatcher's flow.
 */
#include "engine/proxy/shadowsocks/ss_inbound_udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/log/log.hpp"
#include "engine/proxy/shadowsocks/ss_datagram.hpp"
#include "engine/proxy/shadowsocks/ss_inbound.hpp"
#include "engine/proxy/shadowsocks/ss_stream.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/strand.hpp"

namespace vexo::engine::proxy::shadowsocks {

namespace asio = boost::asio;
using asio::ip::udp;
using session::IoError;
using session::IoErrorKind;
using session::Session;
using session::SocksAddr;
using stream::UdpPacket;

namespace {

constexpr log::Logger kLog("vexo_wg_core::shadowsocks");
// Awaits with this token yield the error code as a value instead of throwing, so each caller has
// to look at it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Expired control entries are looked for at most this often.
constexpr std::chrono::seconds kSweepEvery{5};
// A restart waits this long after closing the old flow before binding.
constexpr std::chrono::milliseconds kRestartPause{50};
constexpr std::chrono::milliseconds kRebindRetry{100};

std::string codec_result_text(const codec::CodecResult<codec::UdpPacket>& result) {
  if (!result) return fmt::format("Err({})", result.error().text);
  return fmt::format("Ok(addr: {}, len: {}, session: {})", session::socks_addr_display(result->address),
                     result->payload.size(), result->control ? "2022" : "none");
}

}  // namespace

// Ports are not compared: a client on the listener's own IP passes from whatever source port it
// uses.
bool udp_client_admitted(const SocketAddr& client, const SocketAddr& bound) {
  const SocketAddr peer = stream::canonical_socket_addr(client);
  if (peer.ip.is_loopback()) return true;
  const SocketAddr own = stream::canonical_socket_addr(bound);
  // A socket on the unspecified address has no one own address to compare
  // with: only loopback clients are known to be on this host.
  return !own.ip.is_unspecified() && peer.ip == own.ip;
}

// The read buffer is allocated once and reused by each receive, so only one recv_from may be
// waiting at a time.
InboundShadowsocksDatagram::InboundShadowsocksDatagram(Setup setup, std::uint64_t server_session_id, NowFn now)
    : setup_(std::move(setup)),
      read_buffer_(kUdpReadBuffer),
      server_session_id_(server_session_id),
      now_(std::move(now)) {}

std::string InboundShadowsocksDatagram::debug_text() const {
  return fmt::format("InboundShadowsocksDatagram {{ server_session_id: {}, socket: {} }}", server_session_id_,
                     session::to_string(setup_.bound));
}

bool InboundShadowsocksDatagram::admitted(const SocketAddr& client) const {
  return setup_.allow_lan || udp_client_admitted(client, setup_.bound);
}

// Runs before an insertion and leaves fewer than `most` entries, so the map never grows past the
// limit. With a limit of 4096 and 4096 entries, none idle for 60 s, the oldest is erased and the
// new client becomes number 4096 again.
void InboundShadowsocksDatagram::expire(Clock::time_point at) {
  // A limit of 0 counts as 1, which also means the map is not empty when the oldest entry is
  // looked up below.
  const std::size_t most = std::max<std::size_t>(setup_.max_control_entries, 1);
  // A full map is swept even if the last sweep was a second ago; otherwise the interval has to
  // pass first.
  if (at - last_sweep_ < kSweepEvery && control_.size() < most) return;
  last_sweep_ = at;
  std::erase_if(control_, [&](const auto& item) { return at - item.second.last_used >= kControlIdle; });
  if (control_.size() < most) return;
  auto oldest = std::min_element(control_.begin(), control_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
  control_.erase(oldest);
}

// A known client keeps its packet_id even when its session id is new, so the count goes on; only a
// new entry starts at 0.
void InboundShadowsocksDatagram::remember(const SocketAddr& client, const codec::UdpControl& values) {
  const Clock::time_point at = now();
  auto found = control_.find(client);
  if (found == control_.end()) {
    // Has to come before the insertion: a new entry's last_used is still unset, so it would look
    // like the oldest and could be erased at once.
    expire(at);
    ControlEntry entry;
    entry.server_session_id = server_session_id_;
    found = control_.emplace(client, std::move(entry)).first;
  }
  found->second.client_session_id = values.client_session_id;
  found->second.user = values.user;
  found->second.last_used = at;
}

// An unknown client is ignored, not added. The address must be in canonical form, as the map's
// keys are.
void InboundShadowsocksDatagram::set_packet_id(const SocketAddr& client, std::uint64_t id) {
  if (auto found = control_.find(client); found != control_.end()) found->second.packet_id = id;
}

asio::awaitable<std::optional<UdpPacket>> InboundShadowsocksDatagram::recv_from() {
  udp::socket& socket = *setup_.socket;
  for (;;) {
    if (!socket.is_open()) co_return std::nullopt;
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(read_buffer_), from, kTuple);
    // The socket may have been closed while the receive waited, so is_open is asked again,
    // whatever the error code says.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket.is_open()) {
      co_return std::nullopt;
    }
    // ICMP errors of earlier answers (a client gone) concern no one here.
    if (ec) continue;
    // flush looks the client up by its canonical address too; both sides must use the same form or
    // a 2022 answer would miss its entry.
    const SocketAddr client = stream::canonical_socket_addr(stream::from_endpoint(from));
    if (!admitted(client)) {
      kLog.debug("Datagram from {} is not allowed. Listening at {}", session::to_string(client),
                 session::to_string(setup_.bound));
      continue;
    }
    // Only the first n bytes belong to this datagram; the rest of the buffer may hold an earlier,
    // longer one.
    auto opened = codec::decode_client_packet(setup_.config, *setup_.context, setup_.users,
                                              std::span<const std::uint8_t>(read_buffer_.data(), n));
    kLog.debug("recv udp packet from inbound: {}", log::lazy([&] { return codec_result_text(opened); }));
    if (!opened) {
      kLog.error("failed to receive udp packet: {}", opened.error().text);
      continue;
    }
    // Checked before remember, so a datagram with an invalid destination neither creates nor
    // refreshes a control entry.
    if (auto checked = session::check_destination(opened->address); !checked) {
      kLog.debug("udp packet from {} names an invalid destination: {}", session::to_string(client),
                 checked.error().message());
      continue;
    }
    UdpPacket packet;
    if (opened->control) {
      remember(client, *opened->control);
      if (setup_.users && opened->control->user) packet.user = opened->control->user->name;
    }
    packet.data = std::move(opened->payload);
    // The answer must come back with this address as its dst_addr; flush finds the client by it.
    packet.src_addr = client;
    packet.dst_addr = std::move(opened->address);
    co_return packet;
  }
}

// Replaces a packet still pending from an earlier failed flush; there is no queue.
asio::awaitable<IoResult<void>> InboundShadowsocksDatagram::send_to(UdpPacket packet) {
  pending_ = std::move(packet);
  flushed_ = false;
  kLog.debug("start sending udp packet: {}", log::lazy([&] { return stream::debug_text(*pending_); }));
  co_return co_await flush();
}

// The flag is read first, so a flush with nothing new to send succeeds. Errors up to and including
// a failed send leave the packet pending, and the next flush or close tries it again.
asio::awaitable<IoResult<void>> InboundShadowsocksDatagram::flush() {
  if (flushed_) co_return IoResult<void>{};
  if (!pending_) {
    kLog.debug("no udp packet to send");
    co_return std::unexpected(IoError::other("no packet to send"));
  }
  auto client = session::expect_socket_addr(pending_->dst_addr);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const SocketAddr to = stream::canonical_socket_addr(*client);

  codec::UdpControl values;
  ControlEntry* entry = nullptr;
  if (codec::is_2022(setup_.config.cipher)) {
    auto found = control_.find(to);
    if (found == control_.end()) {
      // Sealing without the client's session values would fall back to the
      // server key, which a 2022 client with an identity key cannot open.
      kLog.error("no control entry for client {} - dropping response to avoid iPSK fallback", session::to_string(to));
      // The dropped answer counts as flushed and the caller sees success, so one expired client
      // does not look like a broken channel.
      pending_.reset();
      flushed_ = true;
      co_return IoResult<void>{};
    }
    entry = &found->second;
    // The highest id is never sent, since counting on from it would wrap to 0. Id 2^64-2 still
    // goes out and becomes 2^64-1, and the next answer to that client fails here.
    if (entry->packet_id == std::numeric_limits<std::uint64_t>::max()) {
      kLog.error("packet_id overflow, closing socket");
      co_return std::unexpected(IoError::other("packet_id overflow"));
    }
    values = {entry->client_session_id, entry->server_session_id, entry->packet_id, entry->user};
  }
  auto sealed = codec::encode_server_packet(setup_.config, *setup_.context, values, pending_->src_addr, pending_->data);
  if (!sealed) co_return std::unexpected(codec_io_error(sealed.error()));
  // The sealed bytes live in this coroutine's frame, so they stay valid until the send completes.
  auto [ec, n] = co_await setup_.socket->async_send_to(asio::buffer(*sealed), stream::to_udp_endpoint(to), kTuple);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  kLog.debug("send udp packet to client {}", log::lazy([&] { return stream::debug_text(*pending_); }));
  // After the await `entry` only tells that the cipher is a 2022 one. It must not be dereferenced,
  // because a receive may have erased what it points to; hence the new lookup.
  if (entry != nullptr) {
    // The map may have changed while the send waited.
    if (auto found = control_.find(to); found != control_.end()) {
      ++found->second.packet_id;
      found->second.last_used = now();
    }
  }
  pending_.reset();
  flushed_ = true;
  // Reported only after the packet is marked as flushed, so a partly written datagram is not sent
  // again.
  if (n != sealed->size()) {
    co_return std::unexpected(IoError::other(fmt::format("failed to write entire datagram, written: {}", n)));
  }
  co_return IoResult<void>{};
}

// The socket is closed even if the last flush failed, and the caller gets the flush's result; an
// error from closing is dropped.
asio::awaitable<IoResult<void>> InboundShadowsocksDatagram::close() {
  auto flushed = co_await flush();
  boost::system::error_code ec;
  setup_.socket->close(ec);
  co_return flushed;
}

// ------------------------------------------------------------ the UDP side

// The flow a listen_udp runs: its strand, the dispatcher's close handle and
// the socket, shared with the datagram object.
struct RunningUdp {
  asio::any_io_executor executor;
  inbound::FlowCloseHandle handle;
  std::shared_ptr<udp::socket> socket;

  // On the flow's strand: the socket first (a pending receive ends), then
  // the dispatcher's flow.
  static void close_on_strand(RunningUdp& running) {
    boost::system::error_code ec;
    running.socket->close(ec);
    running.handle.close();
  }
};

// Holds at most one flow. take empties the slot under the lock, so if a stop and a restart
// compete, just one of them gets the flow and closes it.
struct UdpFlowSlot {
  std::mutex mutex;
  std::optional<RunningUdp> running;

  std::optional<RunningUdp> take() {
    std::lock_guard lock(mutex);
    return std::exchange(running, std::nullopt);
  }
  void put(RunningUdp flow) {
    std::lock_guard lock(mutex);
    running = std::move(flow);
  }
};

std::shared_ptr<UdpFlowSlot> make_udp_flow_slot() { return std::make_shared<UdpFlowSlot>(); }

// Only posts the closing and returns, so the socket may still be open for a moment afterwards. An
// empty slot is fine.
void stop_udp_flow(UdpFlowSlot& slot) {
  auto running = slot.take();
  if (!running) return;
  // Copied first, because the flow is moved into the handler in the same call that needs the
  // executor.
  const asio::any_io_executor executor = running->executor;
  asio::post(executor, [flow = std::move(*running)]() mutable { RunningUdp::close_on_strand(flow); });
}

namespace {

// Ends the flow before the coroutine goes on, so the address is free.
asio::awaitable<void> close_running(UdpFlowSlot& slot) {
  auto running = slot.take();
  if (!running) co_return;
  const asio::any_io_executor executor = running->executor;
  auto close = [flow = std::move(*running)]() mutable -> asio::awaitable<void> {
    RunningUdp::close_on_strand(flow);
    co_return;
  };
  // Resumes here once the closing has run on the flow's strand, unlike stop_udp_flow, which does
  // not wait.
  co_await asio::co_spawn(executor, std::move(close), asio::use_awaitable);
}

// Binds the listener's address; after a restart the address may still be
// held for a moment (by the old flow's last steps, or by another process),
// so the bind is tried again until `limit`.
asio::awaitable<IoResult<udp::socket>> bind_udp(const asio::any_io_executor& executor, SocketAddr addr,
                                                std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto socket = stream::new_udp_socket(executor, addr, nullptr, std::nullopt);
    // Only an address in use is worth waiting for; other errors return at once. The deadline is
    // checked after an attempt, so a limit of 0 still gives one try.
    if (socket || socket.error().kind() != IoErrorKind::AddrInUse || std::chrono::steady_clock::now() >= give_up) {
      co_return socket;
    }
    pause.expires_after(kRebindRetry);
    (void)co_await pause.async_wait(kTuple);
  }
}

// Takes its arguments by value, so they live in the coroutine's frame while it runs on the flow's
// strand.
asio::awaitable<inbound::FlowCloseHandle> dispatch_flow(InboundDispatcherPtr dispatcher, Session session,
                                                        stream::ProxyDatagramPtr channel) {
  co_return co_await dispatcher->dispatch_datagram(std::move(session), std::move(channel));
}

// Stops the flow when the side ends, cancelled or not.
struct StopOnExit {
  std::shared_ptr<UdpFlowSlot> slot;
  ~StopOnExit() { stop_udp_flow(*slot); }
};

asio::awaitable<IoResult<void>> udp_side(ShadowsocksInboundOptions options, InboundDispatcherPtr dispatcher,
                                         UsersReceiver users, std::shared_ptr<UdpFlowSlot> slot) {
  const StopOnExit guard{slot};
  const auto executor = co_await asio::this_coro::executor;
  for (bool restart = false;; restart = true) {
    // Built anew on each pass, because the setup below moves it away.
    auto config = inbound_config(options);
    if (!config) co_return std::unexpected(std::move(config.error()));
    // Read before the list itself: a change in between then makes wait_newer return at once and
    // costs one more restart, while the other order could miss it.
    const std::uint64_t seen = users.version();
    codec::UserManagerPtr manager = build_user_manager(config->cipher, users.get(), options.addr);

    // The flow runs on a strand of its own, its socket bound to it.
    const auto flow_executor = stream::new_strand(executor);
    // The first bind gets no retries, so a port already taken at startup is reported right away.
    auto bound = co_await bind_udp(flow_executor, options.addr,
                                   restart ? options.rebind_limit : std::chrono::milliseconds(0));
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    auto socket = std::make_shared<udp::socket>(std::move(*bound));
    InboundShadowsocksDatagram::Setup setup{
        socket,       std::move(*config), std::make_shared<codec::Context>(), std::move(manager),
        options.addr, options.allow_lan};
    // A restart begins with a new server session id and an empty control map, so 2022 clients need
    // to send again before they can be answered.
    auto channel = std::make_unique<InboundShadowsocksDatagram>(std::move(setup), random_session_id());
    kLog.debug("shadowsocks inbound {}: UDP serving as {}", session::to_string(options.addr), channel->debug_text());

    Session session;
    session.network = session::Network::Udp;
    session.inbound_type = session::Type::Shadowsocks;
    // One session covers all clients, so its source is the listener; each packet names its own
    // client in src_addr.
    session.source = options.addr;
    session.so_mark = options.fw_mark;
    auto handle = co_await asio::co_spawn(
        flow_executor, dispatch_flow(dispatcher, std::move(session), std::move(channel)), asio::use_awaitable);
    slot->put(RunningUdp{flow_executor, std::move(handle), std::move(socket)});

    auto newer = co_await users.wait_newer(seen);
    if (!newer) {
      // No sender is left, so the list cannot change: serve until the
      // listener is stopped.
      asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
      (void)co_await forever.async_wait(kTuple);
      co_return std::unexpected(IoError(IoErrorKind::Interrupted, "listener stopped"));
    }
    kLog.info("shadowsocks inbound {}: user list changed, restarting UDP socket", session::to_string(options.addr));
    co_await close_running(*slot);
    asio::steady_timer pause(executor, kRestartPause);
    (void)co_await pause.async_wait(kTuple);
  }
}

}  // namespace

// With UDP off the result is a coroutine that succeeds at once. Otherwise udp_side gets copies of
// the members, so it does not refer back to this object.
asio::awaitable<IoResult<void>> ShadowsocksInbound::listen_udp() const {
  if (!options_.udp) return []() -> asio::awaitable<IoResult<void>> { co_return IoResult<void>{}; }();
  return udp_side(options_, dispatcher_, users_, udp_slot_);
}

}  // namespace vexo::engine::proxy::shadowsocks
