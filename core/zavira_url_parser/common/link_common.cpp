/*
 * Turns the query parameters of share links into engine YAML and repairs the finished proxy
 * mapping before it is written out. A reader splits the query into a map, takes parameters out one
 * by one, builds a mapping and passes it to single_proxy_config, which heals it and wraps it with
 * the tun and rules sections. ECH lists go through parse_ech_param both when the link is read and
 * again in the repair, so both places filter by the same rules. The repair steps depend on their
 * order, because later ones look at keys that earlier ones remove or add.
 */
#include "core/zavira_url_parser/common/link_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/debug_text.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/records/windows_support.hpp"
#include "engine/schema/yaml_write.hpp"
#include "engine/tls/ech.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

using engine::schema::YamlValue;

constexpr log::Logger kLog(kLinkLogTarget);
constexpr log::Logger kEchLog(kEchLogTarget);
constexpr log::Logger kHealLog(kHealLogTarget);

// The trimming also takes Unicode white space, so a value made only of an ideographic space
// (U+3000) counts as blank.
bool is_blank(std::string_view text) { return encoding::trim_white_space(text).empty(); }

// A missing key and a value that does not read as a flag both count as false.
bool is_true_flag(const YamlValue* value) {
  if (value == nullptr) return false;
  const auto flag = engine::schema::read_flag(*value);
  return flag && *flag;
}

// Why the strict standard-alphabet decoder refused `text`; it gives no
// reason itself.
std::string base64_refusal_reason(std::string_view text) {
  auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // For a text of nothing but "=", find_last_not_of gives npos and the sum wraps to 0, so all of
  // it counts as padding.
  const std::size_t data_end = text.find_last_not_of('=') + 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An "=" is accepted only in the trailing run. In "__8=" the first "_" is already outside the
    // alphabet, which reports byte 95 at offset 0.
    if (!in_alphabet(text[i]) && !(text[i] == '=' && i >= data_end)) {
      return fmt::format("invalid byte {}, offset {}", static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
    }
  }
  // The checks run from the most specific reason to the least: "QUI" has three valid letters and
  // fails on length here. What passes all of them can only have failed on its last symbol.
  if (text.size() % 4 != 0) return "invalid input length";
  if (text.size() - data_end > 2) return "invalid padding";
  return "invalid last symbol";
}

// Whether the engine's TLS layer takes `list` as an ECH client
// configuration: the reason when it does not.
std::optional<std::string> engine_ech_refusal(std::span<const std::uint8_t> list) {
  // The order decides which reason is shown. A list with both an unusable name and a cut-short
  // entry is reported for the name, because skipped is looked at before the sizes are compared.
  const auto check = engine::tls::check_ech_config_list(list);
  if (!check.checked) return "engine ECH check: the list length does not match its contents";
  if (check.skipped > 0) return "engine ECH check: a config has no usable public_name";
  // The check hands back the part of the list it could take, so a shorter result means that some
  // bytes were not understood.
  if (check.reduced.size() != list.size()) return "engine ECH check: a config is cut short or malformed";
  if (check.kept == 0) return "engine ECH check: no config of version 0xfe0d";
  return std::nullopt;
}

enum class EntryVerdict { Keep, Skip, Malformed };

// One version-0xfe0d entry (header included) judged by the engine's own
// list check run on a list of that entry alone.
EntryVerdict judge_fe0d_entry(std::span<const std::uint8_t> entry) {
  std::vector<std::uint8_t> one;
  one.reserve(entry.size() + 2);
  // The list starts with its length in two bytes, high byte first: an entry of 300 bytes gives
  // 0x01 0x2c. An entry cut from a list always fits, since the whole list is bounded by the same
  // 16-bit length.
  one.push_back(static_cast<std::uint8_t>(entry.size() >> 8));
  one.push_back(static_cast<std::uint8_t>(entry.size() & 0xff));
  one.insert(one.end(), entry.begin(), entry.end());
  const auto check = engine::tls::check_ech_config_list(one);
  // The list holds one entry, so kept and skipped are 0 or 1, and neither being 1 means the entry
  // could not be read.
  if (check.kept == 1) return EntryVerdict::Keep;
  if (check.skipped == 1) return EntryVerdict::Skip;
  return EntryVerdict::Malformed;
}

