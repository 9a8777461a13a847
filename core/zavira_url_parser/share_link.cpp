#include "core/zavira_url_parser/share_link.hpp"

#include <array>
#include <utility>

#include "core/encoding/text.hpp"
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

using Reader = std::expected<std::string, records::WgError> (*)(std::string_view);

struct Scheme {
  std::string_view prefix;
  Reader read;
};

// Tested in this order; the first prefix that matches wins.
constexpr std::array<Scheme, 10> kSchemes{{
    {"vless://", parse_vless_link},
    {"vmess://", parse_vmess_link},
    {"ss://", parse_ss_link},
    {"trojan://", parse_trojan_link},
    {"hysteria2://", parse_hysteria2_link},
    {"hy2://", parse_hysteria2_link},
    {"tuic://", parse_tuic_link},
    {"wireguard://", parse_wireguard_link},
    {"wg://", parse_wireguard_link},
    {"vpn://", parse_config_text},
}};

}  // namespace

std::expected<std::string, records::WgError> parse_share_link(std::string_view link) {
  const std::string_view trimmed = encoding::trim_white_space(link);
  for (const Scheme& scheme : kSchemes) {
    // The reader gets the trimmed text: the VMess payload form is not read
    // as a URL, so white space or a line break around a pasted link would
    // otherwise refuse a link this entry has accepted.
    if (trimmed.starts_with(scheme.prefix)) return scheme.read(trimmed);
  }
  return std::unexpected(records::WgError::ProtocolUrlParse("unknown protocol scheme"));
}

std::expected<engine::schema::YamlValue, records::WgError> proxy_mapping(std::string_view link) {
  auto config = parse_share_link(link);
  if (!config) return std::unexpected(std::move(config.error()));
  return proxy_mapping_of_config(*config);
}

}  // namespace vexo::core::zavira_url_parser
