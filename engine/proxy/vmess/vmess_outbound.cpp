#include "engine/proxy/vmess/vmess_outbound.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/encoding/text.hpp"
#include "engine/proxy/transport/chain/layer_chain.hpp"
#include "engine/proxy/transport/tls.hpp"

namespace vexo::engine::proxy::vmess {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::vmess");

constexpr std::size_t kDatagramBuffer = 65535;

// Writes the request header for the session's destination on `server`.
asio::awaitable<IoResult<std::unique_ptr<VmessStream>>> open(const VmessOptions& options, ProxyStreamPtr server,
                                                             const Session& session, bool udp) {
  VmessOption option;
  option.uuid = options.uuid;
  option.security = options.security;
  option.destination = session.destination;
  option.alter_id = options.alter_id;
  option.udp = udp;
  auto user = prepare_user(option);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto keys = co_await write_request_header(*server, *user);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return std::make_unique<VmessStream>(std::move(server), *keys);
}

}  // namespace

// ---------------------------------------------------------------- Vmess

void VmessOptions::add_api_fields(nlohmann::ordered_json& fields) const {
  if (!uuid.empty()) fields["uuid"] = true;
  fields["alter-id"] = alter_id;
  fields["cipher"] = security;
}

Vmess::Vmess(VmessOptions options) : ServerHandlerWith(OutboundType::Vmess, std::move(options)) {}

Vmess::StreamTask Vmess::start_stream(ProxyStreamPtr server, const Session& session) const {
  auto stream = co_await open(options(), std::move(server), session, false);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return std::move(*stream);
}

Vmess::DatagramTask Vmess::start_datagram(ProxyStreamPtr server, const Session& session, const ResolverPtr&) const {
  auto stream = co_await open(options(), std::move(server), session, true);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return std::make_unique<VmessDatagram>(std::move(*stream), session.destination);
}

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
    kLog.error(
        fmt::format("udp packet dst_addr not match, pkt.dst_addr: {}", session::socks_addr_display(packet.dst_addr)));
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

namespace {

// The configured Host header of a WebSocket layer, when it names one.
std::optional<std::string> ws_host_header(const std::optional<transport::ws::WsOpt>& opts) {
  if (!opts || !opts->headers) return std::nullopt;
  for (const auto& [name, value] : *opts->headers) {
    if (encoding::ascii_iequals(name, "host") && !value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::shared_ptr<Vmess>, EngineError> convert_vmess_outbound(const OutboundVmess& record) {
  const std::string& name = record.common.name;
  const bool skip_cert_verify = record.skip_cert_verify.value_or(false);
  if (skip_cert_verify) kLog.warn(fmt::format("skipping TLS cert verification for {}", name));

  const std::optional<std::string>& network = record.network;
  transport::chain::ChainKeys keys = transport::chain::chain_keys_of(record);
  if (record.tls.value_or(false)) {
    transport::TlsClientOptions tls;
    // The TLS server name: "servername", else the ws Host header, else the server.
    const auto ws_host = network == "ws" ? ws_host_header(record.ws_opts) : std::nullopt;
    tls.server_name = record.server_name ? *record.server_name : ws_host.value_or(record.common.server);
    if (network == "ws") {
      tls.alpn = std::vector<std::string>{"http/1.1"};
    } else if (network == "h2" || network == "grpc") {
      tls.alpn = std::vector<std::string>{"h2"};
    } else if (network) {
      tls.alpn = std::vector<std::string>{};  // "tcp": an empty list; absent: unset
    }
    tls.skip_cert_verify = skip_cert_verify;
    keys.tls = std::move(tls);
  }
  auto layers = transport::chain::build_layers(keys, kLog);
  if (!layers) return std::unexpected(EngineError::InvalidConfig(std::move(layers.error())));

  VmessOptions options;
  options.set_common(record.common, record.udp.value_or(true));
  options.tls_transport = std::move(layers->security);
  options.network_transport = std::move(layers->network);
  options.uuid = record.uuid;
  options.security = record.cipher.value_or("");
  options.alter_id = record.alter_id;
  return std::make_shared<Vmess>(std::move(options));
}

}  // namespace vexo::engine::proxy::vmess