// When abandoned is set, the other two fields hold only what was gathered up to that point and
// must not be used.
struct EchWalk {
  bool abandoned = false;
  std::size_t skipped = 0;
  std::vector<std::uint8_t> kept;  // the entries kept, each with its header
};

EchWalk walk_ech_list(std::span<const std::uint8_t> data) {
  EchWalk walk;
  // Reads two bytes, high byte first, without a bounds check; callers make sure that at + 1 lies
  // inside the data.
  auto u16_at = [&](std::size_t at) { return (std::size_t{data[at]} << 8) | data[at + 1]; };
  // The size test comes first because u16_at(0) needs two bytes. The length must cover exactly
  // what follows it, so trailing bytes also end the walk.
  if (data.size() < 2 || u16_at(0) != data.size() - 2) {
    walk.abandoned = true;
    return walk;
  }
  std::size_t pos = 2;
  while (pos < data.size()) {
    // An entry header is four bytes, two of version and two of length; fewer left over means the
    // list is cut short.
    if (data.size() - pos < 4) {
      walk.abandoned = true;
      return walk;
    }
    const std::size_t version = u16_at(pos);
    const std::size_t length = u16_at(pos + 2);
    // Compared by subtraction after the header test, so the left side cannot wrap below zero.
    if (data.size() - pos - 4 < length) {
      walk.abandoned = true;
      return walk;
    }
    const auto entry = data.subspan(pos, 4 + length);
    // Moved on before the entry is judged, because the continue for a skipped entry would
    // otherwise loop on the same one.
    pos += 4 + length;
    if (version == engine::tls::kEchConfigVersion) {
      const EntryVerdict verdict = judge_fe0d_entry(entry);
      if (verdict == EntryVerdict::Malformed) {
        walk.abandoned = true;
        return walk;
      }
      if (verdict == EntryVerdict::Skip) {
        ++walk.skipped;
        continue;
      }
    }
    // Entries of other versions land here unjudged and stay in the list, in their original order.
    walk.kept.insert(walk.kept.end(), entry.begin(), entry.end());
  }
  return walk;
}

// The TLS server name the fingerprint step looks at, or none when the step
// does not apply to this proxy.
std::optional<std::string> tls_server_name(const YamlValue& proxy) {
  const auto type = mapping_text(proxy, "type");
  const auto server = mapping_text(proxy, "server");
  if (!type || !server) return std::nullopt;
  // These types count as using TLS whatever the mapping says, so no "tls" flag is asked for; the
  // server stands in when "sni" is missing or not a text.
  if (*type == "hysteria2" || *type == "tuic" || *type == "trojan" || *type == "anytls") {
    return mapping_text(proxy, "sni").value_or(*server);
  }
  if (*type == "vless" || *type == "vmess") {
    // With REALITY or without TLS there is no name to look at, and the caller then leaves the
    // fingerprint alone.
    if (proxy.find("reality-opts") != nullptr || !is_true_flag(proxy.find("tls"))) return std::nullopt;
    if (auto name = mapping_text(proxy, "servername")) return name;
    if (auto name = mapping_text(proxy, "server-name")) return name;
    if (const YamlValue* ws = proxy.find("ws-opts"); ws != nullptr && ws->is_mapping()) {
      if (const YamlValue* headers = ws->find("headers"); headers != nullptr && headers->is_mapping()) {
        if (auto host = mapping_text(*headers, "Host"); host && !is_blank(*host)) return host;
      }
    }
    return server;
  }
  return std::nullopt;
}

void heal_ech_opts(YamlValue& proxy, const std::string& log_name) {
  YamlValue* ech = find_key(proxy, "ech-opts");
  // A disabled or absent ECH section is left untouched, even when its list is unusable.
  if (ech == nullptr || !ech->is_mapping() || !is_true_flag(ech->find("enable"))) return;
  const auto config = mapping_text(*ech, "config");
  if (!config) return;
  // Removed without a warning: a blank config names no list, so nothing the link asked for is
  // lost.
  if (is_blank(*config)) {
    remove_key(proxy, "ech-opts");
    return;
  }
  auto filtered = parse_ech_param(*config);
  // A list the TLS layer refuses stays for the engine to report.
  if (!filtered) return;
  if (!*filtered) {
    remove_key(proxy, "ech-opts");
    kHealLog.warn(
        "ech-opts dropped: no config in the ECH config list has a usable public_name, so no client can use it; the "
        "server name travels in the clear",
        {log::Field("outbound", log_name)});
    return;
  }
  // Written only on a change, which is a filtered list or one that had white space around it.
  if (**filtered != *config) set_key(*ech, "config", yaml_text(std::move(**filtered)));
}

