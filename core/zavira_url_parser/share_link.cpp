#include "core/zavira_url_parser/share_link.hpp"

#include <array>
#include <utility>

#include "base/encoding/text.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "core/zavira_url_parser/hysteria2_link.hpp"
#include "core/zavira_url_parser/shadowsocks_link.hpp"
#include "core/zavira_url_parser/trojan_link.hpp"
#include "core/zavira_url_parser/tuic_link.hpp"
#include "core/zavira_url_parser/vless_link.hpp"
#include "core/zavira_url_parser/vmess_link.hpp"
#include "core/zavira_url_parser/vpn_link.hpp"
#include "core/zavira_url_parser/wireguard_link.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

// Each scheme's reader builds the proxy mapping; every one is then written
// the same way (single_proxy_config).
using Reader = std::expected<engine::schema::YamlValue, records::WgError> (*)(std::string_view);

struct Scheme {
  std::string_view prefix;
  Reader read;
};

// Tested in this order; the first prefix that matches wins.
constexpr std::array<Scheme, 10> kSchemes{{
    {"vless://", vless_proxy_mapping},
    {"vmess://", vmess_proxy_mapping},
    {"ss://", ss_link_mapping},
    {"trojan://", trojan_proxy_mapping},
    {"hysteria2://", hysteria2_link_mapping},
    {"hy2://", hysteria2_link_mapping},
    {"tuic://", tuic_link_mapping},
    {"wireguard://", wireguard_link_mapping},
    {"wg://", wireguard_link_mapping},
    {"vpn://", vpn_link_mapping},
}};

}  // namespace

bool is_share_link(std::string_view text) {
  const std::string_view trimmed = encoding::trim_white_space(text);
  for (const Scheme& scheme : kSchemes) {
    if (trimmed.starts_with(scheme.prefix)) return true;
  }
  return false;
}

std::expected<ShareLinkProxy, records::WgError> read_share_link(std::string_view link) {
  const std::string_view trimmed = encoding::trim_white_space(link);
  for (const Scheme& scheme : kSchemes) {
    if (!trimmed.starts_with(scheme.prefix)) continue;
    // The reader gets the trimmed text: the VMess payload form is not read
    // as a URL, so white space or a line break around a pasted link would
    // otherwise refuse a link this entry has accepted.
    auto proxy = scheme.read(trimmed);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    auto config = write_single_proxy_config(*proxy);
    if (!config) return std::unexpected(std::move(config.error()));
    return ShareLinkProxy{std::move(*config), std::move(*proxy)};
  }
  return std::unexpected(records::WgError::ProtocolUrlParse("unknown protocol scheme"));
}

std::expected<std::string, records::WgError> parse_share_link(std::string_view link) {
  auto read = read_share_link(link);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->config);
}

std::expected<engine::schema::YamlValue, records::WgError> proxy_mapping(std::string_view link) {
  auto config = parse_share_link(link);
  if (!config) return std::unexpected(std::move(config.error()));
  return proxy_mapping_of_config(*config);
}

}  // namespace vexo::core::zavira_url_parser
