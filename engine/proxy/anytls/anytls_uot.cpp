#include "engine/proxy/anytls/anytls_uot.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding/byte_order.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::proxy::anytls {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::anytls");

constexpr std::uint8_t kConnectMode = 1;

// The wire length of the SOCKS address at the front of `bytes`: known, not
// known yet (0), or an unknown type (none).
std::optional<std::size_t> socks_addr_length(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  switch (bytes[0]) {
    case 1:
      return 1 + 4 + 2;
    case 4:
      return 1 + 16 + 2;
    case 3:
      return bytes.size() < 2 ? 0 : 1 + 1 + std::size_t{bytes[1]} + 2;
    default:
      return std::nullopt;
  }
}

}  // namespace

SocksAddr uot_marker() { return SocksAddr::domain(std::string(kUotMarkerName), 0).value(); }

bool is_uot_marker(const SocksAddr& destination) {
  const std::string* name = destination.domain_name();
  return name != nullptr && *name == kUotMarkerName;
}

std::vector<std::uint8_t> encode_uot_request(const SocksAddr& destination) {
  std::vector<std::uint8_t> out{kConnectMode};
  session::write_socks_addr(destination, out);
  return out;
}

UotRequestParse parse_uot_request(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return UotNeedMore{};
  if (bytes[0] != kConnectMode) return UotRefusal{bytes[0], fmt::format("unexpected isConnect={}", bytes[0])};
  const std::span<const std::uint8_t> rest = bytes.subspan(1);
  const std::optional<std::size_t> length = socks_addr_length(rest);
  if (!length) return UotRefusal{std::nullopt, "invalid address type"};
  if (*length == 0 || rest.size() < *length) return UotNeedMore{};
  std::span<const std::uint8_t> address = rest.first(*length);
  auto destination = session::read_socks_addr(address);
  if (!destination) return UotRefusal{std::nullopt, destination.error().message()};
  if (auto checked = session::check_destination(*destination); !checked) {
    return UotRefusal{std::nullopt, checked.error().message()};
  }
  return UotRequest{std::move(*destination), 1 + *length};
}

IoResult<void> encode_uot_packet(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  if (payload.size() > kMaxUotPayload) {
    return std::unexpected(
        IoError(session::IoErrorKind::InvalidInput,
                fmt::format("udp payload too large for anytls uot: {} > {}", payload.size(), kMaxUotPayload)));
  }
  const std::size_t at = out.size();
  out.resize(at + 2);
  encoding::store_be<std::uint16_t>(out.data() + at, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

std::optional<UotPacket> parse_uot_packet(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const std::size_t length = encoding::load_be<std::uint16_t>(bytes.data());
  if (bytes.size() < 2 + length) return std::nullopt;
  return UotPacket{bytes.subspan(2, length), 2 + length};
}

asio::awaitable<IoResult<UotRequest>> read_uot_request(stream::ProxyStream& stream, ReadBuffer& buffer) {
  for (;;) {
    UotRequestParse parsed = parse_uot_request(buffer.data());
    if (auto* request = std::get_if<UotRequest>(&parsed)) {
      buffer.consume(request->consumed);
      co_return std::move(*request);
    }
    if (auto* refusal = std::get_if<UotRefusal>(&parsed)) {
      co_return std::unexpected(IoError(session::IoErrorKind::InvalidData, std::move(refusal->message)));
    }
    auto more = co_await fill(stream, buffer, kRelayChunk);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::unexpected(IoError(session::IoErrorKind::UnexpectedEof, "unexpected eof"));
  }
}

UotDatagram::UotDatagram(stream::ProxyStreamPtr stream, SocksAddr destination, Side side, ReadBuffer buffer)
    : stream_(std::move(stream)), destination_(std::move(destination)), side_(side), buffer_(std::move(buffer)) {}

asio::awaitable<std::optional<stream::UdpPacket>> UotDatagram::recv_from() {
  while (!read_ended_) {
    if (auto packet = parse_uot_packet(buffer_.data())) {
      const std::span<const std::uint8_t> payload = packet->payload;
      buffer_.consume(packet->consumed);
      if (payload.empty() && side_ == Side::Client) continue;
      co_return stream::UdpPacket{std::vector<std::uint8_t>(payload.begin(), payload.end()), destination_, destination_,
                                  std::nullopt};
    }
    const std::size_t have = buffer_.size();
    const std::size_t want = have < 2 ? 2 : 2 + encoding::load_be<std::uint16_t>(buffer_.data().data());
    auto more = co_await fill(*stream_, buffer_, std::max(want - have, kRelayChunk));
    if (more && *more) continue;
    read_ended_ = true;
    // The end between two packets is the session's end; anywhere else a cut.
    if (more && have == 0) break;
    const std::string why = more ? std::string("unexpected eof") : more.error().message();
    const char* inbound = side_ == Side::Inbound ? "inbound " : "";
    if (have < 2) {
      kLog.debug("failed to read anytls {}udp length header: {}", inbound, why);
    } else {
      kLog.debug("failed to read anytls {}udp payload: {}", inbound, why);
    }
  }
  co_return std::nullopt;
}

asio::awaitable<IoResult<void>> UotDatagram::send_to(stream::UdpPacket packet) {
  if (closed_) co_return std::unexpected(IoError(session::IoErrorKind::NotConnected, "anytls uot stream closed"));
  write_buffer_.clear();
  if (auto encoded = encode_uot_packet(packet.data, write_buffer_); !encoded) {
    co_return std::unexpected(std::move(encoded.error()));
  }
  const std::span<const std::uint8_t> bytes(write_buffer_);
  if (auto written = co_await stream_->write(bytes); !written) co_return std::unexpected(std::move(written.error()));
  if (auto flushed = co_await stream_->flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
  kLog.trace("sent anytls {}udp packet, len={}", side_ == Side::Inbound ? "inbound " : "", write_buffer_.size());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> UotDatagram::close() {
  if (closed_) co_return IoResult<void>{};
  closed_ = true;
  co_return co_await stream_->shutdown();
}

}  // namespace vexo::engine::proxy::anytls
