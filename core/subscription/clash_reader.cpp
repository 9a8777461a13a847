#include "core/subscription/clash_reader.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "core/records/preset_selection.hpp"
#include "core/records/text_filters.hpp"
#include "core/subscription/engine_check.hpp"
#include "core/subscription/entry_conversion.hpp"
#include "core/subscription/entry_names.hpp"
#include "core/subscription/raw_yaml.hpp"
#include "core/subscription/subscription_groups.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"

namespace vexo::core::subscription {

namespace {

constexpr log::Logger kLog{kLogTarget};

constexpr std::array<std::string_view, 4> kShownGroupTypes = {"url-test", "fallback", "load-balance", "smart"};
constexpr std::size_t kMaxMissingFieldLength = 40;

const YamlValue* at_path(const YamlValue& mapping, std::initializer_list<std::string_view> keys) {
  const YamlValue* value = &mapping;
  for (std::string_view key : keys) {
    value = value->is_mapping() ? value->find(key) : nullptr;
    if (value == nullptr) return nullptr;
  }
  return value;
}

std::string text_at_path(const YamlValue& mapping, std::initializer_list<std::string_view> keys) {
  return records::yaml_value_text(at_path(mapping, keys));
}

// The first of the paths that is present.
std::string first_present(const YamlValue& mapping,
                          std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    if (const YamlValue* value = at_path(mapping, path)) return records::yaml_value_text(value);
  }
  return {};
}

// Control characters removed, trimmed, 200 characters at most.
std::string entry_name(std::string_view name) {
  const std::string visible = records::drop_control_characters(name);
  return cut_characters(encoding::trim_white_space(visible), 200);
}

// "missing field `KEY`" in the engine's reason gives the code missing_field.
std::optional<std::string> missing_field_of(std::string_view reason) {
  constexpr std::string_view kMarker = "missing field `";
  const auto at = reason.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view field = reason.substr(at + kMarker.size());
  field = field.substr(0, field.find('`'));
  const std::size_t length = encoding::utf8_length(field);
  if (length < 1 || length > kMaxMissingFieldLength) return std::nullopt;
  return std::string(field);
}

std::string text_or_question(const RawYaml& item, std::string_view key) {
  const std::string* text = raw_as_text(raw_get(item, key));
  return text != nullptr ? *text : std::string("?");
}

// What the entries leave for the groups.
struct EntryReading {
  std::vector<GroupServer> servers;
  std::unordered_map<std::string, std::size_t> server_index;
};

void read_entries(const RawYaml& proxies, std::optional<std::string_view> fingerprint, ClashRead& out,
                  EntryReading& reading) {
  std::unordered_set<std::string> links;
  std::uint64_t duplicates = 0;
  const std::size_t count = std::min(proxies.items().size(), kClashEntryCap);
  for (std::size_t i = 0; i < count; ++i) {
    const RawYaml& item = *proxies.items()[i];
    if (!item.is_mapping()) {
      out.skipped.push_back(skipped_entry("?", "entry is not a mapping", "bad_value", "entry"));
      continue;
    }
    const std::string* raw_name = raw_as_text(raw_get(item, "name"));
    if (raw_name == nullptr) {
      out.skipped.push_back(skipped_entry(text_or_question(item, "type") + "@" + text_or_question(item, "server"),
                                          "entry has no name", "missing_field", "name"));
      continue;
    }
    YamlValue typed = raw_entry_to_value(item);
    if (is_panel_notice(*raw_name, typed)) {
      out.notices.push_back(entry_name(*raw_name));
      continue;
    }
    std::string display = clean_text_cut(*raw_name, 60);
    auto converted = typed_entry_to_proxy(std::move(typed), fingerprint);
    if (!converted) {
      auto& refusal = converted.error();
      out.skipped.push_back(skipped_entry(std::move(display), std::move(refusal.message), std::move(refusal.code),
                                          std::move(refusal.subject)));
      continue;
    }
    YamlValue& proxy = *converted;
    zavira_url_parser::set_key(proxy, "name", YamlValue::text("PROXY"));
    // Worked out before the mapping moves into the configuration text.
    std::string link = clash_entry_link(proxy);
    std::string key = endpoint_key(proxy);
    std::string type = records::yaml_value_text(proxy.find("type"));
    auto wrapped = zavira_url_parser::single_proxy_config(std::move(proxy));
    if (!wrapped) {
      out.skipped.push_back(skipped_entry(std::move(display), "the entry does not wrap", "core_rejected", ""));
      continue;
    }
    const auto checked = first_proxy_mapping(*wrapped);
    std::optional<std::string> refused = checked ? check_proxy_with_engine(*checked)
                                                 : std::optional<std::string>("the configuration has no proxy");
    if (refused) {
      const auto field = missing_field_of(*refused);
      out.skipped.push_back(skipped_entry(std::move(display), "the engine refused the entry",
                                          field ? "missing_field" : "core_rejected", field.value_or("")));
      continue;
    }
    reading.server_index[*raw_name] = reading.servers.size();
    reading.servers.push_back(GroupServer{*raw_name, link, std::move(type)});
    if (!links.insert(link).second) {
      ++duplicates;
      continue;
    }
    out.entries.push_back(
        SubscriptionEntry{std::move(link), entry_name(*raw_name), std::move(*wrapped), std::move(key)});
  }
  if (duplicates > 0) kLog.info("clash subscription: entries naming one server dropped", {{"duplicates", duplicates}});
  if (proxies.items().size() > kClashEntryCap) {
    const std::uint64_t unread = proxies.items().size() - kClashEntryCap;
    kLog.info("clash subscription: entries past the cap not read",
              {{"unread", unread}, {"cap", static_cast<std::uint64_t>(kClashEntryCap)}});
    out.skipped.push_back(skipped_entry("+" + std::to_string(unread), "the body lists more entries than Vexo reads",
                                        "too_many_entries", std::to_string(unread)));
  }
}

void read_groups(const RawYaml& document, const RawYaml& groups, EntryReading reading, ClashRead& out) {
  GroupContext context;
  context.servers = std::move(reading.servers);
  context.server_index = std::move(reading.server_index);
  const RawYaml* providers = raw_get(document, "proxy-providers");
  context.declares_providers = providers != nullptr && providers->is_mapping() && !providers->entries().empty();
  context.groups.reserve(groups.items().size());
  for (std::size_t i = 0; i < groups.items().size(); ++i) {
    const RawYaml& group = *groups.items()[i];
    context.groups.push_back(group.is_mapping() ? &group : nullptr);
    if (const std::string* name = raw_as_text(raw_get(group, "name"))) context.group_index.emplace(*name, i);
  }

  std::uint64_t hidden = 0;
  std::set<std::vector<std::string>> taken_links;
  std::unordered_set<std::string> taken_ids;
  for (std::size_t i = 0; i < context.groups.size(); ++i) {
    const RawYaml* group = context.groups[i];
    if (group == nullptr) continue;
    const std::string* type = raw_as_text(raw_get(*group, "type"));
    if (type == nullptr || std::find(kShownGroupTypes.begin(), kShownGroupTypes.end(),
                                     encoding::trim_white_space(*type)) == kShownGroupTypes.end()) {
      continue;
    }
    if (group_uses_providers(*group, context)) continue;
    const std::string* raw_name = raw_as_text(raw_get(*group, "name"));
    std::string name = raw_name != nullptr ? clean_text_cut(*raw_name, 64) : std::string();
    if (name.empty()) continue;
    std::vector<std::size_t> path{i};
    const auto members = read_subscription_groups(i, context, path);
    if (!members) {
      ++hidden;
      kLog.info("clash subscription: group hidden, it lists servers the body lacks or a pattern is unreadable",
                {{"position", static_cast<std::uint64_t>(i)}});
      continue;
    }
    std::vector<std::string> links;
    std::unordered_set<std::string_view> seen;
    for (std::size_t at : *members) {
      const std::string& link = context.servers[at].link;
      if (seen.insert(link).second) links.push_back(link);
    }
    if (links.size() < 2) continue;
    std::vector<std::string> sorted = links;
    std::sort(sorted.begin(), sorted.end());
    if (taken_links.contains(sorted)) continue;
    std::string id = server_group_id(name);
    if (taken_ids.contains(id)) continue;
    taken_links.insert(std::move(sorted));
    taken_ids.insert(id);
    out.groups.push_back(ServerGroup{std::move(id), std::move(name), std::move(links)});
  }
  kLog.info("clash subscription: proxy-groups read", {{"declared", static_cast<std::uint64_t>(context.groups.size())},
                                                      {"shown", static_cast<std::uint64_t>(out.groups.size())},
                                                      {"hidden_patterns", hidden}});
}

}  // namespace

