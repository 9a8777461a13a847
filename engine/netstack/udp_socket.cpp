#include "engine/netstack/udp_socket.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/netstack/builders.hpp"

namespace vexo::engine::netstack {

namespace {

// The most payload one datagram holds: the UDP length field, and for IPv4
// the IP total length as well.
std::size_t max_payload(bool v6) { return v6 ? 0xFFFF - kUdpHeader : 0xFFFF - kIpv4MinHeader - kUdpHeader; }

// A ring of datagram slots whose payloads lie whole in one block of bytes
// (so a datagram is one span), the block used as a ring too: a payload
// that does not fit before the block's end starts again at its front.
class DatagramRing {
 public:
  struct Slot {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool wraps = false;  // placed at the front because the end had no room
    IpEndpoint remote;   // the destination of a datagram to send, the source of one received
    IpAddress local;
  };

  DatagramRing(std::size_t slots, std::size_t bytes) : slots_(slots), bytes_(bytes) {}

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == slots_.size(); }
  std::size_t capacity() const { return bytes_.size(); }

  // Where `size` bytes would go, or none.
  std::optional<std::pair<std::size_t, bool>> place(std::size_t size) const {
    if (full()) return std::nullopt;
    if (count_ == 0) return size <= bytes_.size() ? std::optional(std::pair{std::size_t{0}, false}) : std::nullopt;
    const std::size_t read = front().offset;
    if (wrapped_) return read - write_ >= size ? std::optional(std::pair{write_, false}) : std::nullopt;
    if (bytes_.size() - write_ >= size) return std::pair{write_, false};
    if (read >= size) return std::pair{std::size_t{0}, true};
    return std::nullopt;
  }

  bool push(ConstBytes payload, const IpEndpoint& remote, const IpAddress& local) {
    const auto at = place(payload.size());
    if (!at) return false;
    if (count_ == 0) {
      write_ = 0;
      wrapped_ = false;
    }
    Slot& s = slots_[(head_ + count_) % slots_.size()];
    s = Slot{at->first, payload.size(), at->second, remote, local};
    if (!payload.empty()) std::memcpy(bytes_.data() + s.offset, payload.data(), payload.size());
    if (s.wraps) wrapped_ = true;
    write_ = s.offset + s.size;
    ++count_;
    return true;
  }

  const Slot& front() const { return slots_[head_]; }
  ConstBytes payload(const Slot& s) const { return ConstBytes(bytes_.data() + s.offset, s.size); }

  void pop() {
    if (count_ == 0) return;
    head_ = (head_ + 1) % slots_.size();
    --count_;
    if (count_ == 0) {
      write_ = 0;
      wrapped_ = false;
    } else if (front().wraps) {
      // The tail before the block's end is all read: the live bytes are
      // one run again.
      wrapped_ = false;
    }
  }

  void clear() {
    head_ = count_ = write_ = 0;
    wrapped_ = false;
  }

 private:
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t write_ = 0;  // one past the newest payload
  bool wrapped_ = false;   // the newest payloads lie before the oldest
};

}  // namespace

struct UdpSocket::Control {
  explicit Control(const UdpConfig& config)
      : config(config),
        tx(std::max<std::size_t>(config.slots, 1), config.payload_bytes),
        rx(std::max<std::size_t>(config.slots, 1), config.payload_bytes) {}

  UdpConfig config;
  std::uint16_t port = 0;
  DatagramRing tx;
  DatagramRing rx;
  Stats stats;
};

UdpSocket::UdpSocket(const UdpConfig& config) : c_(std::make_unique<Control>(config)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

std::expected<void, SocketError> UdpSocket::bind(std::uint16_t port) {
  if (port == 0) return std::unexpected(SocketError::unaddressable);
  if (c_->port != 0) return std::unexpected(SocketError::already_bound);
  c_->port = port;
  return {};
}

void UdpSocket::close() {
  c_->port = 0;
  c_->tx.clear();
  c_->rx.clear();
}

bool UdpSocket::is_bound() const { return c_->port != 0; }
std::uint16_t UdpSocket::port() const { return c_->port; }

bool UdpSocket::can_send() const { return c_->tx.place(1).has_value(); }
bool UdpSocket::can_recv() const { return !c_->rx.empty(); }

std::expected<void, SocketError> UdpSocket::send(ConstBytes payload, const IpEndpoint& remote, const IpAddress& local) {
  if (c_->port == 0) return std::unexpected(SocketError::not_bound);
  if (remote.port == 0 || remote.address.is_unspecified() || local.is_unspecified() || remote.address.v6 != local.v6) {
    return std::unexpected(SocketError::unaddressable);
  }
  if (payload.size() > c_->tx.capacity() || payload.size() > max_payload(local.v6)) {
    return std::unexpected(SocketError::too_large);
  }
  if (!c_->tx.push(payload, remote, local)) return std::unexpected(SocketError::buffer_full);
  return {};
}

std::expected<UdpReceived, SocketError> UdpSocket::peek() const {
  if (c_->rx.empty()) return std::unexpected(SocketError::exhausted);
  const auto& s = c_->rx.front();
  return UdpReceived{c_->rx.payload(s), s.remote, s.local};
}

void UdpSocket::consume() { c_->rx.pop(); }

bool UdpSocket::accepts(const IpPacket&, const UdpHeader& udp) const {
  return c_->port != 0 && udp.destination_port == c_->port;
}

void UdpSocket::process(const IpPacket& ip, const UdpHeader& udp) {
  const IpEndpoint source{IpAddress::from_bytes(ip.source), udp.source_port};
  if (!c_->rx.push(udp.payload, source, IpAddress::from_bytes(ip.destination))) {
    ++c_->stats.dropped_full;
    return;
  }
  ++c_->stats.received;
}

std::optional<std::size_t> UdpSocket::dispatch(MutableBytes out, std::size_t mtu) {
  const MutableBytes room = out.first(std::min(out.size(), mtu));
  while (!c_->tx.empty()) {
    const auto& s = c_->tx.front();
    const UdpParams udp{c_->port, s.remote.port};
    const ConstBytes payload = c_->tx.payload(s);
    std::optional<MutableBytes> built;
    if (s.local.v6) {
      Ipv6Params ip{s.local.v6_bytes(), s.remote.address.v6_bytes()};
      ip.hop_limit = c_->config.ttl;
      built = build_udp(room, ip, udp, payload);
    } else {
      Ipv4Params ip{s.local.v4_bytes(), s.remote.address.v4_bytes()};
      ip.ttl = c_->config.ttl;
      built = build_udp(room, ip, udp, payload);
    }
    c_->tx.pop();
    if (built) {
      ++c_->stats.sent;
      return built->size();
    }
    ++c_->stats.dropped_oversize;
  }
  return std::nullopt;
}

bool UdpSocket::has_outgoing() const { return !c_->tx.empty(); }

UdpSocket::Stats UdpSocket::stats() const { return c_->stats; }

}  // namespace vexo::engine::netstack
