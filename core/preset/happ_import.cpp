/*
 * Turns a Happ routing profile, given as JSON or as a deep link, into a PresetRecord plus notes on
 * what was left out. parse_happ_link yields the JSON text within the size limit; import_happ_json
 * decodes it, checks the entries of each action, has them expanded in route order and copies the
 * remaining settings over. One notes vector is passed by reference through the helpers, so the
 * order of the calls is the order of the notes. Unreadable text or JSON ends the import, while a
 * refused entry only adds a note.
 */
#include "core/preset/happ_import.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/preset/rule_entry.hpp"
#include "core/records/imported_docs.hpp"
#include "core/records/preset_selection.hpp"
#include "core/records/text_filters.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::preset {

namespace {

using records::HappJson;
using records::WgError;

// Matched byte for byte at the very start of the input. Neither is a prefix of the other, so their
// order has no effect.
constexpr std::array<std::string_view, 2> kLinkPrefixes = {"happ://routing/add/", "happ://routing/onadd/"};

// Settings of the other client that a preset has no place for.
constexpr std::array<std::string_view, 6> kOtherClientKeys = {"FakeDNS",         "UseChunkFiles", "RemoteDNSType",
                                                              "DomesticDNSType", "RemoteDNSIP",   "DomesticDNSIP"};

// For a link the count is the measured decoded length, for plain JSON the size of the input.
WgError too_large(std::size_t bytes) {
  return WgError::PresetParse(fmt::format("happ profile is {} bytes, over the {} limit", bytes, kHappProfileLimit));
}

// The number of bytes that base64 of this many characters (padding left
// out) decodes to.
std::size_t decoded_length(std::size_t chars) { return chars / 4 * 3 + chars % 4 * 3 / 4; }

// Padding goes first because decoded_length counts characters without it: "e30=" becomes "e30",
// measured as 0 + 3 * 3 / 4 = 2 bytes, which is "{}".
std::expected<std::string, WgError> link_json(std::string_view payload) {
  while (payload.ends_with('=')) payload.remove_suffix(1);
  // Measured before decoding, so a pasted link of any size costs no more
  // memory than the limit allows.
  if (const std::size_t bytes = decoded_length(payload.size()); bytes > kHappProfileLimit) {
    return std::unexpected(too_large(bytes));
  }
  auto json = encoding::lenient_base64_decode(payload);
  if (!json) return std::unexpected(WgError::PresetParse("happ deeplink base64: not valid base64"));
  // Decoding can yield any bytes, so they are checked before a JSON reader sees them: '{', 0xff,
  // '}' fails at byte 1.
  if (const std::size_t bad = encoding::utf8_invalid_offset(*json); bad != std::string::npos) {
    return std::unexpected(WgError::PresetParse(fmt::format("happ utf8: invalid utf-8 sequence at byte {}", bad)));
  }
  return *std::move(json);
}

// The other client's settings the profile holds, by name. Read apart from
// the profile itself, which ignores keys it does not know.
void note_other_client_keys(std::string_view json, std::vector<std::string>& notes) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so
  // nothing is noted.
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  // Walks the fixed list and not the document, so the notes follow the order of kOtherClientKeys.
  // Presence alone counts, even when the value is false or null.
  for (std::string_view key : kOtherClientKeys) {
    if (doc.contains(key)) notes.emplace_back(key);
  }
}

// The port pieces of one action's texts ("80, 443,8080") that check as
// port entries, without their "port:" prefix; the others are noted.
std::vector<std::string> port_pieces(std::string_view key, const std::vector<std::string>& texts,
                                     std::vector<std::string>& notes) {
  std::vector<std::string> kept;
  for (const std::string& text : texts) {
    for (std::string_view piece : records::split_trimmed(text, U',')) {
      // The prefix is added for the check only. Of "80,0,1-70000" under "DirectPorts", 80 is kept,
      // while "DirectPorts: 0" and "DirectPorts: 1-70000" are noted.
      if (classify_rule_entry(fmt::format("port:{}", piece)).valid()) {
        kept.emplace_back(piece);
      } else {
        notes.push_back(fmt::format("{}: {}", key, piece));
      }
    }
  }
  return kept;
}

struct ActionLists {
  std::vector<std::string> entries;  // sites, then addresses
  std::vector<std::string> ports;
};

// Sites, addresses and ports are checked in this order, which fixes the order of their notes. The
// action is joined to "Sites", "Ip" and "Ports" to rebuild the profile's key, so it must be
// capitalised as it is there.
ActionLists action_lists(std::string_view action, const std::vector<std::string>& sites,
                         const std::vector<std::string>& ip, const std::vector<std::string>& ports,
                         std::vector<std::string>& notes, const records::RuleEntryCheck& check) {
  ActionLists out;
  out.entries = records::rule_entry_notes(fmt::format("{}Sites", action), sites, notes, check);
  auto addresses = records::rule_entry_notes(fmt::format("{}Ip", action), ip, notes, check);
  out.entries.insert(out.entries.end(), std::make_move_iterator(addresses.begin()),
                     std::make_move_iterator(addresses.end()));
  out.ports = port_pieces(fmt::format("{}Ports", action), ports, notes);
  return out;
}

