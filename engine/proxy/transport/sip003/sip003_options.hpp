#pragma once
// The "plugin-opts" readers of the SIP003 plugins. A plugin's options are
// the outbound's map as written; each reader takes the keys it knows and
// leaves the rest (other clients write keys of their own there).

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "engine/proxy/transport/sip003/obfs/obfs.hpp"
#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls.hpp"
#include "engine/proxy/transport/sip003/sip003.hpp"
#include "engine/proxy/transport/ws/ws_options.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::proxy::transport::sip003 {

// The site a plugin's disguise names when its options give no host: the
// fake HTTP request and hello of simple-obfs, the v2ray plugin's WebSocket
// Host and TLS name, shadow-tls's handshake server.
inline constexpr std::string_view kDefaultPluginHost = "www.bing.com";

// "mode": "http" or "tls", exactly ("obfs mode is required" when absent or
// not a text, "invalid obfs mode: {mode}" otherwise); "host": a text, else
// the default. A host that cannot go into the request or the hello (a
// control character, longer than a DNS name) is refused.
std::expected<obfs::ObfsOptions, std::string> obfs_plugin_options(const PluginOptions& options);

// "password": a text, required ("password is required for plugin
// shadow-tls"); "host": a text, else the default; "strict": a flag, else
// on.
std::expected<shadow_tls::ShadowTlsOptions, std::string> shadow_tls_plugin_options(const PluginOptions& options);

struct V2rayPluginOptions {
  std::string mode;  // only "websocket" is built
  std::string host = std::string(kDefaultPluginHost);
  std::string path;  // empty asks for "/"
  bool tls = false;
  std::uint16_t port = 80;  // of the WebSocket URI: 443 with tls unless given
  bool mux = false;
  bool skip_cert_verify = false;
  std::map<std::string, std::string> headers;
  // The anchors of the certificate check; none means the system store.
  // Not an option of the plugin: tests set their CA here.
  tls::TrustedRootsPtr roots;

  bool operator==(const V2rayPluginOptions&) const = default;
};

// "mode" as for obfs (any text is taken here; v2ray_plugin refuses what it
// cannot build); "host", "path" texts; "tls", "skip-cert-verify" flags;
// "port" a 16-bit number; "mux" a flag or a count (0 is off); "headers" a
// map of texts. A value of another form is refused with its key.
std::expected<V2rayPluginOptions, std::string> v2ray_plugin_options(const PluginOptions& options);

// The WebSocket layer's options: `path` ("/" when empty), `port`, and a
// Host header of `host` unless `headers` names one (in any letter case: a
// second Host header would make the request invalid).
ws::WebSocketOptions v2ray_websocket_options(const V2rayPluginOptions& options);

// The layer: TLS (server name `host`, ALPN "http/1.1") when asked, then
// WebSocket with v2ray_websocket_options, then the connection as the one
// Mux.Cool sub-connection of that WebSocket (V2rayMuxStream, naming
// `port`). Refuses mux, the client's own multiplexing of many connections
// over one WebSocket ("v2ray plugin does not support mux"), and every mode
// but "websocket" ("v2ray plugin does not support this mode").
std::expected<StreamTransportPtr, std::string> v2ray_plugin(const V2rayPluginOptions& options);

}  // namespace vexo::engine::proxy::transport::sip003