void heal_fingerprint(YamlValue& proxy, const std::string& log_name) {
  const auto name = tls_server_name(proxy);
  // A domain name, or no name at all, leaves the fingerprint in place.
  if (!name || !is_ip_literal(*name)) return;
  const YamlValue* fingerprint = proxy.find("client-fingerprint");
  if (fingerprint == nullptr) return;
  // Taken as a copy before the removal, since fingerprint points into the proxy and is not valid
  // afterwards.
  const std::string shown = fingerprint->is_scalar() ? encoding::debug_quoted(fingerprint->scalar_text())
                                                     : fingerprint->describe();
  remove_key(proxy, "client-fingerprint");
  kHealLog.warn(fmt::format("client-fingerprint {} dropped: the TLS server name `{}` is an IP address, and a "
                            "fingerprinted hello for an IP is refused by the server; using the stock TLS hello",
                            shown, *name),
                {log::Field("outbound", log_name)});
}

}  // namespace

records::WgError link_refusal(std::string text) { return records::WgError::ProtocolUrlParse(std::move(text)); }

QueryPairs query_pairs(const LinkUrl& url, std::span<const std::string_view> keep_blank) {
  return url.query ? query_pairs_of(*url.query, keep_blank) : QueryPairs{};
}

QueryPairs query_pairs_of(std::string_view query, std::span<const std::string_view> keep_blank) {
  QueryPairs pairs;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; an empty query makes one pass over
  // an empty piece.
  while (start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Decoding comes after the split, so an encoded "&" or "=" stays part of its key or value.
    // Without "=", eq is npos and the whole piece is the key.
    std::string key = percent_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    // A blank value is passed over before the insert, so in "a=1&a=" the earlier 1 survives.
    if (is_blank(value) && std::find(keep_blank.begin(), keep_blank.end(), key) == keep_blank.end()) continue;
    pairs.insert_or_assign(std::move(key), std::move(value));
  }
  return pairs;
}

std::optional<std::string> take_param(QueryPairs& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's own string.
  std::string value = std::move(it->second);
  params.erase(it);
  return value;
}

