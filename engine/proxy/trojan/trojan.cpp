#include "engine/proxy/trojan/trojan.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "base/encoding/hex.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::proxy::trojan {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::trojan");

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;
constexpr std::size_t kMaxPayload = 0xFFFF;
// One read takes up to this much; a frame is at most 259 + 4 + 65535 bytes.
constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

std::string trojan_password_digest(std::string_view password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  if (EVP_Digest(password.data(), password.size(), md.data(), &md_len, EVP_sha224(), nullptr) != 1 ||
      md_len * 2 != kPasswordDigestLength) {
    // Only an OpenSSL without SHA-224 gets here.
    throw std::runtime_error("SHA-224 is not available");
  }
  return encoding::hex_encode(md.data(), md_len);
}

std::vector<std::uint8_t> build_trojan_request(std::string_view digest, std::uint8_t command,
                                               const SocksAddr& destination) {
  std::vector<std::uint8_t> out;
  out.reserve(digest.size() + 5 + session::socks_addr_wire_size(destination));
  out.insert(out.end(), digest.begin(), digest.end());
  out.push_back(kCr);
  out.push_back(kLf);
  out.push_back(command);
  session::write_socks_addr(destination, out);
  out.push_back(kCr);
  out.push_back(kLf);
  return out;
}

IoResult<void> encode_trojan_udp_frame(const SocksAddr& addr, std::span<const std::uint8_t> payload,
                                       std::vector<std::uint8_t>& out) {
  if (payload.size() > kMaxPayload) {
    return std::unexpected(IoError(session::IoErrorKind::InvalidInput, "udp payload too large for a trojan frame"));
  }
  session::write_socks_addr(addr, out);
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  out.push_back(kCr);
  out.push_back(kLf);
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

TrojanParse parse_trojan_udp_frame(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return TrojanNeedMore{};
  std::size_t addr_len = 0;
  switch (buf[0]) {
    case kAtypIpv4:
      addr_len = 1 + 4 + 2;
      break;
    case kAtypIpv6:
      addr_len = 1 + 16 + 2;
      break;
    case kAtypDomain:
      if (buf.size() < 2) return TrojanNeedMore{};
      addr_len = 1 + 1 + std::size_t{buf[1]} + 2;
      break;
    default:
      return TrojanFrameError{fmt::format("invalid socks addr type: {}", buf[0])};
  }
  const std::size_t header_len = addr_len + 4;
  if (buf.size() < header_len) return TrojanNeedMore{};
  const std::size_t length = (std::size_t{buf[addr_len]} << 8) | buf[addr_len + 1];
  if (buf[addr_len + 2] != kCr || buf[addr_len + 3] != kLf) return TrojanFrameError{"invalid trojan data"};
  if (buf.size() < header_len + length) return TrojanNeedMore{};

  std::span<const std::uint8_t> addr_bytes = buf.first(addr_len);
  auto addr = session::read_socks_addr(addr_bytes);
  if (!addr) {
    return TrojanFrameError{"failed to read socks addr from Trojan stream: " + addr.error().message()};
  }
  return TrojanUdpFrame{std::move(*addr), buf.subspan(header_len, length), header_len + length};
}

// ---------------------------------------------------------------- TrojanDatagram

TrojanDatagram::TrojanDatagram(ProxyStreamPtr stream, SocksAddr destination)
    : stream_(std::move(stream)), destination_(std::move(destination)) {}

asio::awaitable<std::optional<UdpPacket>> TrojanDatagram::recv_from() {
  if (read_ended_) co_return std::nullopt;
  for (;;) {
    const std::span<const std::uint8_t> pending(read_buffer_.data() + read_start_, read_buffer_.size() - read_start_);
    TrojanParse parsed = parse_trojan_udp_frame(pending);
    if (auto* frame = std::get_if<TrojanUdpFrame>(&parsed)) {
      UdpPacket packet;
      packet.data.assign(frame->payload.begin(), frame->payload.end());
      packet.src_addr = destination_;
      packet.dst_addr = std::move(frame->addr);
      read_start_ += frame->consumed;
      if (read_start_ == read_buffer_.size()) {
        read_buffer_.clear();
        read_start_ = 0;
      }
      co_return packet;
    }
    if (auto* error = std::get_if<TrojanFrameError>(&parsed)) {
      kLog.debug(error->message);
      read_ended_ = true;
      co_return std::nullopt;
    }
    // Keep the partial frame at the front, then read more behind it.
    if (read_start_ > 0) {
      read_buffer_.erase(read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(read_start_));
      read_start_ = 0;
    }
    const std::size_t have = read_buffer_.size();
    read_buffer_.resize(have + kReadChunk);
    const std::span<std::uint8_t> room(read_buffer_.data() + have, kReadChunk);
    auto n = co_await stream_->read_some(room);
    if (!n || *n == 0) {
      read_buffer_.resize(have);
      kLog.debug("failed to read socks addr from Trojan stream: {}",
                 log::lazy([&] { return n ? std::string("early eof") : n.error().message(); }));
      read_ended_ = true;
      co_return std::nullopt;
    }
    read_buffer_.resize(have + *n);
  }
}

asio::awaitable<IoResult<void>> TrojanDatagram::send_to(UdpPacket packet) {
  if (closed_) co_return std::unexpected(IoError(session::IoErrorKind::NotConnected, "trojan stream closed"));
  write_buffer_.clear();
  if (auto framed = encode_trojan_udp_frame(packet.dst_addr, packet.data, write_buffer_); !framed) {
    co_return std::unexpected(std::move(framed.error()));
  }
  const std::span<const std::uint8_t> frame(write_buffer_);
  auto written = co_await stream_->write(frame);
  if (!written) co_return std::unexpected(std::move(written.error()));
  kLog.trace("written {} bytes to trojan stream, remaining 0, data len {}", write_buffer_.size(), packet.data.size());
  co_return co_await stream_->flush();
}

asio::awaitable<IoResult<std::size_t>> TrojanStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await inner_->read_some(buf);
}

asio::awaitable<IoResult<void>> TrojanStream::write(std::span<const std::uint8_t> data) {
  co_return co_await inner_->write(data);
}

asio::awaitable<IoResult<void>> TrojanStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<void>> TrojanStream::shutdown() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<std::size_t>> TrojanStream::write_vectored(std::span<const stream::ConstBytes> slices) {
  co_return co_await inner_->write_vectored(slices);
}

asio::awaitable<IoResult<void>> TrojanDatagram::close() {
  if (closed_) co_return IoResult<void>{};
  closed_ = true;
  co_return co_await stream_->shutdown();
}

}  // namespace vexo::engine::proxy::trojan
