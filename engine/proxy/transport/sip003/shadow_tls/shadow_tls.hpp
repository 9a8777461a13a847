#pragma once
// The shadow-tls version 3 client, the "shadow-tls" plugin of Shadowsocks
// outbounds: a real TLS 1.3 handshake with a well-known site, relayed by
// the shadow-tls server, whose ClientHello session id carries our tag so
// that the server knows us; then application-data records whose first 4
// payload bytes are a chained tag. The handshake runs on our TLS 1.3
// client (engine/tls13): a stock TLS library cannot put a tag over the
// ClientHello into its own session id.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls_wire.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::proxy::transport::sip003::shadow_tls {

using session::IoError;
using session::IoResult;
using stream::ProxyStreamPtr;
using Bytes = std::vector<std::uint8_t>;
using ServerRandom = std::array<std::uint8_t, 32>;

struct ShadowTlsOptions {
  std::string host;  // the handshake server: SNI and the name its certificate must hold
  std::string password;
  bool strict = true;
  // The anchors of the certificate check; none means the system store.
  // Not an option of the plugin: tests set their CA here.
  tls::TrustedRootsPtr roots;

  bool operator==(const ShadowTlsOptions&) const = default;
};

// How long, and for how many bytes, the strict fallback reads the answer
// to its fake request before it gives up.
struct FallbackLimits {
  std::size_t max_bytes = 64 * 1024;
  std::chrono::milliseconds time{10'000};
};

// The payload one data record carries at most (the length field is 16
// bits and holds the tag too).
inline constexpr std::size_t kMaxDataPayload = 65531;

// What the TLS client reads during the handshake: the raw stream's records,
// from which it learns the ServerHello's random and TLS version. Each
// application-data record that carries the server's tag over its payload
// (the running handshake HMAC, started at the ServerHello) is handed on
// with the tag taken off and the payload unscrambled; others go on as they
// came. Writes go to the raw stream; once `passthrough` is set, reads do.
class ShadowTlsHandshakeReader final : public stream::ProxyStream {
 public:
  ShadowTlsHandshakeReader(stream::ProxyStream& raw, std::string password);

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;

  stream::OutboundChainPtr chain() const override { return raw_.chain(); }
  stream::StreamHandlePtr shared_handle() const override { return raw_.shared_handle(); }
  bool chain_flag() const override { return raw_.chain_flag(); }

  void set_passthrough() { passthrough_ = true; }
  const std::optional<ServerRandom>& server_random() const { return server_random_; }
  // Present once a ServerHello was seen.
  const std::optional<Hmac>& handshake_hmac() const { return hmac_; }
  bool tls13_selected() const { return tls13_selected_; }
  // The last application-data record carried the server's tag.
  bool authenticated() const { return authenticated_; }

 private:
  // The next record into the output buffer; false when the raw stream
  // ended before one began.
  boost::asio::awaitable<IoResult<bool>> next_record();

  stream::ProxyStream& raw_;
  std::string password_;
  bool passthrough_ = false;
  Bytes out_;
  std::size_t out_at_ = 0;
  std::optional<ServerRandom> server_random_;
  std::optional<Hmac> hmac_;
  std::array<std::uint8_t, 32> key_{};  // the payloads' scrambling key
  bool tls13_selected_ = false;
  bool authenticated_ = false;
};

// The established transport: each write goes out as application-data
// records of at most kMaxDataPayload bytes tagged with the client's chained
// HMAC; each record read must carry the server's chained tag ("appdata
// verify failed", InvalidData, ends the stream otherwise). Records of other
// types are skipped, and so are the handshake server's last records that
// still carry the handshake tag. A record holding the tag alone hands out
// nothing; the raw stream ending between two records is the end.
class ShadowTlsDataStream final : public stream::ProxyStream {
 public:
  ShadowTlsDataStream(ProxyStreamPtr raw, Hmac handshake, Hmac client_data, Hmac server_data);

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  // One record of the first non-empty slice (at most kMaxDataPayload
  // bytes); answers how many bytes it took.
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const stream::ConstBytes> slices) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  std::size_t buffered_bytes() const override;

  stream::OutboundChainPtr chain() const override { return raw_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return raw_->shared_handle(); }
  bool chain_flag() const override { return raw_->chain_flag(); }

 private:
  boost::asio::awaitable<IoResult<void>> write_record(std::span<const std::uint8_t> data);
  // The next record with a payload to hand out; false at the end.
  boost::asio::awaitable<IoResult<bool>> next_record();
  // Fills `dest` from the input buffer and the raw stream; false when the
  // raw stream ended before the first byte and `may_end` allows it.
  boost::asio::awaitable<IoResult<bool>> read_into(std::span<std::uint8_t> dest, bool may_end);

  ProxyStreamPtr raw_;
  // Reading.
  bool leftover_check_ = true;
  Hmac handshake_;
  Hmac server_;
  Bytes input_;
  std::size_t input_at_ = 0;
  std::size_t input_end_ = 0;
  Bytes body_;  // of the current record; handed out from body_at_
  std::size_t body_at_ = 0;
  std::optional<IoError> failure_;
  bool ended_ = false;
  // Writing.
  Hmac client_;
  Bytes record_;
};

// "GET / HTTP/1.1", a browser's User-Agent, "Accept", "Connection: Close"
// and "Cookie: sessionid=" with 16 to 63 random letters and digits, each
// line ending in a single line feed.
std::string build_fake_request();

// The handshake over `stream`, then the data stream. Strict mode goes on
// only when the server's tag was seen and TLS 1.3 was chosen; otherwise it
// sends the fake request, reads the answer (within `limits`) and fails
// with "V3 strict enabled: traffic hijacked or TLS1.3 is not supported,
// fake request". Without strict mode the ServerHello's random is enough
// ("server random and hmac not extracted from handshake, fail to connect"
// without it). TLS handshake errors are returned as they are: our client
// speaks TLS 1.3 only, so a handshake server that chooses TLS 1.2 fails the
// handshake in either mode.
boost::asio::awaitable<IoResult<ProxyStreamPtr>> shadow_tls_connect(ProxyStreamPtr stream, ShadowTlsOptions options,
                                                                    FallbackLimits limits = {});

StreamTransportPtr make_shadow_tls_transport(ShadowTlsOptions options, FallbackLimits limits = {});

}  // namespace vexo::engine::proxy::transport::sip003::shadow_tls
