#include "engine/proxy/wg/wireguard_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/encoding/byte_order.hpp"
#include "base/log/log.hpp"
#include "engine/netstack/tunnel_checks.hpp"
#include "engine/proxy/wg/amnezia_transform.hpp"
#include "engine/proxy/wg/obf_chain.hpp"
#include "engine/proxy/wg/wg_path_loss.hpp"
#include "engine/stream/throttle_table.hpp"

namespace vexo::engine::proxy::wg {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using noise::NoiseError;
using noise::ZaviraResult;
using noise::ZaviraResultKind;
using namespace std::chrono_literals;

constexpr log::Logger kLog("vexo_wg_core::wireguard");
constexpr std::chrono::nanoseconds kTimerPace = 100ms;
constexpr std::chrono::nanoseconds kTimerFloor = 1ms;
// Datagrams the core refuses come from the network, junk or replayed, at
// any rate: one line per reason per quiet time, the next one counting
// those held back.
constexpr std::chrono::seconds kRejectedQuiet{30};

void log_rejected(stream::ThrottleTable& throttle, NoiseError error) {
  const std::string_view reason = noise::noise_error_text(error);
  const auto held_back = throttle.mark(reason);
  if (!held_back) return;
  if (*held_back == 0) {
    kLog.error("WG decapsulate failed: {}", reason);
  } else {
    kLog.error("WG decapsulate failed: {} ({} more since the last line)", reason, *held_back);
  }
}

std::chrono::nanoseconds monotonic_now() { return std::chrono::steady_clock::now().time_since_epoch(); }

noise::PeerAddress peer_address(const asio::ip::udp::endpoint& endpoint) {
  noise::PeerAddress peer;
  const auto ip = endpoint.address();
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    std::memcpy(peer.ip.data(), bytes.data(), bytes.size());
  } else {
    const auto bytes = ip.to_v6().to_bytes();
    std::memcpy(peer.ip.data(), bytes.data(), bytes.size());
    peer.v6 = true;
  }
  peer.port = endpoint.port();
  return peer;
}

std::string endpoint_string(const asio::ip::udp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  std::string text = ip.is_v6() ? std::string("[").append(ip.to_string()).append("]") : ip.to_string();
  return text.append(":").append(std::to_string(endpoint.port()));
}

std::uint32_t random_index_base() {
  std::array<std::uint8_t, 4> r{};
  noise::system_random(r);
  return encoding::load_le<std::uint32_t>(r.data()) >> 8;
}

std::string inner_address_text(const noise::InnerAddress& source) {
  if (source.v6) return asio::ip::address_v6(source.bytes).to_string();
  return asio::ip::address_v4({source.bytes[0], source.bytes[1], source.bytes[2], source.bytes[3]}).to_string();
}

std::string_view protocol_name(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return "none";
  const int version = packet[0] >> 4;
  std::uint8_t proto = 0xff;
  if (version == 4 && packet.size() >= 20) proto = packet[9];
  if (version == 6 && packet.size() >= 40) proto = packet[6];
  switch (proto) {
    case 1:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 58:
      return "icmpv6";
    default:
      return "other";
  }
}

// Holds the socket's send lock (its one token) for one scope.
class SendLock {
 public:
  static awaitable<SendLock> take(WireguardTunnelState& tunnel) {
    auto token = co_await tunnel.send_lock.pop();
    co_return SendLock(tunnel, token.value_or(0));
  }
  SendLock(SendLock&& other) noexcept : tunnel_(std::exchange(other.tunnel_, nullptr)), token_(other.token_) {}
  SendLock& operator=(SendLock&&) = delete;
  ~SendLock() { release(); }
  void release() {
    if (tunnel_ != nullptr) std::exchange(tunnel_, nullptr)->send_lock.try_push(token_);
  }

 private:
  SendLock(WireguardTunnelState& tunnel, std::uint8_t token) : tunnel_(&tunnel), token_(token) {}
  WireguardTunnelState* tunnel_;
  std::uint8_t token_;
};

