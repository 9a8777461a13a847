#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::zavira_url_parser {

records::WgError link_refusal(std::string text) { return records::WgError::ProtocolUrlParse(std::move(text)); }

QueryPairs query_pairs(const LinkUrl& url, std::span<const std::string_view> keep_blank) {
  return url.query ? query_pairs_of(*url.query, keep_blank) : QueryPairs{};
}
QueryPairs query_pairs_of(std::string_view, std::span<const std::string_view>) { return {}; }
std::optional<std::string> take_param(QueryPairs& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  std::string value = std::move(it->second);
  params.erase(it);
  return value;
}
bool parse_bool_flag(QueryPairs& params) {
  auto v = take_param(params, "allowInsecure");
  return v && (*v == "1" || *v == "t" || *v == "T" || *v == "true" || *v == "TRUE" || *v == "True");
}
std::expected<std::optional<YamlValue>, records::WgError> ech_param_to_opts(std::optional<std::string_view>) {
  return std::optional<YamlValue>{};
}
std::expected<std::optional<std::string>, std::string> parse_ech_param(std::string_view text) {
  return std::optional<std::string>(std::string(text));
}
std::expected<std::string, records::WgError> single_proxy_config(YamlValue) { return std::string(); }
void heal_share_link(YamlValue&) {}
std::expected<YamlValue, records::WgError> proxy_mapping_of_config(std::string_view) {
  return std::unexpected(link_refusal("proxy_mapping: no proxies[0]"));
}
std::string address_to_cidr(std::string_view address) { return std::string(address); }
std::optional<std::string> mapping_text(const YamlValue&, std::string_view) { return std::nullopt; }
std::optional<std::string> drop_blank_key(YamlValue&, std::string_view) { return std::nullopt; }
bool is_ip_literal(std::string_view) { return false; }

}  // namespace vexo::core::zavira_url_parser
