#include "engine/proxy/transport/sip003/sip003_options.hpp"

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "engine/proxy/transport/http_fields.hpp"
#include "engine/proxy/transport/sip003/v2ray_mux.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/transport/ws/ws_transport.hpp"

namespace vexo::engine::proxy::transport::sip003 {

namespace asio = boost::asio;
using schema::ReadResult;
using schema::YamlValue;

namespace {

// The longest DNS name; the TLS mode's hello has no room for much more.
constexpr std::size_t kMaxHostLength = 253;

const YamlValue* find(const PluginOptions& options, std::string_view key) {
  const auto it = options.find(std::string(key));
  return it == options.end() ? nullptr : &it->second;
}

// The value under `key` read by `read` into `out`; nothing when absent.
template <class T, class Read>
std::expected<void, std::string> read_key(const PluginOptions& options, std::string_view key, T& out, Read read) {
  const YamlValue* value = find(options, key);
  if (value == nullptr) return {};
  auto got = read(*value);
  if (!got) {
    const auto where = schema::key_error(fmt::format("plugin-opts.{}", key), got.error());
    return std::unexpected(schema::format_read_error(where));
  }
  out = std::move(*got);
  return {};
}

// The text of "mode", or "obfs mode is required".
std::expected<std::string, std::string> read_mode(const PluginOptions& options) {
  const YamlValue* mode = find(options, "mode");
  if (mode == nullptr || !mode->is_text()) return std::unexpected(std::string("obfs mode is required"));
  return mode->scalar_text();
}

// A flag, or a count of connections (0 is off).
ReadResult<bool> read_mux(const YamlValue& value) {
  if (value.is_scalar() && value.scalar_type() == schema::ScalarType::Int) {
    auto count = schema::read_u32(value);
    if (!count) return std::unexpected(std::move(count.error()));
    return *count > 0;
  }
  return schema::read_flag(value);
}

class V2rayPlugin final : public StreamTransport {
 public:
  V2rayPlugin(StreamTransportPtr tls, StreamTransportPtr ws, std::uint16_t port)
      : tls_(std::move(tls)), ws_(std::move(ws)), port_(port) {}

  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    if (tls_) {
      auto secured = co_await tls_->proxy_stream(std::move(inner));
      if (!secured) co_return std::unexpected(std::move(secured.error()));
      inner = std::move(*secured);
    }
    auto socket = co_await ws_->proxy_stream(std::move(inner));
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    ProxyStreamPtr framed = std::make_unique<V2rayMuxStream>(std::move(*socket), port_);
    co_return framed;
  }

 private:
  StreamTransportPtr tls_;  // none without "tls"
  StreamTransportPtr ws_;
  std::uint16_t port_;  // what the sub-connection's New frame names
};

}  // namespace

std::expected<obfs::ObfsOptions, std::string> obfs_plugin_options(const PluginOptions& options) {
  auto mode = read_mode(options);
  if (!mode) return std::unexpected(std::move(mode.error()));
  obfs::ObfsOptions out;
  if (*mode == "http") {
    out.mode = obfs::ObfsMode::Http;
  } else if (*mode == "tls") {
    out.mode = obfs::ObfsMode::Tls;
  } else {
    return std::unexpected(fmt::format("invalid obfs mode: {}", *mode));
  }
  const YamlValue* host = find(options, "host");
  out.host = host != nullptr && host->is_text() ? host->scalar_text() : std::string(kDefaultPluginHost);
  if (!is_http_field_value(out.host) || out.host.size() > kMaxHostLength) {
    return std::unexpected(std::string("invalid obfs host: it must be a host name of at most 253 bytes"));
  }
  return out;
}

std::expected<shadow_tls::ShadowTlsOptions, std::string> shadow_tls_plugin_options(const PluginOptions& options) {
  shadow_tls::ShadowTlsOptions out;
  const YamlValue* password = find(options, "password");
  if (password == nullptr || !password->is_text()) {
    return std::unexpected(std::string("password is required for plugin shadow-tls"));
  }
  out.password = password->scalar_text();
  const YamlValue* host = find(options, "host");
  out.host = host != nullptr && host->is_text() ? host->scalar_text() : std::string(kDefaultPluginHost);
  const YamlValue* strict = find(options, "strict");
  auto flag = strict != nullptr ? schema::read_flag(*strict) : ReadResult<bool>(true);
  out.strict = flag.value_or(true);
  return out;
}

std::expected<V2rayPluginOptions, std::string> v2ray_plugin_options(const PluginOptions& options) {
  auto mode = read_mode(options);
  if (!mode) return std::unexpected(std::move(mode.error()));
  V2rayPluginOptions out;
  out.mode = std::move(*mode);
  std::optional<std::uint16_t> port;
  for (auto read :
       {read_key(options, "host", out.host, schema::read_text), read_key(options, "path", out.path, schema::read_text),
        read_key(options, "tls", out.tls, schema::read_flag), read_key(options, "port", port, schema::read_u16),
        read_key(options, "mux", out.mux, read_mux),
        read_key(options, "skip-cert-verify", out.skip_cert_verify, schema::read_flag),
        read_key(options, "headers", out.headers, schema::read_text_map)}) {
    if (!read) return std::unexpected(std::move(read.error()));
  }
  out.port = port.value_or(out.tls ? 443 : 80);
  return out;
}

ws::WebSocketOptions v2ray_websocket_options(const V2rayPluginOptions& options) {
  ws::WebSocketOptions socket;
  socket.host = options.host;
  socket.path = options.path.empty() ? "/" : options.path;
  socket.headers = options.headers;
  bool has_host = false;
  for (const auto& [name, value] : socket.headers) has_host = has_host || encoding::ascii_iequals(name, "host");
  if (!has_host) socket.headers.emplace("Host", options.host);
  socket.port = options.port;
  return socket;
}

std::expected<StreamTransportPtr, std::string> v2ray_plugin(const V2rayPluginOptions& options) {
  if (options.mux) return std::unexpected(std::string("v2ray plugin does not support mux"));
  if (options.mode != "websocket") return std::unexpected(std::string("v2ray plugin does not support this mode"));
  StreamTransportPtr tls;
  if (options.tls) {
    TlsClientOptions secure;
    secure.server_name = options.host;
    secure.alpn = std::vector<std::string>{"http/1.1"};
    secure.skip_cert_verify = options.skip_cert_verify;
    secure.roots = options.roots;
    tls = make_tls_transport(std::move(secure));
  }
  return std::make_shared<V2rayPlugin>(std::move(tls), ws::make_ws_transport(v2ray_websocket_options(options)),
                                       options.port);
}

}  // namespace vexo::engine::proxy::transport::sip003
