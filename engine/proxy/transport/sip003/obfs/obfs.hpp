#pragma once
// simple-obfs, the "obfs" plugin of Shadowsocks outbounds, built in: the
// dialled stream dressed as a WebSocket upgrade over plain HTTP (HTTP mode)
// or as a TLS session (TLS mode), as obfs-server expects it. Nothing of the
// server's disguise is checked; it only has to be stepped over.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/transport/read_ahead.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport::sip003::obfs {

using session::IoError;
using session::IoResult;
using stream::ProxyStreamPtr;
using Bytes = std::vector<std::uint8_t>;

enum class ObfsMode : std::uint8_t { Http, Tls };

struct ObfsOptions {
  std::string host;  // what the fake request or hello names
  ObfsMode mode = ObfsMode::Http;

  bool operator==(const ObfsOptions&) const = default;
};

// The bytes of a write still on their way to the stream below (the fake
// request, a record). Both streams finish it before anything else goes out.
struct PendingWrite {
  Bytes bytes;
  std::size_t at = 0;  // how much of `bytes` went out

  bool done() const { return at >= bytes.size(); }
};

// Writes `pending` from its position to its end through `inner`; on
// success the buffer is empty again (its storage kept for the next one).
boost::asio::awaitable<IoResult<void>> flush_pending(stream::ProxyStream& inner, PendingWrite& pending);

// What both modes share: the stream below, the write still going out, and
// flush and shutdown, which finish that write first.
class ObfsStream : public stream::ProxyStream {
 public:
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

 protected:
  explicit ObfsStream(ProxyStreamPtr inner) : inner_(std::move(inner)) {}

  ProxyStreamPtr inner_;
  PendingWrite pending_;
};

// ---------------------------------------------------------------- HTTP mode

// The server's response header block, CR LF CR LF included, may not be
// longer than this.
inline constexpr std::size_t kMaxResponseHead = 8 * 1024;

// The fake upgrade request with `body` after it (lines end in CR LF):
// "GET / HTTP/1.1", "Host: {host}" (":{port}" added unless port is 80),
// "User-Agent: curl/7.{a}.{b}", "Upgrade: websocket", "Connection: Upgrade",
// "Sec-WebSocket-Key: {Base64 of key}", "Content-Length: {body size}".
Bytes build_obfs_http_request(std::string_view host, std::uint16_t port, std::span<const std::uint8_t, 16> key,
                              unsigned a, unsigned b, std::span<const std::uint8_t> body);

// The first non-empty write goes out as the body of the fake request; reads
// skip the server's response header (at most kMaxResponseHead bytes;
// InvalidData beyond, UnexpectedEof when the server ends inside it).
class ObfsHttpStream final : public ObfsStream {
 public:
  ObfsHttpStream(ProxyStreamPtr inner, std::string host, std::uint16_t port);

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  std::size_t buffered_bytes() const override;

 private:
  boost::asio::awaitable<IoResult<void>> pass_response_head();

  std::string host_;
  std::uint16_t port_;
  bool request_pending_ = true;
  bool response_pending_ = true;
  Bytes input_;  // read past the response header, not yet delivered
  std::size_t input_at_ = 0;
};

// ---------------------------------------------------------------- TLS mode

// The data one record carries at most.
inline constexpr std::size_t kMaxRecordData = 16 * 1024;
// The data the ClientHello carries at most: obfs-server resets a
// connection whose hello carries much more than 16 KB less its own
// headers, and obfs-local itself never puts more than this there.
inline constexpr std::size_t kMaxHelloData = 2048;
// The server's fixed fake handshake flight, up to the length field of its
// first application-data record.
inline constexpr std::size_t kServerFlight = 105;

struct HelloRandom {
  std::uint32_t unix_time = 0;
  std::array<std::uint8_t, 28> random{};
  std::array<std::uint8_t, 32> session_id{};
};

// The ClientHello record of the first write: `data` (at most
// kMaxHelloData bytes) as the session ticket, `host` as the server name.
// `host` must leave the record's 16-bit lengths room.
Bytes build_obfs_client_hello(std::string_view host, std::span<const std::uint8_t> data, const HelloRandom& random);
// 17 03 03, the 16-bit length, `data` (at most kMaxRecordData bytes);
// appended to `out`.
void append_obfs_data_record(Bytes& out, std::span<const std::uint8_t> data);

// Writes go out as records of at most kMaxRecordData bytes, the first one
// (of at most kMaxHelloData) inside the fake ClientHello. Reads skip the server's 105-byte flight,
// then hand out each record's payload (type and version not checked). The
// server ending the stream between two records is the end of the stream;
// ending it inside a header or a payload is UnexpectedEof.
class ObfsTlsStream final : public ObfsStream {
 public:
  ObfsTlsStream(ProxyStreamPtr inner, std::string host);

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  // One record of the first non-empty slice (at most kMaxRecordData bytes,
  // kMaxHelloData for the hello); answers how many bytes it took.
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const stream::ConstBytes> slices) override;
  std::size_t buffered_bytes() const override;

 private:
  // How much of `size` bytes the next record takes.
  std::size_t record_take(std::size_t size) const;
  boost::asio::awaitable<IoResult<void>> write_record(std::span<const std::uint8_t> data);

  std::string host_;
  bool first_request_ = true;

  ReadAhead input_;
  std::size_t skip_left_ = kServerFlight;  // of the server's flight
  // Header bytes still wanted: 2 (the first record's length) after the
  // flight, then 5 (type, version, length) before every later record.
  std::size_t header_want_ = 2;
  std::array<std::uint8_t, 5> header_{};
  std::size_t header_have_ = 0;
  std::size_t payload_left_ = 0;
  bool ended_ = false;
};

// The plugin layer: the HTTP mode names `port` (the outbound's server
// port) in its Host header; the TLS mode takes the host alone.
StreamTransportPtr make_obfs_transport(ObfsOptions options, std::uint16_t port);

}  // namespace vexo::engine::proxy::transport::sip003::obfs