awaitable<boost::system::error_code> send_datagram(WireguardTunnelState& tunnel, std::span<const std::uint8_t> bytes) {
  if (tunnel.relay) {
    stream::UdpPacket packet{.data = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                             .src_addr = {},
                             .dst_addr = session::SocketAddr{tunnel.endpoint.address(), tunnel.endpoint.port()},
                             .user = std::nullopt};
    auto sent = co_await tunnel.relay->send_to(std::move(packet));
    if (!sent) {
      kLog.debug("WG relay send failed: {}", sent.error().display());
      co_return make_error_code(boost::system::errc::io_error);
    }
    co_return boost::system::error_code{};
  }
  auto [ec, n] = co_await tunnel.socket.async_send(asio::buffer(bytes.data(), bytes.size()),
                                                   asio::as_tuple(use_awaitable));
  (void)n;
  co_return ec;
}

// Datagrams taken at once before the receive loop lets the other loops of
// its strand run (the ACKs of a download go out through the forwarding loop).
constexpr int kReceiveBurst = 32;

// One datagram into `rx`; an error ends the stream (but see the caller).
// `at_once`: take one that is there already without waiting.
awaitable<std::tuple<boost::system::error_code, std::size_t>> receive_datagram(WireguardTunnelState& tunnel,
                                                                               std::span<std::uint8_t> rx,
                                                                               bool at_once) {
  if (tunnel.relay) {
    auto packet = co_await tunnel.relay->recv_from();
    if (!packet) co_return std::tuple{make_error_code(asio::error::eof), std::size_t{0}};
    // Longer than any WireGuard message: cut, and the core refuses it.
    const std::size_t n = std::min(packet->data.size(), rx.size());
    std::copy_n(packet->data.begin(), n, rx.begin());
    co_return std::tuple{boost::system::error_code{}, n};
  }
  // A datagram that is there already is taken at once: a burst of the
  // server's packets then costs no trip through the scheduler each.
  if (at_once) {
    boost::system::error_code ec;
    const std::size_t n = tunnel.socket.receive(asio::buffer(rx.data(), rx.size()), 0, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple{ec, n};
  }
  co_return co_await tunnel.socket.async_receive(asio::buffer(rx.data(), rx.size()), asio::as_tuple(use_awaitable));
}

void zero_reserved(std::span<std::uint8_t> datagram) {
  if (datagram.size() >= 4) std::memset(datagram.data() + 1, 0, 3);
}

// Packets to send that one decapsulate and its drain produced, copied out
// of the loop's buffer (the drain overwrites it). Keeps its capacity.
class Collected {
 public:
  Collected() {
    bytes_.reserve(kWireguardBufferSize * 2);
    spans_.reserve(noise::kMaxQueuedPackets + 2);
  }
  void clear() {
    bytes_.clear();
    spans_.clear();
  }
  void add(std::span<const std::uint8_t> packet) {
    spans_.emplace_back(bytes_.size(), packet.size());
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
  }
  std::size_t size() const { return spans_.size(); }
  std::span<std::uint8_t> at(std::size_t i) { return {bytes_.data() + spans_[i].first, spans_[i].second}; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

// After a SendToPeer of decapsulate: the queued packets behind it.
void drain(noise::NoiseZavira& core, std::span<std::uint8_t> out, Collected& collected) {
  for (;;) {
    const ZaviraResult next = core.decapsulate(std::nullopt, {}, out);
    if (next.kind == ZaviraResultKind::SendToPeer) {
      collected.add(next.bytes);
      continue;
    }
    if (next.kind == ZaviraResultKind::Failed) {
      kLog.error("WG drain chain failed: {} (after {} packets)", noise::noise_error_text(next.error), collected.size());
    } else if (next.kind != ZaviraResultKind::Done) {
      kLog.warn("WG drain chain returned unexpected result type");
    }
    return;
  }
}

}  // namespace

WireguardTunnelState::WireguardTunnelState(const asio::any_io_executor& strand_executor, WireguardTunnelConfig& config,
                                           const asio::ip::udp::endpoint& peer, asio::ip::udp::socket udp_socket)
    : strand(strand_executor),
      endpoint(peer),
      endpoint_text(endpoint_string(peer)),
      endpoint_address(peer_address(peer)),
      socket(std::move(udp_socket)),
      send_lock(strand_executor, 1),
      reserved(config.reserved),
      amnezia(std::move(config.amnezia)),
      noise(config.private_key.bytes, config.peer_public_key,
            config.preshared_key ? std::optional<noise::Key>(config.preshared_key->bytes) : std::nullopt,
            config.persistent_keepalive, random_index_base(), config.options),
      allowed_ips(std::move(config.allowed_ips)),
      ipv4(config.addresses.ip.address),
      ipv4_text(asio::ip::address_v4(config.addresses.ip.address).to_string()),
      health(monotonic_now),
      stack_to_tunnel(strand_executor, kTunnelChannelCapacity),
      tunnel_to_stack(strand_executor, kTunnelChannelCapacity) {
  if (config.addresses.ipv6) ipv6 = config.addresses.ipv6->address;
  std::uint8_t token = 1;
  send_lock.try_push(token);
}

awaitable<boost::system::error_code> wireguard_udp_send(WireguardTunnelState& tunnel, std::span<std::uint8_t> message,
                                                        std::vector<std::uint8_t>& scratch) {
  if (!tunnel.amnezia && message.size() >= 4) std::memcpy(message.data() + 1, tunnel.reserved.data(), 3);
  const std::uint8_t type = message.empty() ? 0 : message[0];
  if (type == 1) kLog.info("WG udp_send: handshake-init");
  if (type == 2) kLog.info("WG udp_send: handshake-resp");
  if (type == 3) kLog.info("WG udp_send: cookie");
  if (!tunnel.amnezia) {
    SendLock lock = co_await SendLock::take(tunnel);
    co_return co_await send_datagram(tunnel, message);
  }
  if (type == 1) {
    SendLock lock = co_await SendLock::take(tunnel);
    for (const auto& packet : amnezia_i_chain_packets(*tunnel.amnezia)) {
      if (auto ec = co_await send_datagram(tunnel, packet)) co_return ec;
    }
    for (const auto& packet : amnezia_junk_packets(*tunnel.amnezia)) {
      if (auto ec = co_await send_datagram(tunnel, packet)) co_return ec;
    }
    // Another sender may put one datagram between the junk and the
    // initiation.
    lock.release();
  }
  SendLock lock = co_await SendLock::take(tunnel);
  // Under the lock: a transformed initiation picks the header values that
  // every later message of this sender and the others uses.
  amnezia_transform_outgoing(*tunnel.amnezia, message, scratch);
  co_return co_await send_datagram(tunnel, scratch);
}

awaitable<void> wireguard_udp_recv(std::shared_ptr<WireguardTunnelState> tunnel) {
  WireguardTunnelState& t = *tunnel;
  if (!t.relay) {
    boost::system::error_code ec;
    t.socket.non_blocking(true, ec);
  }
  // Received into at full size, never resized: resizing a vector up again
  // would zero the whole buffer for every datagram.
  std::vector<std::uint8_t> rx(kWireguardBufferSize);
  // With AmneziaWG the transform works on a vector of its own, and a copy
  // of the datagram as it came is kept for the data-only re-read.
  std::vector<std::uint8_t> unmasked;
  std::vector<std::uint8_t> kept;
  if (t.amnezia) {
    unmasked.reserve(kWireguardBufferSize);
    kept.reserve(kWireguardBufferSize);
  }
  std::vector<std::uint8_t> out(kWireguardBufferSize);
  std::vector<std::uint8_t> scratch;
  scratch.reserve(kWireguardBufferSize);
  Collected collected;
  PathLossTracker loss(monotonic_now());
  stream::ThrottleTable rejected({}, kRejectedQuiet);
  const std::string& endpoint = t.endpoint_text;

  int burst = 0;
  for (;;) {
    const bool at_once = ++burst < kReceiveBurst;
    if (!at_once) burst = 0;
    auto [ec, n] = co_await receive_datagram(t, rx, at_once);
    if (ec == asio::error::connection_refused || ec == asio::error::message_size ||
        ec == asio::error::connection_reset) {
      // An ICMP error for an earlier send: the socket is still good.
      kLog.debug("WG udp_recv: socket error, going on", {{"error", ec.message()}});
      continue;
    }
    if (ec) {
      kLog.warn("WG udp_recv: rx stream closed — receiving task exiting");
      co_return;
    }
    std::span<std::uint8_t> datagram(rx.data(), n);
    if (datagram.empty()) {
      // An empty datagram means "send the queue" to the core: never hand it
      // one from the network.
      continue;
    }

    bool keep_copy = false;
    if (t.amnezia) {
      kept.assign(datagram.begin(), datagram.end());
      unmasked.assign(datagram.begin(), datagram.end());
      if (!amnezia_transform_incoming(*t.amnezia, unmasked, false)) {
        kLog.trace("AWG: dropping obf/junk packet, size={}", n);
        continue;
      }
      datagram = unmasked;
      keep_copy = !datagram.empty() && datagram[0] != 4;
    }

    const std::uint8_t type = datagram[0];
    if (type <= 3) {
      kLog.debug("WG udp_recv: control candidate", {{"endpoint", endpoint}, {"len", datagram.size()}});
    } else if (type >= 5) {
      kLog.warn("WG udp_recv: unknown type", {{"endpoint", endpoint}, {"len", datagram.size()}});
    }

    ZaviraResult result;
    bool reread = false;
    bool give_up = false;
    collected.clear();
    {
      std::lock_guard lock(t.noise_mutex);
      zero_reserved(datagram);
      result = t.noise.decapsulate(t.endpoint_address, datagram, out);
      if (result.kind == ZaviraResultKind::Failed && keep_copy && amnezia_transform_incoming(*t.amnezia, kept, true)) {
        datagram = kept;
        zero_reserved(datagram);
        const ZaviraResult again = t.noise.decapsulate(t.endpoint_address, datagram, out);
        if (again.kind == ZaviraResultKind::Failed) {
          log_rejected(rejected, again.error);
          give_up = true;
        } else {
          kLog.trace("AWG: a control candidate stole a data packet; recovered {} bytes on re-read", datagram.size());
          result = again;
          reread = true;
        }
      }
      if (!give_up && result.kind == ZaviraResultKind::SendToPeer) {
        collected.add(result.bytes);
        drain(t.noise, out, collected);
      }
    }
    if (give_up) continue;

    const bool transport = datagram[0] == 4;
    if (type <= 3 && !reread && result.kind != ZaviraResultKind::Failed) {
      if (type == 2 || type == 3) t.health.note_control_reply();
      if (type == 2) t.health.note_handshake_done();
      const char* what = type == 1 ? "handshake-init (unexpected for client)" : type == 2 ? "handshake-resp" : "cookie";
      kLog.info(std::string("WG udp_recv: ") + what, {{"endpoint", endpoint}, {"len", datagram.size()}});
    }

    switch (result.kind) {
      case ZaviraResultKind::Done:
        if (transport) {
          t.health.note_keepalive();
          if (auto report = track_path_datagram(loss, datagram, monotonic_now())) report_path_loss(endpoint, *report);
        }
        break;
      case ZaviraResultKind::Failed:
        if (transport && (result.error == NoiseError::WrongIndex || result.error == NoiseError::NoCurrentSession)) {
          t.health.note_foreign_session_packet();
          kLog.trace("WG: a transport packet for session {}, which this client does not hold: {}",
                     transport_receiver_index(datagram).value_or(0), noise::noise_error_text(result.error));
        } else {
          log_rejected(rejected, result.error);
        }
        break;
      case ZaviraResultKind::SendToPeer:
        for (std::size_t i = 0; i < collected.size(); ++i) {
          if (auto failed = co_await wireguard_udp_send(t, collected.at(i), scratch)) {
            kLog.error("failed to send WG packet to endpoint: {}", failed.message());
          }
        }
        break;
      case ZaviraResultKind::DeliverIPv4:
      case ZaviraResultKind::DeliverIPv6: {
        if (auto report = track_path_datagram(loss, datagram, monotonic_now())) report_path_loss(endpoint, *report);
        t.health.note_data_received();
        kLog.trace("Received IP packet");
        const std::span<const std::uint8_t> packet = result.bytes;
        if (!netstack::packet_source_allowed(packet, t.allowed_ips)) {
          kLog.trace("received packet from {} which is not in allowed_ips", inner_address_text(result.source));
          break;
        }
        if (!netstack::packet_for_stack(packet, t.ipv4, t.ipv6)) {
          kLog.warn("wg stack received unknown data");
          break;
        }
        // The one copy of the data path: the stack owns what it is handed.
        TunnelPacket delivered = t.packet_pool ? t.packet_pool->filled(packet)
                                               : TunnelPacket(packet.begin(), packet.end());
        if (!co_await t.tunnel_to_stack.push(std::move(delivered))) {
          kLog.error("failed to send packet to virtual device: {}", "channel closed");
        }
        break;
      }
    }
  }
}

awaitable<void> wireguard_timers_task(WireguardTunnelState& tunnel, ZaviraResult result, std::span<std::uint8_t> buffer,
                                      std::vector<std::uint8_t>& scratch, asio::steady_timer& timer) {
  for (;;) {
    switch (result.kind) {
      case ZaviraResultKind::Done: {
        std::chrono::nanoseconds due;
        {
          std::lock_guard lock(tunnel.noise_mutex);
          due = tunnel.noise.next_timer_due();
        }
        // A due time already past (the core's bound is a lower one) still
        // waits a little, so that the loop never spins.
        timer.expires_after(std::clamp<std::chrono::nanoseconds>(due - monotonic_now(), kTimerFloor, kTimerPace));
        co_await timer.async_wait(use_awaitable);
        co_return;
      }
      case ZaviraResultKind::Failed:
        if (result.error == NoiseError::ConnectionExpired) {
          kLog.warn("wireguard connection expired");
          std::lock_guard lock(tunnel.noise_mutex);
          result = tunnel.noise.format_handshake_initiation(buffer, false);
          continue;
        }
        kLog.error("wireguard error: {}", noise::noise_error_text(result.error));
        co_return;
      case ZaviraResultKind::SendToPeer:
        if (auto ec = co_await wireguard_udp_send(tunnel, result.bytes, scratch)) {
          kLog.error("failed to send packet: {}", ec.message());
        }
        co_return;
      default:
        kLog.error("unexpected result from wireguard");
        co_return;
    }
  }
}

awaitable<void> wireguard_heartbeat_loop(std::shared_ptr<WireguardTunnelState> tunnel) {
  WireguardTunnelState& t = *tunnel;
  std::vector<std::uint8_t> buffer(kWireguardBufferSize);
  std::vector<std::uint8_t> scratch;
  scratch.reserve(kWireguardBufferSize);
  asio::steady_timer timer(t.strand);
  for (;;) {
    ZaviraResult result;
    {
      std::lock_guard lock(t.noise_mutex);
      result = t.noise.update_timers(buffer);
    }
    co_await wireguard_timers_task(t, result, buffer, scratch, timer);
    wireguard_traffic_watch(t.health, t.endpoint_text, t.ipv4_text);
    if (t.health.take_handshake_request()) {
      {
        std::lock_guard lock(t.noise_mutex);
        result = t.noise.format_handshake_initiation(buffer, true);
      }
      co_await wireguard_timers_task(t, result, buffer, scratch, timer);
    }
  }
}

awaitable<void> wireguard_encapsulate_loop(std::shared_ptr<WireguardTunnelState> tunnel) {
  WireguardTunnelState& t = *tunnel;
  std::vector<std::uint8_t> buffer(kWireguardBufferSize);
  std::vector<std::uint8_t> scratch;
  scratch.reserve(kWireguardBufferSize);
  for (;;) {
    std::optional<TunnelPacket> packet = co_await t.stack_to_tunnel.pop();
    if (!packet) {
      kLog.trace("no active connection, stopping");
      co_return;
    }
    // Never the packet's bytes: only what it is.
    if (kLog.enabled(log::Level::Trace)) {
      kLog.trace("Sending IP packet", {{"len", packet->size()}, {"protocol", protocol_name(*packet)}});
    }
    ZaviraResult result;
    {
      std::lock_guard lock(t.noise_mutex);
      result = t.noise.encapsulate(*packet, buffer);
    }
    switch (result.kind) {
      case ZaviraResultKind::SendToPeer:
        // The message stays in this loop's buffer: nothing else writes it.
        if (auto ec = co_await wireguard_udp_send(t, result.bytes, scratch)) {
          kLog.error("failed to send packet: {}", ec.message());
        } else {
          t.health.note_sent_packet(*packet);
        }
        break;
      case ZaviraResultKind::Failed:
        kLog.error("failed to encapsulate packet: {}", noise::noise_error_text(result.error));
        break;
      case ZaviraResultKind::Done:
        break;
      default:
        kLog.error("unexpected result from encapsulate");
        break;
    }
    if (t.packet_pool) t.packet_pool->release(std::move(*packet));
  }
}

awaitable<void> wireguard_forwarding_task(std::shared_ptr<WireguardTunnelState> tunnel) {
  using namespace asio::experimental::awaitable_operators;
  const auto ended = co_await (wireguard_encapsulate_loop(tunnel) || wireguard_heartbeat_loop(tunnel) ||
                               wireguard_udp_recv(tunnel));
  switch (ended.index()) {
    case 0:
      kLog.warn("WG polling: forwarding task exited — tunnel will stop");
      break;
    case 1:
      kLog.warn("WG polling: heartbeat task exited — tunnel will stop");
      break;
    default:
      kLog.warn("WG polling: receiving task exited — tunnel will stop");
      break;
  }
}

std::unique_ptr<WireguardTunnel> WireguardTunnel::start(const asio::any_io_executor& executor,
                                                        WireguardTunnelConfig config,
                                                        const asio::ip::udp::endpoint& endpoint,
                                                        asio::ip::udp::socket socket) {
  const asio::any_io_executor strand = asio::make_strand(executor);
  return spawn(std::make_shared<WireguardTunnelState>(strand, config, endpoint, std::move(socket)));
}

std::unique_ptr<WireguardTunnel> WireguardTunnel::start(const asio::any_io_executor& executor,
                                                        WireguardTunnelConfig config,
                                                        const asio::ip::udp::endpoint& endpoint,
                                                        stream::ProxyDatagramPtr relay) {
  const asio::any_io_executor strand = asio::make_strand(executor);
  auto state = std::make_shared<WireguardTunnelState>(strand, config, endpoint, asio::ip::udp::socket(strand));
  state->relay = std::move(relay);
  return spawn(std::move(state));
}

std::unique_ptr<WireguardTunnel> WireguardTunnel::spawn(std::shared_ptr<WireguardTunnelState> state) {
  const asio::any_io_executor strand = state->strand;
  auto control = std::make_shared<Control>();
  asio::co_spawn(
      strand, wireguard_forwarding_task(state),
      asio::bind_cancellation_slot(control->signal.slot(), [control, state](const std::exception_ptr& error) {
        state->stack_to_tunnel.close();
        state->tunnel_to_stack.close();
        control->finished.store(true);
        if (!error) return;
        // A stop ends the loops with operation_aborted; anything
        // else is a fault worth a line.
        try {
          std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
          if (e.code() != asio::error::operation_aborted) kLog.error("WG polling: {}", e.what());
        } catch (const std::exception& e) {
          kLog.error("WG polling: {}", e.what());
        }
      }));
  return std::unique_ptr<WireguardTunnel>(new WireguardTunnel(std::move(state), std::move(control)));
}

void WireguardTunnel::share_packet_pool(stream::ChunkPoolPtr pool) {
  asio::post(state_->strand,
             [state = state_, pool = std::move(pool)]() mutable { state->packet_pool = std::move(pool); });
}

void WireguardTunnel::stop() {
  if (control_->stopped.exchange(true)) return;
  // The signal belongs to the task's strand.
  asio::post(state_->strand, [control = control_, state = state_] {
    if (control->finished.load()) return;
    control->signal.emit(asio::cancellation_type::terminal);
    // Another outbound's channel may not heed the cancel: closing it ends
    // the pending receive.
    if (state->relay) {
      asio::co_spawn(
          state->strand,
          [](std::shared_ptr<WireguardTunnelState> s) -> awaitable<void> { (void)co_await s->relay->close(); }(state),
          asio::detached);
    }
  });
}

WireguardTunnel::~WireguardTunnel() { stop(); }

}  // namespace vexo::engine::proxy::wg