std::optional<std::string> take_first_param(QueryPairs& params, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto value = take_param(params, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> take_all_spellings(QueryPairs& params, std::initializer_list<std::string_view> spellings) {
  std::optional<std::string> first;
  for (std::string_view spelling : spellings) {
    auto value = take_param(params, spelling);
    // The remaining spellings are still taken out after the first hit, so none is left behind in
    // params as an unread parameter.
    if (value && !first) first = std::move(value);
  }
  return first;
}

bool parse_bool_flag(QueryPairs& params) {
  // The flag leaves the map even when its value is not one of the accepted forms, which then reads
  // as false.
  const auto value = take_param(params, "allowInsecure");
  if (!value) return false;
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  return std::find(std::begin(kTrue), std::end(kTrue), *value) != std::end(kTrue);
}

std::expected<std::optional<YamlValue>, records::WgError> ech_param_to_opts(std::optional<std::string_view> value) {
  if (!value) return std::optional<YamlValue>{};
  // Tested before the list is read, because "true" is itself four valid base64 letters and would
  // be decoded as a list and refused.
  if (*value == "1" || *value == "true")
    return std::optional<YamlValue>(MappingBuilder().boolean("enable", true).build());
  if (*value == "0" || *value == "false" || is_blank(*value)) return std::optional<YamlValue>{};
  auto list = parse_ech_param(*value);
  if (!list)
    return std::unexpected(
        link_refusal(fmt::format("ech: the core cannot use this ECH config list ({})", list.error())));
  if (!*list) {
    kLog.warn(
        "dropping `ech=`: no config in the ECH config list has a usable public_name (3x-ui writes it empty), so no "
        "client can use it; the server name will travel in the clear");
    return std::optional<YamlValue>{};
  }
  return std::optional<YamlValue>(MappingBuilder().boolean("enable", true).text("config", std::move(**list)).build());
}

std::expected<std::optional<std::string>, std::string> parse_ech_param(std::string_view text) {
  const std::string_view trimmed = encoding::trim_white_space(text);
  auto decoded = encoding::base64_decode(trimmed);
  if (!decoded) return std::unexpected("not base64: " + base64_refusal_reason(trimmed));

  std::string result(trimmed);
  std::vector<std::uint8_t> result_bytes = std::move(*decoded);
  const EchWalk walk = walk_ech_list(result_bytes);
  // An abandoned walk filters nothing, and the list goes on as it came in so that the engine check
  // names the reason.
  if (!walk.abandoned && walk.skipped > 0) {
    // Every entry was skipped. Entries of unknown versions count as kept, so a list that still
    // holds one does not end here.
    if (walk.kept.empty()) return std::optional<std::string>{};
    std::vector<std::uint8_t> list;
    list.reserve(walk.kept.size() + 2);
    // The kept entries need a fresh length in front. It fits in 16 bits, as they are a part of a
    // list that did.
    list.push_back(static_cast<std::uint8_t>(walk.kept.size() >> 8));
    list.push_back(static_cast<std::uint8_t>(walk.kept.size() & 0xff));
    list.insert(list.end(), walk.kept.begin(), walk.kept.end());
    result = encoding::base64_encode(list);
    result_bytes = std::move(list);
    kEchLog.info("ECH: skipped {} config(s) whose public_name is not a DNS name; using the rest", walk.skipped);
  }
  // Runs on the filtered bytes as well, so a list left with only unknown versions is refused here.
  if (auto refusal = engine_ech_refusal(result_bytes)) return std::unexpected(std::move(*refusal));
  return std::optional<std::string>(std::move(result));
}

void heal_share_link(YamlValue& proxy) {
  if (!proxy.is_mapping()) return;
  const std::string log_name = mapping_text(proxy, "name").value_or("?");

  // Blank names go first, because the steps below test whether "sni" is there at all and pick the
  // server name by presence.
  for (std::string_view key : {"sni", "servername", "server-name"}) drop_blank_key(proxy, key);

  if (YamlValue* ws = find_key(proxy, "ws-opts"); ws != nullptr && ws->is_mapping()) {
    if (YamlValue* headers = find_key(*ws, "headers"); headers != nullptr && headers->is_mapping()) {
      drop_blank_key(*headers, "Host");
      // An emptied "headers" is removed, while "ws-opts" itself stays even when nothing is left in
      // it.
      if (headers->entries().empty()) remove_key(*ws, "headers");
    }
  }
  for (std::string_view key : {"httpupgrade-opts", "xhttp-opts"}) {
    if (YamlValue* opts = find_key(proxy, key); opts != nullptr && opts->is_mapping()) drop_blank_key(*opts, "host");
  }

  heal_ech_opts(proxy, log_name);

  if (YamlValue* reality = find_key(proxy, "reality-opts");
      reality != nullptr && reality->is_mapping() && reality->find("short-id") == nullptr) {
    set_key(*reality, "short-id", yaml_text(""));
  }

  // A blank "sni" was removed above, so it is replaced by the IP server here. The server text is
  // taken as written, including square brackets.
  if (mapping_text(proxy, "type") == "hysteria2" && proxy.find("sni") == nullptr) {
    if (auto server = mapping_text(proxy, "server"); server && is_ip_literal(*server)) {
      set_key(proxy, "sni", yaml_text(std::move(*server)));
    }
  }

  // Comes last so that it sees the final server name, including the "sni" just added for
  // hysteria2.
  heal_fingerprint(proxy, log_name);
}

std::expected<std::string, records::WgError> write_single_proxy_config(YamlValue& proxy) {
  // The caller's mapping is healed in place and stays healed even when writing the text fails
  // afterwards.
  heal_share_link(proxy);
  YamlValue proxies = YamlValue::sequence();
  // A copy goes into the document, so the caller keeps its own mapping. The rule below refers to
  // PROXY, and the name is not set here, so the mapping must already carry it.
  proxies.items().push_back(proxy);
  const YamlValue document = MappingBuilder()
                                 .value("tun", MappingBuilder()
                                                   .boolean("enable", true)
                                                   .text("stack", "system")
                                                   .text("device-id", "VexoWGRouting")
                                                   .number("mtu", 1380)
                                                   .boolean("route-all", true)
                                                   .list("dns-hijack", {"any:53"})
                                                   .build())
                                 .value("proxies", std::move(proxies))
                                 .list("rules", {"MATCH,PROXY"})
                                 .build();
  auto text = engine::schema::write_yaml(document);
  if (!text) return std::unexpected(link_refusal("yaml emit: " + text.error()));
  return std::move(*text);
}

// Takes the proxy by value, so the repair does not reach the caller's mapping.
std::expected<std::string, records::WgError> single_proxy_config(YamlValue proxy) {
  return write_single_proxy_config(proxy);
}

std::expected<std::string, records::WgError> single_proxy_config(std::expected<YamlValue, records::WgError> proxy) {
  if (!proxy) return std::unexpected(std::move(proxy).error());
  return single_proxy_config(*std::move(proxy));
}

std::expected<YamlValue, records::WgError> proxy_mapping_of_config(std::string_view config) {
  auto document = engine::schema::parse_yaml(config);
  if (!document) {
    return std::unexpected(link_refusal("proxy_mapping: " + engine::schema::format_read_error(document.error())));
  }
  const YamlValue* proxies = document->is_mapping() ? document->find("proxies") : nullptr;
  // The tests run in this order because front() needs a non-empty list.
  if (proxies == nullptr || !proxies->is_sequence() || proxies->items().empty() ||
      !proxies->items().front().is_mapping()) {
    return std::unexpected(link_refusal("proxy_mapping: no proxies[0]"));
  }
  return proxies->items().front();
}

std::expected<LinkUrl, records::WgError> read_server_link(std::string_view link, std::string_view scheme,
                                                          std::string_view user_word) {
  auto url = parse_link_url(link);
  if (!url) return std::unexpected(link_refusal(fmt::format("{}: {}", scheme, url.error())));
  // User, server and port are checked in turn, and the first one missing gives the refusal.
  if (url->username.empty()) return std::unexpected(link_refusal(fmt::format("{}: missing {}", scheme, user_word)));
  if (!url->host) return std::unexpected(link_refusal(fmt::format("{}: missing server", scheme)));
  if (!url->port) return std::unexpected(link_refusal(fmt::format("{}: missing port", scheme)));
  return *std::move(url);
}

YamlValue ws_opts(std::optional<std::string> path, std::optional<std::string> host) {
  MappingBuilder ws;
  ws.text_if("path", std::move(path));
  if (host) ws.value("headers", MappingBuilder().text("Host", *std::move(host)).build());
  return std::move(ws).build();
}

YamlValue grpc_opts(std::optional<std::string> service_name) {
  return MappingBuilder().text_if("grpc-service-name", std::move(service_name)).build();
}

std::string address_to_cidr(std::string_view address) {
  // A given prefix length wins; otherwise a colon marks the address as IPv6. The address itself is
  // not checked.
  if (address.find('/') != std::string_view::npos) return std::string(address);
  return std::string(address) + (address.find(':') != std::string_view::npos ? "/128" : "/32");
}

std::optional<std::string> mapping_text(const YamlValue& mapping, std::string_view key) {
  if (!mapping.is_mapping()) return std::nullopt;
  const YamlValue* value = mapping.find(key);
  // Only texts pass: an unquoted 5 gives none, as does an absent key, so callers cannot tell the
  // two apart.
  if (value == nullptr || !value->is_text()) return std::nullopt;
  return value->scalar_text();
}

std::optional<std::string> drop_blank_key(YamlValue& mapping, std::string_view key) {
  auto text = mapping_text(mapping, key);
  if (!text) return std::nullopt;
  const std::string_view trimmed = encoding::trim_white_space(*text);
  if (trimmed.empty()) {
    remove_key(mapping, key);
    return std::nullopt;
  }
  // Only the returned text is trimmed; a value that is not blank stays in the mapping with its
  // spaces.
  return std::string(trimmed);
}

bool is_ip_literal(std::string_view text) {
  // One pair of brackets comes off, so "[[::1]]" becomes "[::1]" and is refused. The size test
  // keeps front() and back() away from an empty text.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return records::parse_ip_address(text).has_value();
}

}  // namespace vexo::core::zavira_url_parser