std::string clash_entry_identity(const YamlValue& proxy) {
  const auto text = [&](std::string_view key) { return text_at_path(proxy, {key}); };
  const bool has_ports = proxy.is_mapping() && proxy.find("ports") != nullptr;
  std::string identity;
  identity += records::key_value_line("type", encoding::ascii_lower(text("type")));
  identity += records::key_value_line("server", encoding::ascii_lower(text("server")));
  identity += records::key_value_line("port", has_ports ? std::string() : text("port"));
  identity += records::key_value_line("ports", text("ports"));
  identity += records::key_value_line("uuid", text("uuid"));
  identity += records::key_value_line("password", text("password"));
  identity += records::key_value_line("private-key", text("private-key"));
  identity += records::key_value_line("public-key", text("public-key"));
  identity += records::key_value_line("network", text("network"));
  identity += records::key_value_line(
      "path",
      first_present(proxy,
                    {{"ws-opts", "path"}, {"httpupgrade-opts", "path"}, {"xhttp-opts", "path"}, {"h2-opts", "path"}}));
  identity += records::key_value_line("host", first_present(proxy, {{"ws-opts", "headers", "Host"},
                                                                    {"httpupgrade-opts", "host"},
                                                                    {"xhttp-opts", "host"},
                                                                    {"h2-opts", "host"}}));
  identity += records::key_value_line("grpc-service-name", text_at_path(proxy, {"grpc-opts", "grpc-service-name"}));
  identity += records::key_value_line("sni", text("sni"));
  identity += records::key_value_line("servername", text("servername"));
  identity += records::key_value_line("reality-public-key", text_at_path(proxy, {"reality-opts", "public-key"}));
  identity += records::key_value_line("reality-short-id", text_at_path(proxy, {"reality-opts", "short-id"}));
  identity += records::key_value_line("obfs", text("obfs"));
  identity += records::key_value_line("obfs-password", text("obfs-password"));
  identity += records::key_value_line("cipher", text("cipher"));
  identity += records::key_value_line("plugin", text("plugin"));
  identity += records::key_value_line("plugin-opts", text_at_path(proxy, {"plugin-opts", "mode"}) + "|" +
                                                         text_at_path(proxy, {"plugin-opts", "host"}));
  return identity;
}

