#pragma once
// The Shadowsocks outbound: carries TCP sessions and UDP flows through a
// Shadowsocks server (AEAD, the 2022 editions and rc4-md5). The server is
// reached through the registered connector (a dialer proxy) or the engine's
// shared direct connector; a SIP003 plugin layer (obfs, v2ray-plugin,
// shadow-tls) goes on the TCP stream through the transport carrier, under
// its handshake deadline. UDP packets travel on a datagram channel of the
// connector (ss_datagram.hpp).
//
// The cipher name is checked when a connection starts, not when the record
// is read: a stream connect dials first, a datagram connect fails before
// dialling. The password never appears in logs, debug text, error texts or
// the control API's fields.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/proxy/shadowsocks/shadowsocks_protocol.hpp"
#include "engine/proxy/shadowsocks/ss_stream.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/utils/server_handler.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine::proxy::shadowsocks {

using session::Session;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;

// The cipher of a configured name (exact, case-sensitive), or "unsupported
// cipher" (kind Other). Shared with the inbound.
IoResult<codec::Cipher> map_cipher(std::string_view name);

struct ShadowsocksOptions : utils::ServerOptions {
  std::string password;
  std::string cipher;
  // The SIP003 plugin layer on the TCP stream; null: none.
  transport::StreamTransportPtr plugin;
  // How long a read before any write waits before the request goes alone.
  std::chrono::milliseconds server_first_delay = kServerFirstDelay;

  utils::ServerLayers layers() const { return {.tls = nullptr, .network = plugin}; }
  // "cipher", then "password": true (when one is set) and "plugin": true
  // (when one is configured); never the values.
  void add_api_fields(nlohmann::ordered_json& fields) const;
};

// Debug text Shadowsocks { name: "NAME" }; the rest a server handler
// shares comes from utils::ServerHandler.
class Shadowsocks final : public utils::ServerHandlerWith<ShadowsocksOptions> {
 public:
  explicit Shadowsocks(ShadowsocksOptions options);

  // The codec's keys of this handler: map_cipher's refusal, or the codec's
  // own text for a password the cipher cannot use (kind Other).
  IoResult<codec::ServerConfig> server_config() const;
  // The codec's state all this handler's connections share (its replay
  // filter).
  const codec::ContextPtr& context() const { return context_; }

  // The request for the session's destination goes out with the first
  // write (or alone, when the server is to speak first).
  StreamTask start_stream(ProxyStreamPtr server, const Session& session) const override;
  // One datagram channel to the server per flow (ss_datagram.hpp).
  DatagramTask connect_datagram_with_connector(const Session& session, const ResolverPtr& resolver,
                                               const stream::ConnectorPtr& connector) const override;

 private:
  codec::ContextPtr context_;
};

// The handler for an "ss" record, with no connector registered. Invalid
// config: the plugin's refusals ("unsupported plugin: NAME", "invalid obfs
// mode: MODE", ...).
std::expected<std::shared_ptr<Shadowsocks>, EngineError> convert_shadowsocks_outbound(OutboundShadowsocks record);

}  // namespace vexo::engine::proxy::shadowsocks
