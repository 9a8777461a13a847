// What a pasted link or configuration is and whether the core can use it:
// each check answers without storing anything.

#include "core/api/checks_links.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/bridge/api_impl_checks.hpp"
#include "core/subscription/link_list.hpp"
#include "core/wg_conf_parser/wg_conf_parser.hpp"
#include "core/zavira_url_parser/share_link.hpp"
#include "engine/config/config.hpp"
#include "engine/lib/load.hpp"

namespace vexo::core::api {

bridge::TelegramProxyLink telegram_proxy_record(const zavira_url_parser::TelegramProxyLink& link) {
  const bool socks = link.kind == zavira_url_parser::TelegramProxyKind::socks;
  const std::size_t question = link.link.find('?');
  const std::string_view query =
      question == std::string::npos ? std::string_view{} : std::string_view(link.link).substr(question + 1);
  return bridge::TelegramProxyLink{
      .kind = socks ? bridge::TelegramProxyKind::Socks : bridge::TelegramProxyKind::Mtproto,
      .server = link.server,
      .port = link.port,
      .secret = zavira_url_parser::query_param(query, socks ? "pass" : "secret").value_or(""),
      .name = link.name,
  };
}

}  // namespace vexo::core::api

namespace vexo::bridge::api {

namespace {

// How many outbound names the validation reports.
constexpr std::size_t kShownOutbounds = 5;

}  // namespace

ApiResult<ParsedProtocolUrl, WgError> Impl<id::parse_protocol_url>::call(std::string link) {
  auto proxy = core::zavira_url_parser::parse_share_link(link);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  return ParsedProtocolUrl{std::move(*proxy), core::subscription::link_display_name(link)};
}

ApiResult<std::optional<TelegramProxyLink>, WgError> Impl<id::parse_telegram_proxy_link>::call(std::string link) {
  auto parsed = core::zavira_url_parser::parse_telegram_proxy_link_text(link);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!*parsed) return std::optional<TelegramProxyLink>{};
  return core::api::telegram_proxy_record(**parsed);
}

ApiResult<WgConfInfo, WgError> Impl<id::parse_wg_conf>::call(std::string conf) {
  auto info = core::wg_conf_parser::parse_wg_conf_text(conf);
  if (!info) return std::unexpected(std::move(info.error()));
  // The reader keeps "off" as 0; the API has no keep-alive then.
  if (info->persistent_keepalive == 0) info->persistent_keepalive.reset();
  return std::move(*info);
}

ApiResult<ClashYamlValidation, WgError> Impl<id::validate_clash_yaml>::call(std::string yaml) {
  auto document = engine::config::parse_config_yaml(yaml);
  if (!document) return std::unexpected(WgError::Clash("config parse: " + document.error().display()));
  ClashYamlValidation out;
  out.mixed_port = document->mixed_port;
  // The parsed document converts exactly as a tunnel start converts the
  // text, without reading it a second time.
  auto loaded = engine::lib::load_config(std::move(*document));
  if (!loaded) return std::unexpected(WgError::Clash("config parse: " + loaded.error().display()));
  const std::size_t shown = std::min(loaded->proxy_names.size(), kShownOutbounds);
  out.outbound_names.assign(loaded->proxy_names.begin(),
                            loaded->proxy_names.begin() + static_cast<std::ptrdiff_t>(shown));
  out.rule_count = loaded->rules.size();
  return out;
}

}  // namespace vexo::bridge::api
