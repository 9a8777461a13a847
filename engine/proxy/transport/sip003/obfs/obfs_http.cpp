#include <openssl/rand.h>

#include "base/encoding/base64.hpp"
#include "engine/proxy/transport/sip003/obfs/obfs.hpp"
#include "engine/stream/prefixed_stream.hpp"

namespace vexo::engine::proxy::transport::sip003::obfs {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kReadStep = 4096;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

Bytes build_obfs_http_request(std::string_view host, std::uint16_t port, std::span<const std::uint8_t, 16> key,
                              unsigned a, unsigned b, std::span<const std::uint8_t> body) {
  std::string head = "GET / HTTP/1.1\r\nHost: ";
  head += host;
  if (port != 80) head.append(":").append(std::to_string(port));
  head.append("\r\nUser-Agent: curl/7.").append(std::to_string(a)).append(".").append(std::to_string(b));
  head += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  head += encoding::base64_encode(key);
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  Bytes out;
  out.reserve(head.size() + body.size());
  append(out, head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

ObfsHttpStream::ObfsHttpStream(ProxyStreamPtr inner, std::string host, std::uint16_t port)
    : ObfsStream(std::move(inner)), host_(std::move(host)), port_(port) {}

asio::awaitable<IoResult<void>> ObfsHttpStream::pass_response_head() {
  std::size_t scan = 0;  // the end of the head cannot start before here
  for (;;) {
    const std::string_view seen(reinterpret_cast<const char*>(input_.data()), input_.size());
    if (const std::size_t end = seen.find(kHeadEnd, scan); end != std::string_view::npos) {
      if (end + kHeadEnd.size() > kMaxResponseHead) break;
      input_at_ = end + kHeadEnd.size();
      response_pending_ = false;
      co_return IoResult<void>{};
    }
    if (input_.size() >= kMaxResponseHead) break;
    scan = input_.size() >= kHeadEnd.size() - 1 ? input_.size() - (kHeadEnd.size() - 1) : 0;
    const std::size_t had = input_.size();
    input_.resize(had + kReadStep);
    auto got = co_await inner_->read_some(std::span<std::uint8_t>(input_).subspan(had));
    input_.resize(had + (got ? *got : 0));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      co_return std::unexpected(
          IoError(IoErrorKind::UnexpectedEof, "obfs: the server closed the connection inside its response header"));
    }
  }
  co_return std::unexpected(IoError(IoErrorKind::InvalidData, "obfs: response header exceeds 8 KB"));
}

asio::awaitable<IoResult<std::size_t>> ObfsHttpStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (response_pending_) {
    auto passed = co_await pass_response_head();
    if (!passed) co_return std::unexpected(std::move(passed.error()));
  }
  if (input_at_ < input_.size()) co_return stream::hand_out_held(input_, input_at_, buf);
  co_return co_await inner_->read_some(buf);
}

asio::awaitable<IoResult<void>> ObfsHttpStream::write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return IoResult<void>{};
  auto flushed = co_await flush_pending(*inner_, pending_);
  if (!flushed) co_return flushed;
  if (!request_pending_) co_return co_await inner_->write(data);
  std::array<std::uint8_t, 18> drawn{};
  if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) {
    co_return std::unexpected(IoError::other("obfs: no random bytes for the request"));
  }
  pending_.bytes = build_obfs_http_request(host_, port_, std::span<const std::uint8_t, 16>(drawn.data(), 16),
                                           drawn[16] % 54u, drawn[17] % 2u, data);
  pending_.at = 0;
  request_pending_ = false;
  co_return co_await flush_pending(*inner_, pending_);
}

std::size_t ObfsHttpStream::buffered_bytes() const {
  if (response_pending_) return 0;
  if (input_at_ < input_.size()) return input_.size() - input_at_;
  return inner_->buffered_bytes();
}

}  // namespace vexo::engine::proxy::transport::sip003::obfs
