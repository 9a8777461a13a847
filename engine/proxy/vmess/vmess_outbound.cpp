#include "engine/proxy/vmess/vmess_outbound.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/encoding/debug_text.hpp"
#include "engine/proxy/transport/tls.hpp"

namespace vexo::engine::proxy::vmess {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::vmess");

constexpr std::size_t kDatagramBuffer = 65535;

}  // namespace

// ---------------------------------------------------------------- Vmess

Vmess::Vmess(VmessOptions options) : options_(std::move(options)) {}

std::string Vmess::debug_text() const {
  return fmt::format("Vmess {{ name: {} }}", encoding::debug_quoted(options_.name));
}

asio::awaitable<bool> Vmess::support_udp() const { co_return options_.udp; }

asio::awaitable<IoResult<std::unique_ptr<VmessStream>>> Vmess::open(const Session& session,
                                                                    const ResolverPtr& resolver,
                                                                    const ConnectorPtr& connector, bool udp) const {
  ProxyStreamPtr stream;
  if (!options_.tls_transport && !options_.network_transport) {
    // Nothing to put on the dialled stream.
    auto dialled = co_await connector->connect_stream(resolver, options_.server, options_.port, session.iface);
    if (!dialled) co_return std::unexpected(std::move(dialled.error()));
    stream = std::move(*dialled);
  } else {
    auto carried = co_await transport::transport_carrier(connector, resolver, options_.server, options_.port,
                                                         session.iface, options_.tls_transport,
                                                         options_.network_transport, false);
    if (!carried) co_return std::unexpected(std::move(carried.error()));
    stream = std::move(carried->stream);
  }

  VmessOption option;
  option.uuid = options_.uuid;
  option.security = options_.security;
  option.destination = session.destination;
  option.alter_id = options_.alter_id;
  option.udp = udp;
  auto user = prepare_user(option);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto keys = co_await write_request_header(*stream, *user);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return std::make_unique<VmessStream>(std::move(stream), *keys);
}

asio::awaitable<IoResult<ProxyStreamPtr>> Vmess::connect_stream_with_connector(const Session& session,
                                                                               const ResolverPtr& resolver,
                                                                               const ConnectorPtr& connector) const {
  auto stream = co_await open(session, resolver, connector, false);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return stream::new_chained_stream(std::move(*stream), options_.name);
}

asio::awaitable<IoResult<ProxyDatagramPtr>> Vmess::connect_datagram_with_connector(
    const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const {
  auto stream = co_await open(session, resolver, connector, true);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto channel = std::make_unique<VmessDatagram>(std::move(*stream), session.destination);
  co_return stream::new_chained_datagram(std::move(channel), options_.name);
}

nlohmann::ordered_json Vmess::extra_api_fields() const {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["server"] = options_.server;
  fields["port"] = options_.port;
  if (!options_.uuid.empty()) fields["uuid"] = true;
  fields["alter-id"] = options_.alter_id;
  fields["cipher"] = options_.security;
  if (options_.tls_transport) fields["tls"] = true;
  return fields;
}

asio::awaitable<nlohmann::ordered_json> Vmess::proxy_json() const { co_return extra_api_fields(); }

// ---------------------------------------------------------------- VmessDatagram

VmessDatagram::VmessDatagram(std::unique_ptr<VmessStream> stream, session::SocksAddr destination)
    : stream_(std::move(stream)), destination_(std::move(destination)), read_buffer_(kDatagramBuffer, 0) {}

asio::awaitable<std::optional<UdpPacket>> VmessDatagram::recv_from() {
  // One read is at most one chunk, that is one datagram.
  auto got = co_await stream_->read_chunk(read_buffer_);
  if (!got || *got == 0) co_return std::nullopt;
  UdpPacket packet;
  packet.data.assign(read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(*got));
  packet.src_addr = destination_;
  packet.dst_addr = session::SocksAddr();
  co_return packet;
}

asio::awaitable<IoResult<void>> VmessDatagram::send_to(UdpPacket packet) {
  if (packet.dst_addr != destination_) {
    kLog.error(fmt::format("udp packet dst_addr not match, pkt.dst_addr: {}",
                           session::socks_addr_display(packet.dst_addr)));
    co_return std::unexpected(IoError::other("udp packet dst_addr not match"));
  }
  if (packet.data.empty()) {
    kLog.debug("dropping an empty udp packet");
    co_return IoResult<void>{};
  }
  auto written = co_await stream_->write_chunk(packet.data);
  if (!written) co_return std::unexpected(std::move(written.error()));
  kLog.debug("send udp packet to remote vmess server, len: {}", *written);
  auto flushed = co_await stream_->flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  if (*written != packet.data.size()) {
    co_return std::unexpected(IoError::other(fmt::format("failed to write entire datagram, written: {}", *written)));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> VmessDatagram::flush() { co_return co_await stream_->flush(); }

asio::awaitable<IoResult<void>> VmessDatagram::close() { co_return co_await stream_->shutdown(); }

// ---------------------------------------------------------------- converter

std::expected<std::shared_ptr<Vmess>, EngineError> convert_vmess_outbound(const OutboundVmess& record) {
  const std::string& name = record.common.name;
  const bool skip_cert_verify = record.skip_cert_verify.value_or(false);
  if (skip_cert_verify) kLog.warn(fmt::format("skipping TLS cert verification for {}", name));
  if (record.client_fingerprint) {
    // No browser hello profiles in this build yet.
    kLog.warn(fmt::format("client fingerprint {} of proxy {} is not available in this build; the TLS library's "
                          "default ClientHello is used",
                          *record.client_fingerprint, name));
  }

  const std::optional<std::string>& network = record.network;
  if (network && *network != "tcp") {
    if (*network == "ws" || *network == "h2" || *network == "grpc") {
      const bool has_opts = (*network == "ws" && record.ws_opts) || (*network == "h2" && record.h2_opts) ||
                            (*network == "grpc" && record.grpc_opts);
      if (!has_opts) return std::unexpected(EngineError::InvalidConfig(*network + "_opts is required for " + *network));
      return std::unexpected(EngineError::InvalidConfig(*network + " transport is not available in this build"));
    }
    return std::unexpected(EngineError::InvalidConfig("unsupported network: " + *network));
  }

  VmessOptions options;
  if (record.tls.value_or(false)) {
    transport::TlsClientOptions tls;
    if (record.server_name) {
      tls.server_name = *record.server_name;
    } else {
      tls.server_name = record.common.server;
    }
    if (network) tls.alpn = std::vector<std::string>{};  // "tcp": an empty list; absent: unset
    tls.skip_cert_verify = skip_cert_verify;
    if (record.ech_opts && record.ech_opts->enable) {
      return std::unexpected(EngineError::InvalidConfig("ech config: ECH is not available in this build"));
    }
    options.tls_transport = transport::make_tls_transport(std::move(tls));
  }

  options.name = name;
  options.server = record.common.server;
  options.port = record.common.port;
  options.uuid = record.uuid;
  options.security = record.cipher.value_or("");
  options.alter_id = record.alter_id;
  options.udp = record.udp.value_or(true);
  options.dialer_proxy_name = record.common.connect_via;
  return std::make_shared<Vmess>(std::move(options));
}

}  // namespace vexo::engine::proxy::vmess
