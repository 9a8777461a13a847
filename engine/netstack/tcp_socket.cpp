#include "engine/netstack/tcp_socket.hpp"

// Skeleton: every call defined so the stack links; the state machine follows.

namespace vexo::engine::netstack {

std::string_view tcp_state_name(TcpState state) {
  switch (state) {
    case TcpState::closed: return "CLOSED";
    case TcpState::listen: return "LISTEN";
    case TcpState::syn_sent: return "SYN-SENT";
    case TcpState::syn_received: return "SYN-RECEIVED";
    case TcpState::established: return "ESTABLISHED";
    case TcpState::fin_wait_1: return "FIN-WAIT-1";
    case TcpState::fin_wait_2: return "FIN-WAIT-2";
    case TcpState::close_wait: return "CLOSE-WAIT";
    case TcpState::closing: return "CLOSING";
    case TcpState::last_ack: return "LAST-ACK";
    case TcpState::time_wait: return "TIME-WAIT";
  }
  return "?";
}

struct TcpSocket::Control {
  TcpConfig config;
  TcpState state = TcpState::closed;
  IpEndpoint local;
  IpEndpoint remote;
};

TcpSocket::TcpSocket(const TcpConfig& config) : c_(std::make_unique<Control>()) { c_->config = config; }
TcpSocket::TcpSocket(TcpSocket&&) noexcept = default;
TcpSocket& TcpSocket::operator=(TcpSocket&&) noexcept = default;
TcpSocket::~TcpSocket() = default;

std::expected<void, SocketError> TcpSocket::connect(const IpEndpoint&, const IpEndpoint&, std::uint32_t) {
  return std::unexpected(SocketError::invalid_state);
}
std::expected<void, SocketError> TcpSocket::listen(const IpEndpoint&, std::uint32_t) {
  return std::unexpected(SocketError::invalid_state);
}
void TcpSocket::close() {}
void TcpSocket::abort() {}
void TcpSocket::set_timeout(std::optional<Duration> timeout) { c_->config.timeout = timeout; }
std::optional<Duration> TcpSocket::timeout() const { return c_->config.timeout; }
TcpState TcpSocket::state() const { return c_->state; }
bool TcpSocket::may_send() const { return false; }
bool TcpSocket::may_recv() const { return false; }
std::size_t TcpSocket::recv_queue() const { return 0; }
std::size_t TcpSocket::send_queue() const { return 0; }
std::size_t TcpSocket::send_capacity() const { return 0; }
bool TcpSocket::peer_finished() const { return false; }
std::expected<std::size_t, SocketError> TcpSocket::send(ConstBytes) {
  return std::unexpected(SocketError::invalid_state);
}
ConstBytes TcpSocket::peek_received() const { return {}; }
void TcpSocket::consume_received(std::size_t) {}
std::size_t TcpSocket::recv(MutableBytes) { return 0; }
const IpEndpoint& TcpSocket::local_endpoint() const { return c_->local; }
const IpEndpoint& TcpSocket::remote_endpoint() const { return c_->remote; }
bool TcpSocket::accepts(const IpPacket&, const TcpHeader&) const { return false; }
void TcpSocket::process(Instant, const IpPacket&, const TcpHeader&) {}
std::optional<std::size_t> TcpSocket::dispatch(Instant, MutableBytes, std::size_t) { return std::nullopt; }
std::optional<Instant> TcpSocket::poll_at(Instant) const { return std::nullopt; }
TcpSocket::Stats TcpSocket::stats() const { return {}; }

}  // namespace vexo::engine::netstack
