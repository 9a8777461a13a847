#include "core/subscription/link_list.hpp"

#include <array>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/records/imported_docs.hpp"
#include "core/records/preset_routines.hpp"
#include "core/subscription/entry_names.hpp"
#include "core/zavira_url_parser/common/link_url.hpp"
#include "core/zavira_url_parser/share_link.hpp"
#include "core/zavira_url_parser/vpn_link.hpp"

namespace vexo::core::subscription {
namespace {

// The prefixes the share-link reader takes.
constexpr std::array<std::string_view, 10> kShareLinkPrefixes{
    "vless://", "vmess://", "ss://",        "trojan://", "hysteria2://",
    "hy2://",   "tuic://",  "wireguard://", "wg://",     "vpn://",
};

constexpr std::size_t kSkippedNameLimit = 60;

bool has_share_link_scheme(std::string_view link) {
  for (std::string_view prefix : kShareLinkPrefixes) {
    if (link.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string> vmess_payload_name(std::string_view link) {
  constexpr std::string_view kPrefix = "vmess://";
  if (!link.starts_with(kPrefix)) return std::nullopt;
  std::string_view payload = link.substr(kPrefix.size());
  payload = payload.substr(0, payload.find('#'));
  const auto decoded = encoding::lenient_base64_decode(payload);
  if (!decoded || !encoding::is_valid_utf8(*decoded)) return std::nullopt;
  const auto vmess = records::decode_legacy_vmess(*decoded);
  if (!vmess || !vmess->ps) return std::nullopt;
  return std::string(encoding::trim_white_space(*vmess->ps));
}

// A share-link refusal's own text; the display text of any other error
// (a "vpn://" configuration's line and reason).
std::string refusal_reason(const records::WgError& error) {
  return error.kind() == records::WgErrorKind::ProtocolUrlParse ? error.text() : error.display();
}

}  // namespace

std::string link_display_name(std::string_view link) {
  link = encoding::trim_white_space(link);
  if (auto name = vmess_payload_name(link); name && !name->empty()) return std::move(*name);
  if (const std::size_t hash = link.find('#'); hash != std::string_view::npos) {
    std::string fragment = zavira_url_parser::percent_decode(encoding::trim_white_space(link.substr(hash + 1)));
    if (!fragment.empty()) return fragment;
  }
  if (link.starts_with("vpn://")) {
    if (auto name = zavira_url_parser::vpn_link_name(link); name && !name->empty()) return std::move(*name);
  }
  const std::size_t separator = link.find("://");
  if (separator == std::string_view::npos) return {};
  // The fragment gave no name here, so it holds no "@" that could be taken
  // for the end of the user part.
  const auto server = records::link_authority(link);
  if (server && server->find_first_of(".:[") != std::string_view::npos) return std::string(*server);
  return std::string(link.substr(0, separator));
}

LinkListResult parse_uri_list(std::span<const std::string> lines) {
  LinkListResult out;
  for (const std::string& line : lines) {
    if (line.find("sni=fake_ip_for_sub_link") != std::string::npos) {
      out.notices.push_back(link_display_name(line));
      continue;
    }
    const std::string_view trimmed = encoding::trim_white_space(line);
    if (!has_share_link_scheme(trimmed)) {
      const std::size_t separator = trimmed.find("://");
      const std::string scheme = separator == std::string_view::npos ? "?" : std::string(trimmed.substr(0, separator));
      out.skipped.push_back(skipped_entry(cut_characters(link_display_name(line), kSkippedNameLimit),
                                          "unsupported scheme: " + scheme, "unsupported_scheme",
                                          cut_characters(scheme, kSkippedNameLimit)));
      continue;
    }
    std::string name = link_display_name(line);
    // The proxy as written into the configuration: the same as reading the
    // text back, without the cost of a second YAML pass per link.
    auto read = zavira_url_parser::read_share_link(line);
    if (!read) {
      out.skipped.push_back(skipped_entry(cut_characters(name, kSkippedNameLimit),
                                          "parse: " + refusal_reason(read.error()), "parse", ""));
      continue;
    }
    if (is_panel_notice(name, read->proxy)) {
      out.notices.push_back(std::move(name));
      continue;
    }
    std::string key = endpoint_key(read->proxy);
    out.entries.push_back(SubscriptionEntry{line, std::move(name), std::move(read->config), std::move(key)});
  }
  return out;
}

}  // namespace vexo::core::subscription
