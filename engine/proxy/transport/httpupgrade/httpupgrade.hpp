#pragma once
// The HTTP upgrade layer (the "httpupgrade" network of VLESS): an HTTP/1.1
// request asking to upgrade the connection to WebSocket, the server's 101
// answer, and then the raw connection for the proxied bytes, with no
// WebSocket framing. The response is read and checked here, in reads of at
// most 256 bytes and with its header block capped near 8 KB.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport::httpupgrade {

using session::IoError;
using session::IoResult;
using stream::ProxyStreamPtr;

struct HttpUpgradeOptions {
  std::string server;  // the outbound's server address
  std::string path;    // the request target; empty goes out as "/"
  std::string host;    // the Host header's value
  std::map<std::string, std::string> headers;
  std::uint16_t port = 0;

  bool operator==(const HttpUpgradeOptions&) const = default;
};

// A response header block longer than this without its end fails.
inline constexpr std::size_t kMaxResponseHead = 8191;
inline constexpr std::size_t kReadStep = 256;

// "GET {path} HTTP/1.1", "Host: {host}" (an IPv6 literal in brackets),
// "Connection: Upgrade", "Upgrade: websocket", then each configured header
// not named host, connection or upgrade (any case), then the blank line.
// Fails with an InvalidInput error naming a header name that is not a token
// or a value with CR, LF or another control byte, or a host or path that
// cannot go into the request.
IoResult<std::string> build_http_upgrade_request(const HttpUpgradeOptions& options);

// Checks a response header block (up to and including its blank line):
// UTF-8, a status line of "HTTP/1.1 101" or "HTTP/1.0 101", and the
// headers "Connection" holding "upgrade" and "Upgrade" equal to
// "websocket", both ignoring case and surrounding white space. The errors
// are InvalidData with "httpupgrade: ..." texts.
IoResult<void> check_http_upgrade_response(std::string_view head);

// Reads the response from `stream` and checks it: the bytes that came
// after the header block, or the failure ("httpupgrade: response headers
// exceed 8 KB"; "httpupgrade: server closed connection during handshake",
// UnexpectedEof; errors of the stream unchanged).
boost::asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_http_upgrade_response(stream::ProxyStream& stream);

// The stream after the upgrade: the bytes that came with the response
// first, then the stream below; writes go straight below.
class HttpUpgradeStream final : public stream::ProxyStream {
 public:
  HttpUpgradeStream(ProxyStreamPtr inner, std::vector<std::uint8_t> leftover)
      : inner_(std::move(inner)), leftover_(std::move(leftover)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const stream::ConstBytes> slices) override;
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  std::size_t buffered_bytes() const override;

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

 private:
  ProxyStreamPtr inner_;
  std::vector<std::uint8_t> leftover_;
  std::size_t at_ = 0;
};

// Sends the request over `inner` and reads the answer: `inner` itself, or
// an HttpUpgradeStream when bytes came with the response.
boost::asio::awaitable<IoResult<ProxyStreamPtr>> httpupgrade_connect(HttpUpgradeOptions options, ProxyStreamPtr inner);

class HttpUpgradeTransport final : public StreamTransport {
 public:
  explicit HttpUpgradeTransport(HttpUpgradeOptions options) : options_(std::move(options)) {}

  boost::asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override;
  const HttpUpgradeOptions& options() const { return options_; }

 private:
  HttpUpgradeOptions options_;
};

StreamTransportPtr make_http_upgrade_transport(HttpUpgradeOptions options);

}  // namespace vexo::engine::proxy::transport::httpupgrade
