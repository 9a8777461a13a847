#pragma once
// The VMess outbound: dials the server (through the registered connector or
// the engine's shared direct connector), puts the configured transport
// layers on through the transport carrier, writes the VMess request header
// and answers a VmessStream. UDP opens the same kind of connection with the
// UDP command, fixed to the session's destination, one datagram per chunk.
//
// The user ID never appears in logs, debug text or the control API's
// fields.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/stream/connector.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/proxy_datagram.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/proxy/vmess/vmess_protocol.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/utils/server_handler.hpp"
#include "engine/proxy/vmess/vmess_stream.hpp"

namespace vexo::engine::proxy::vmess {

using stream::OutboundType;
using stream::ProxyDatagramPtr;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;
using stream::UdpPacket;
using session::Session;

struct VmessOptions : utils::ServerOptions {
  std::string uuid;
  // "" when the configuration gives none; every connection then fails with
  // "invalid security".
  std::string security;
  std::uint16_t alter_id = 0;
  transport::StreamTransportPtr tls_transport;      // null: none
  transport::StreamTransportPtr network_transport;  // null: plain TCP

  utils::ServerLayers layers() const { return {.tls = tls_transport, .network = network_transport}; }
  // "uuid": true when set, "alter-id", "cipher".
  void add_api_fields(nlohmann::ordered_json& fields) const;
};

// One UDP flow over a VMess stream opened with the UDP command: every
// datagram is one chunk, every chunk read one datagram.
class VmessDatagram final : public stream::ProxyDatagram {
 public:
  VmessDatagram(std::unique_ptr<VmessStream> stream, session::SocksAddr destination);

  // A datagram with src_addr = the session's destination and dst_addr =
  // 0.0.0.0:0; none once the stream ends or fails.
  boost::asio::awaitable<std::optional<UdpPacket>> recv_from() override;
  // Fails with "udp packet dst_addr not match" for another destination and
  // with "failed to write entire datagram, written: N" for a datagram above
  // one chunk. An empty datagram is dropped (an empty chunk would end the
  // flow at the server).
  boost::asio::awaitable<IoResult<void>> send_to(UdpPacket packet) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Flushes and ends the sending side.
  boost::asio::awaitable<IoResult<void>> close() override;

 private:
  std::unique_ptr<VmessStream> stream_;
  session::SocksAddr destination_;
  std::vector<std::uint8_t> read_buffer_;
};

// Debug text Vmess { name: "NAME" }; the rest a server handler shares comes
// from utils::ServerHandler.
class Vmess final : public utils::ServerHandlerWith<VmessOptions> {
 public:
  explicit Vmess(VmessOptions options);
  // Request header (command 1), then a VmessStream.
  StreamTask start_stream(ProxyStreamPtr server, const Session& session) const override;
  // Request header (command 2), then a VmessDatagram.
  DatagramTask start_datagram(ProxyStreamPtr server, const Session& session,
                              const ResolverPtr& resolver) const override;
};

// The handler for a "vmess" record. The ws, h2 and grpc networks are
// refused until this build has those layers. With "tls", the record's
// client-fingerprint follows utils::client_fingerprint_tls; without, there
// is no TLS hello for it to shape.
std::expected<std::shared_ptr<Vmess>, EngineError> convert_vmess_outbound(const OutboundVmess& record);

}  // namespace vexo::engine::proxy::vmess