std::string clash_entry_link(const YamlValue& proxy) {
  return "clash-yaml://" + encoding::ascii_lower(text_at_path(proxy, {"type"})) + "/" +
         sha256_hex_prefix(clash_entry_identity(proxy), 16);
}

ClashRead read_clash_subscription(std::string_view body) {
  ClashRead out;
  auto root = read_raw_yaml(body);
  if (!root) {
    out.body_notice = root.error().is_limit() ? BodyNotice::tooComplex : BodyNotice::unreadable;
    return out;
  }
  const RawYaml& document = **root;
  const std::string* fingerprint_text = raw_as_text(raw_get(document, "global-client-fingerprint"));
  const std::optional<std::string_view> fingerprint = fingerprint_text != nullptr
                                                          ? std::optional<std::string_view>(*fingerprint_text)
                                                          : std::nullopt;

  const RawYaml* proxies = raw_get(document, "proxies");
  if (proxies == nullptr || !proxies->is_list() || proxies->items().empty()) {
    out.body_notice = raw_get(document, "proxy-providers") != nullptr ? BodyNotice::proxyProvidersOnly
                                                                      : BodyNotice::none;
    return out;
  }
  EntryReading reading;
  read_entries(*proxies, fingerprint, out, reading);
  if (const RawYaml* groups = raw_get(document, "proxy-groups"); groups != nullptr && groups->is_list()) {
    read_groups(document, *groups, std::move(reading), out);
  }
  return out;
}

}  // namespace vexo::core::subscription
