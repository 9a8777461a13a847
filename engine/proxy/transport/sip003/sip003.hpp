#pragma once
// SIP003 plugins of Shadowsocks outbounds, built in rather than run as
// programs: each wraps the dialled TCP stream before the Shadowsocks cipher
// runs, with the contract of a StreamTransport's proxy_stream. "obfs"
// (simple-obfs, HTTP and TLS modes), "v2ray-plugin" (one Mux.Cool
// sub-connection in a WebSocket, with TLS below it when asked) and
// "shadow-tls" (version 3, over our TLS 1.3 client).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::transport::sip003 {

using PluginOptions = std::map<std::string, schema::YamlValue>;

// The plugin layer for `name` with its "plugin-opts" and the outbound's
// server port, or the configuration error that refuses the outbound
// ("unsupported plugin: {name}", "plugin_opts is required for plugin obfs",
// "obfs mode is required", "invalid obfs mode: {mode}", "v2ray plugin does
// not support mux", "password is required for plugin shadow-tls" ...).
// "obfs" warns that simple-obfs is deprecated, once per call.
std::expected<StreamTransportPtr, std::string> select_sip003_plugin(std::string_view name,
                                                                    const std::optional<PluginOptions>& options,
                                                                    std::uint16_t server_port);

}  // namespace vexo::engine::proxy::transport::sip003
