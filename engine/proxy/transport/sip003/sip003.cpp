#include "engine/proxy/transport/sip003/sip003.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/proxy/transport/sip003/sip003_options.hpp"

namespace vexo::engine::proxy::transport::sip003 {

namespace {

constexpr log::Logger kLog("vexo_wg_core::sip003");

std::string options_required(std::string_view name) {
  return fmt::format("plugin_opts is required for plugin {}", name);
}

}  // namespace

std::expected<StreamTransportPtr, std::string> select_sip003_plugin(std::string_view name,
                                                                    const std::optional<PluginOptions>& options,
                                                                    std::uint16_t server_port) {
  if (name == "obfs") {
    kLog.warn("simple-obfs is deprecated, please use v2ray-plugin instead");
    if (!options) return std::unexpected(options_required(name));
    auto read = obfs_plugin_options(*options);
    if (!read) return std::unexpected(std::move(read.error()));
    return obfs::make_obfs_transport(std::move(*read), server_port);
  }
  if (name == "v2ray-plugin") {
    if (!options) return std::unexpected(options_required(name));
    auto read = v2ray_plugin_options(*options);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->mode != "websocket") return std::unexpected(fmt::format("invalid obfs mode: {}", read->mode));
    return v2ray_plugin(*read);
  }
  if (name == "shadow-tls") {
    if (!options) return std::unexpected(options_required(name));
    auto read = shadow_tls_plugin_options(*options);
    if (!read) return std::unexpected(std::move(read.error()));
    return shadow_tls::make_shadow_tls_transport(std::move(*read));
  }
  return std::unexpected(fmt::format("unsupported plugin: {}", name));
}

}  // namespace vexo::engine::proxy::transport::sip003