// The words of "RouteOrder" as written (pieces untrimmed, empty ones kept).
std::vector<std::string> route_words(std::string_view text) {
  std::vector<std::string> words;
  while (true) {
    const auto dash = text.find('-');
    // Without a further dash, substr takes the whole rest, so the last word is added before the
    // loop ends. An empty text gives one empty word.
    words.emplace_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  return words;
}

// Takes a copy, since sorting would destroy the order the caller still needs. A repeated, missing
// or differently cased word fails: "proxy-proxy-direct" sorts to direct, proxy, proxy.
bool names_each_action_once(std::vector<std::string> words) {
  std::ranges::sort(words);
  return words == std::vector<std::string>{"block", "direct", "proxy"};
}

// Absent and empty count alike. The value is not trimmed, so one made of spaces is still added.
void add_if_set(std::vector<std::string>& list, const std::optional<std::string>& value) {
  if (value && !value->empty()) list.push_back(*value);
}

}  // namespace

std::expected<std::string, WgError> parse_happ_link(std::string_view input) {
  for (std::string_view prefix : kLinkPrefixes) {
    if (input.starts_with(prefix)) return link_json(input.substr(prefix.size()));
  }
  // Trimmed for this test only: the returned text keeps its white space, which also counts towards
  // the limit.
  if (!encoding::trim_white_space(input).starts_with('{')) {
    return std::unexpected(WgError::PresetParse("input is not a happ deeplink or JSON"));
  }
  if (input.size() > kHappProfileLimit) return std::unexpected(too_large(input.size()));
  return std::string(input);
}

std::expected<HappImport, WgError> import_happ_json(std::string_view input) {
  auto json = parse_happ_link(input);
  if (!json) return std::unexpected(std::move(json.error()));
  auto doc = records::decode_happ_json(*json);
  if (!doc) return std::unexpected(WgError::PresetParse("happ JSON: " + doc.error()));
  const HappJson& happ = *doc;

  HappImport out;
  std::vector<std::string>& notes = out.notes;
  note_other_client_keys(*json, notes);

  const records::RuleEntryCheck check = rule_entry_check();
  const ActionLists direct = action_lists("Direct", happ.direct_sites, happ.direct_ip, happ.direct_ports, notes, check);
  const ActionLists proxy = action_lists("Proxy", happ.proxy_sites, happ.proxy_ip, happ.proxy_ports, notes, check);
  const ActionLists block = action_lists("Block", happ.block_sites, happ.block_ip, happ.block_ports, notes, check);

  std::optional<std::vector<std::string>> order;
  // A faulty order is noted but still passed on: "proxy-direct" gives proxy, direct, then block.
  // Without the key the optional stays empty and the groups go block, direct, proxy.
  if (happ.route_order) {
    order = route_words(*happ.route_order);
    if (!names_each_action_once(*order)) notes.push_back("RouteOrder: " + *happ.route_order);
  }
  // Filled by position, so swapping two lists would still compile and would give rules the wrong
  // action.
  const records::LegacyLists lists{block.entries, direct.entries, proxy.entries,
                                   block.ports,   direct.ports,   proxy.ports};
  auto rules = records::expand_legacy_rules(order, {}, lists);
  // Only an exception can name an unknown action, and there are none.
  if (!rules) return std::unexpected(WgError::PresetParse(std::move(rules.error())));

  PresetRecord& record = out.record;
  record.name = happ.name;
  // Text that is not an unsigned decimal of at most 64 bits leaves last_updated unset, without a
  // note.
  if (happ.last_updated) {
    if (auto seconds = engine::schema::parse_decimal_unsigned(*happ.last_updated,
                                                              std::numeric_limits<std::uint64_t>::max())) {
      record.last_updated = *seconds;
    }
  }
  // The profile's own geoip address does not replace this default; it goes to geoip_dat_url,
  // untrimmed, and only when it is not blank.
  record.geoip_url = kDefaultGeoipUrl;
  if (!encoding::trim_white_space(happ.geoip_url).empty()) record.geoip_dat_url = happ.geoip_url;
  record.geosite_url = happ.geosite_url;
  for (records::FileRule& rule : *rules) {
    if (auto action = records::action_of_name(rule.action)) {
      record.rules.push_back(PresetRule{std::move(rule.entry), *action});
    }
  }
  record.dns.hosts = happ.dns_hosts;
  add_if_set(record.dns.remote, happ.remote_dns_domain);
  add_if_set(record.dns.remote, happ.remote_dns);
  add_if_set(record.dns.direct, happ.domestic_dns_domain);
  add_if_set(record.dns.direct, happ.domestic_dns);
  // Both settings below compare exactly, so "True" gives Direct, as a missing value does.
  record.default_action = happ.global_proxy == "true" ? PresetDefault::Proxy : PresetDefault::Direct;
  record.resolve_unmatched = happ.domain_strategy == "IPIfNonMatch" || happ.domain_strategy == "IPOnDemand";
  return out;
}

// Hashes the bytes as given, so the same profile with other white space has another fingerprint.
std::string happ_profile_fingerprint(std::string_view json) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(json.data()), json.size(), digest.data());
  return encoding::hex_encode(digest.data(), digest.size());
}

}  // namespace vexo::core::preset
