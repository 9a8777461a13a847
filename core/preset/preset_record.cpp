#include "core/preset/preset_record.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/preset/rule_entry.hpp"
#include "core/records/preset_records.hpp"
#include "core/records/preset_routines.hpp"
#include "core/records/text_filters.hpp"

namespace vexo::core::preset {

namespace {

using records::FileRule;
using records::PresetFile;

constexpr log::Logger kLog("vexo_wg_core::preset::file");

// The rules of one list with typed actions; the first rule whose action is
// none of the three stops the list: "rules #2: unknown action".
std::expected<std::vector<PresetRule>, std::string> convert_file_rules(std::span<const FileRule> rules,
                                                                       std::string_view list) {
  std::vector<PresetRule> out;
  out.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto action = records::action_of_name(rules[i].action);
    if (!action) return std::unexpected(fmt::format("{} #{}: unknown action", list, i + 1));
    out.push_back(PresetRule{rules[i].entry, *action});
  }
  return out;
}

// Older versions wrote several ports into one text ("80, 443"); each piece
// becomes its own port rule, blank pieces none.
std::vector<std::string> port_pieces(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    for (std::string_view piece : records::split_trimmed(text, U',')) out.emplace_back(piece);
  }
  return out;
}

std::expected<std::vector<PresetRule>, std::string> legacy_rules(const PresetFile& file) {
  const std::vector<std::string> block_ports = port_pieces(file.block_ports);
  const std::vector<std::string> direct_ports = port_pieces(file.direct_ports);
  const std::vector<std::string> proxy_ports = port_pieces(file.proxy_ports);
  const records::LegacyLists lists{file.block, file.direct, file.proxy, block_ports, direct_ports, proxy_ports};
  auto expanded = records::expand_legacy_rules(file.route_order, file.exceptions, lists);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  // Every action is known here: the exceptions were checked and the lists
  // give their own.
  return convert_file_rules(*expanded, "exceptions");
}

bool legacy_copy_holds_rules(const PresetFile& file) {
  return !file.exceptions.empty() || !file.block.empty() || !file.direct.empty() || !file.proxy.empty() ||
         !file.block_ports.empty() || !file.direct_ports.empty() || !file.proxy_ports.empty();
}

std::expected<std::vector<PresetRule>, std::string> rules_of(const PresetFile& file) {
  if (!file.rules) return legacy_rules(file);
  auto rules = convert_file_rules(*file.rules, "rules");
  if (rules) return rules;
  // A newer version's action: its legacy copy still says how older versions
  // route, so that is used when there is one.
  if (file.route_order && legacy_copy_holds_rules(file)) {
    kLog.warn("a preset's rules name an action unknown in this version, so its legacy copy routes it");
    return legacy_rules(file);
  }
  return rules;
}

std::vector<std::string>& legacy_list(PresetFile& file, RuleAction action) {
  switch (action) {
    case RuleAction::Block:
      return file.block;
    case RuleAction::Direct:
      return file.direct;
    case RuleAction::Proxy:
      break;
  }
  return file.proxy;
}

std::vector<std::string>& legacy_ports(PresetFile& file, RuleAction action) {
  switch (action) {
    case RuleAction::Block:
      return file.block_ports;
    case RuleAction::Direct:
      return file.direct_ports;
    case RuleAction::Proxy:
      break;
  }
  return file.proxy_ports;
}

}  // namespace

std::expected<PresetRecord, std::string> read_preset_file(const PresetFile& file) {
  auto rules = rules_of(file);
  if (!rules) return std::unexpected(std::move(rules.error()));
  PresetRecord record;
  record.name = file.name;
  record.description = file.description;
  record.last_updated = file.last_updated;
  record.subscription = file.subscription;
  record.catalog = file.catalog;
  if (file.source_url && !encoding::trim_white_space(*file.source_url).empty()) record.source_url = file.source_url;
  record.geoip_url = file.geoip_url;
  record.geosite_url = file.geosite_url;
  record.geoip_dat_url = file.geoip_dat_url;
  record.rules = *std::move(rules);
  record.dns = file.dns;
  record.default_action = file.default_action;
  record.resolve_unmatched = file.resolve_unmatched;
  return record;
}

PresetFile preset_file_from_record(const PresetRecord& record) {
  PresetFile file;
  file.name = record.name;
  file.description = record.description;
  file.source_url = record.source_url;
  file.last_updated = record.last_updated;
  file.catalog = record.catalog;
  file.subscription = record.subscription;
  file.default_action = record.default_action;
  file.geoip_url = record.geoip_url;
  file.geosite_url = record.geosite_url;
  file.dns = record.dns;
  file.geoip_dat_url = record.geoip_dat_url;
  file.resolve_unmatched = record.resolve_unmatched;

  std::vector<FileRule> rules;
  rules.reserve(record.rules.size());
  // The actions of the rules in the legacy copy, for its route order.
  std::vector<RuleAction> counted;
  counted.reserve(record.rules.size());
  for (const PresetRule& rule : record.rules) {
    rules.push_back(records::rule_with_action_name(rule));
    // Older versions would refuse the whole document over one entry they
    // cannot read, so refused entries stay out of the legacy copy.
    RuleEntry kind = classify_rule_entry(rule.entry);
    if (kind.kind == RuleEntryKind::Invalid) continue;
    counted.push_back(rule.action);
    if (kind.kind == RuleEntryKind::Port) {
      legacy_ports(file, rule.action).push_back(std::move(kind.value));
    } else {
      legacy_list(file, rule.action).push_back(rule.entry);
    }
  }
  file.rules = std::move(rules);

  const auto order = records::legacy_group_order(records::rule_pair_counts(counted));
  file.route_order = std::vector<std::string>(order.begin(), order.end());
  return file;
}

std::expected<PresetRecord, std::string> parse_preset_yaml(std::string_view yaml) {
  auto file = records::decode_preset_file(yaml);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_preset_file(*file);
}

std::expected<std::string, std::string> preset_yaml_text(const PresetRecord& record) {
  return records::encode_preset_file(preset_file_from_record(record));
}

}  // namespace vexo::core::preset
