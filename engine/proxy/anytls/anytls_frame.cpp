#include "engine/proxy/anytls/anytls_frame.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/encoding/byte_order.hpp"

namespace vexo::engine::proxy::anytls {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSettings =
    "v=2\n"
    "client=vexo-zavira/1.0\n"
    "padding-md5=47edb1f4ed8a99480bf416d178311f10";

// The least a read asks room for: one relay chunk with its header.
constexpr std::size_t kReadRoom = kRelayChunk + kFrameHeaderSize;

IoError unexpected_eof() { return IoError(session::IoErrorKind::UnexpectedEof, "unexpected eof"); }

void append_frame(std::vector<std::uint8_t>& out, std::uint8_t command, std::uint32_t stream_id,
                  std::span<const std::uint8_t> data) {
  const std::size_t at = out.size();
  out.resize(at + kFrameHeaderSize);
  write_frame_header(out.data() + at, command, stream_id, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

PasswordDigest password_digest(std::string_view password) {
  PasswordDigest digest{};
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != kDigestSize) {
    // Only an OpenSSL without SHA-256 gets here.
    throw std::runtime_error("SHA-256 is not available");
  }
  return digest;
}

std::string_view settings_text() { return kSettings; }

void write_frame_header(std::uint8_t* out, std::uint8_t command, std::uint32_t stream_id, std::uint16_t length) {
  out[0] = command;
  encoding::store_be<std::uint32_t>(out + 1, stream_id);
  encoding::store_be<std::uint16_t>(out + 5, length);
}

IoResult<std::vector<std::uint8_t>> encode_frame(std::uint8_t command, std::uint32_t stream_id,
                                                 std::span<const std::uint8_t> data) {
  if (data.size() > kMaxFramePayload) {
    return std::unexpected(IoError(session::IoErrorKind::InvalidInput, "anytls frame payload exceeds 65535 bytes"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderSize + data.size());
  append_frame(out, command, stream_id, data);
  return out;
}

std::vector<std::uint8_t> client_opening(const PasswordDigest& digest, const SocksAddr& destination) {
  std::vector<std::uint8_t> address;
  session::write_socks_addr(destination, address);
  std::vector<std::uint8_t> out(digest.begin(), digest.end());
  out.push_back(0);
  out.push_back(0);
  const auto* settings = reinterpret_cast<const std::uint8_t*>(kSettings.data());
  append_frame(out, kCmdSettings, 0, std::span(settings, kSettings.size()));
  append_frame(out, kCmdSyn, kClientStreamId, {});
  // A SOCKS address is at most 259 bytes: it always fits a frame.
  append_frame(out, kCmdPsh, kClientStreamId, address);
  return out;
}

std::optional<Frame> parse_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderSize) return std::nullopt;
  const std::size_t length = encoding::load_be<std::uint16_t>(bytes.data() + 5);
  if (bytes.size() < kFrameHeaderSize + length) return std::nullopt;
  return Frame{bytes[0], encoding::load_be<std::uint32_t>(bytes.data() + 1), bytes.subspan(kFrameHeaderSize, length)};
}

std::span<std::uint8_t> ReadBuffer::room(std::size_t want) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (bytes_.size() - end_ < want) {
    if (begin_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (bytes_.size() - end_ < want) bytes_.resize(end_ + want);
  }
  return {bytes_.data() + end_, bytes_.size() - end_};
}

void ReadBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::ranges::copy(bytes, room(bytes.size()).begin());
  commit(bytes.size());
}

asio::awaitable<IoResult<bool>> fill(stream::ProxyStream& stream, ReadBuffer& buffer, std::size_t want) {
  const std::span<std::uint8_t> room = buffer.room(want);
  auto got = co_await stream.read_some(room);
  if (!got) co_return std::unexpected(std::move(got.error()));
  buffer.commit(*got);
  co_return *got > 0;
}

asio::awaitable<IoResult<std::span<const std::uint8_t>>> read_exact(stream::ProxyStream& stream, ReadBuffer& buffer,
                                                                    std::size_t n) {
  while (buffer.size() < n) {
    auto more = co_await fill(stream, buffer, std::max(n - buffer.size(), kReadRoom));
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::unexpected(unexpected_eof());
  }
  const std::span<const std::uint8_t> out = buffer.data().first(n);
  buffer.consume(n);
  co_return out;
}

asio::awaitable<IoResult<Frame>> read_frame(stream::ProxyStream& stream, ReadBuffer& buffer) {
  for (;;) {
    if (auto frame = parse_frame(buffer.data())) {
      buffer.consume(frame->size());
      co_return *frame;
    }
    // The rest of a frame whose header is in, else the rest of a header.
    const std::span<const std::uint8_t> have = buffer.data();
    const std::size_t whole = have.size() >= kFrameHeaderSize
                                  ? kFrameHeaderSize + encoding::load_be<std::uint16_t>(have.data() + 5)
                                  : kFrameHeaderSize;
    auto more = co_await fill(stream, buffer, std::max(whole - have.size(), kReadRoom));
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::unexpected(unexpected_eof());
  }
}

}  // namespace vexo::engine::proxy::anytls
