#include "core/subscription/subscription_response.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/preset/happ_import.hpp"
#include "core/preset/preset_record.hpp"
#include "core/records/imported_docs.hpp"
#include "core/records/text_filters.hpp"
#include "core/subscription/body_reader.hpp"
#include "core/subscription/entry_names.hpp"
#include "core/subscription/header_values.hpp"

namespace vexo::core::subscription {

namespace {

constexpr log::Logger kLog(kLogTarget);

constexpr std::string_view kRoutingLinePrefix = "happ://routing/";
constexpr std::string_view kRoutingAddPrefix = "happ://routing/add/";
constexpr std::string_view kRoutingOnAddPrefix = "happ://routing/onadd/";
constexpr std::size_t kProfileNameLimit = 100;
constexpr std::string_view kBalancerLinkPrefix = "clash-balancer://";

std::string_view trim(std::string_view text) { return encoding::trim_white_space(text); }

std::string_view leading_trimmed(std::string_view text) {
  while (std::size_t n = encoding::white_space_length(text)) text.remove_prefix(n);
  return text;
}

bool is_routing_line(std::string_view line) { return leading_trimmed(line).starts_with(kRoutingLinePrefix); }

struct BodyParts {
  std::string body;
  std::optional<std::string> routing_link;  // the first routing line, trimmed
};

// A provider may put its routing profile among the servers; those lines are
// no servers, so they leave the body here.
BodyParts take_routing_lines(std::string text) {
  BodyParts parts;
  if (text.find(kRoutingLinePrefix) == std::string::npos) {
    parts.body = std::move(text);
    return parts;
  }
  const std::vector<std::string_view> lines = records::cut_lines(text);
  std::string rest;
  bool first_rest = true;
  for (std::string_view line : lines) {
    if (is_routing_line(line)) {
      if (!parts.routing_link) parts.routing_link = std::string(trim(line));
      continue;
    }
    if (!first_rest) rest.push_back('\n');
    first_rest = false;
    rest.append(line);
  }
  if (!parts.routing_link) {
    parts.body = std::move(text);
    return parts;
  }
  parts.body = std::move(rest);
  return parts;
}

DeviceNotice device_notice(const SubscriptionHeaders& headers, bool has_entries, bool identity_sent) {
  if (headers.hwid_max_devices_reached) return DeviceNotice::limitReached;
  if (headers.hwid_not_supported) return DeviceNotice::idRequired;
  if (headers.hwid_limit && !has_entries) {
    return identity_sent ? DeviceNotice::limitReached : DeviceNotice::idRequired;
  }
  return DeviceNotice::none;
}

// Why parse_happ_link refused a link: too big once decoded, or not decodable.
std::string_view happ_link_fault(std::string_view link, std::string_view prefix) {
  std::string_view payload = link.substr(prefix.size());
  while (payload.ends_with('=')) payload.remove_suffix(1);
  const auto decoded = encoding::lenient_base64_decode(payload);
  if (decoded && decoded->size() > preset::kHappProfileLimit) return kOverSizeCap;
  return kNotDecoded;
}

std::string profile_name(std::string_view name) {
  std::string out = clean_text_cut(records::strip_invisible_marks(name), kProfileNameLimit);
  // Cutting can leave a space at the end; the front is trimmed already.
  return std::string(trim(out));
}

std::expected<OfferedRoutingProfile, std::string_view> offered_profile(std::string_view link) {
  link = trim(link);
  std::string_view prefix;
  if (link.starts_with(kRoutingAddPrefix)) {
    prefix = kRoutingAddPrefix;
  } else if (link.starts_with(kRoutingOnAddPrefix)) {
    prefix = kRoutingOnAddPrefix;
  } else {
    return std::unexpected(kNotHappRouting);
  }
  const auto json = preset::parse_happ_link(link);
  if (!json) return std::unexpected(happ_link_fault(link, prefix));
  OfferedRoutingProfile profile;
  profile.fingerprint = preset::happ_profile_fingerprint(*json);
  const auto imported = preset::import_happ_json(link);
  if (!imported) return std::unexpected(kNotValidProfile);
  const preset::PresetRecord& record = imported->record;
  auto yaml = preset::preset_yaml_text(record);
  if (!yaml) return std::unexpected(kNotConverted);
  profile.name = profile_name(record.name);
  profile.preset_yaml = std::move(*yaml);
  // A time past the signed range is no time; it is left out rather than
  // passed on as a negative one.
  if (record.last_updated && *record.last_updated <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    profile.last_updated = static_cast<std::int64_t>(*record.last_updated);
  }
  profile.geosite_url = record.geosite_url;
  if (record.geoip_dat_url && !trim(*record.geoip_dat_url).empty()) profile.geoip_dat_url = record.geoip_dat_url;
  profile.note_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(imported->notes.size(), std::numeric_limits<std::uint32_t>::max()));
  return profile;
}

void offer_routing_profile(FetchedSubscription& out, const SubscriptionHeaders& headers,
                           const std::optional<std::string>& body_link) {
  std::string_view link;
  if (headers.routing && !trim(*headers.routing).empty()) {
    link = trim(*headers.routing);
  } else if (body_link) {
    link = *body_link;
  } else {
    return;
  }
  auto profile = offered_profile(link);
  if (!profile) {
    kLog.warn("subscription routing profile not offered", {{"reason", profile.error()}});
    return;
  }
  out.routing_profile = std::move(*profile);
}

struct GroupCounts {
  std::uint64_t read = 0;
  std::uint64_t shown = 0;
  std::uint64_t members_unknown = 0;
};

std::vector<ServerGroup> header_groups(const records::HeaderDoc& doc, const std::vector<SubscriptionEntry>& entries,
                                       GroupCounts& counts) {
  std::unordered_map<std::string_view, std::string_view> link_of;
  link_of.reserve(entries.size());
  for (const SubscriptionEntry& entry : entries) {
    if (entry.link.starts_with(kBalancerLinkPrefix)) continue;
    link_of.try_emplace(entry.name, entry.link);  // the first of a repeated name
  }
  std::vector<ServerGroup> groups;
  std::unordered_set<std::string> ids;
  const std::size_t count = std::min(doc.groups.size(), kHeaderGroupsLimit);
  counts.read = count;
  for (std::size_t g = 0; g < count; ++g) {
    const records::HeaderGroup& source = doc.groups[g];
    ServerGroup group;
    group.name = clean_text_cut(source.name, kHeaderGroupNameLimit);
    if (group.name.empty()) continue;
    group.id = server_group_id(group.name);
    if (!ids.insert(group.id).second) continue;
    const std::size_t members = std::min(source.members.size(), kHeaderGroupMembersLimit);
    std::unordered_set<std::string_view> taken;
    for (std::size_t m = 0; m < members; ++m) {
      const auto found = link_of.find(source.members[m]);
      if (found == link_of.end()) {
        ++counts.members_unknown;
        continue;
      }
      if (taken.insert(found->second).second) group.members.emplace_back(found->second);
    }
    if (group.members.size() < 2) continue;
    groups.push_back(std::move(group));
  }
  counts.shown = groups.size();
  return groups;
}

void apply_header_groups(FetchedSubscription& out, const std::optional<std::string>& value) {
  if (!value) return;
  const auto json = decode_header_groups_value(*value);
  if (!json) return;
  const auto doc = records::decode_header_doc(*json);
  if (!doc || doc->version != records::kHeaderDocVersion) return;
  GroupCounts counts;
  std::vector<ServerGroup> groups = header_groups(*doc, out.entries, counts);
  kLog.info("subscription: vexo-auto-groups header read", {{"read", counts.read},
                                                           {"shown", counts.shown},
                                                           {"dropped", counts.read - counts.shown},
                                                           {"members_unknown", counts.members_unknown}});
  if (groups.empty()) return;
  out.groups = std::move(groups);
  out.groups_source = GroupsSource::header;
}

}  // namespace

std::optional<std::string> decode_header_groups_value(std::string_view value) {
  value = trim(value);
  if (value.empty() || value.size() > kHeaderGroupsValueLimit) return std::nullopt;
  // Providers pad the value as often as not; the padding carries nothing,
  // so it is dropped before the unpadded decodings.
  while (value.ends_with('=')) value.remove_suffix(1);
  for (auto alphabet : {encoding::Base64Alphabet::Standard, encoding::Base64Alphabet::UrlSafe}) {
    std::string out;
    if (encoding::base64_decode_append(value, out, alphabet, encoding::Base64Padding::Optional)) return out;
  }
  return std::nullopt;
}

FetchedSubscription parse_subscription_response(const SubscriptionHeaders& headers, bool identity_sent) {
  BodyParts parts = take_routing_lines(decode_base64_body(headers.body));
  FetchedSubscription out = parse_subscription_body(parts.body, headers.userinfo, headers.title,
                                                    headers.update_interval, headers.web_page_url);
  parts.body = {};

  out.device_notice = device_notice(headers, !out.entries.empty(), identity_sent);
  if (out.device_notice != DeviceNotice::none) {
    out.entries.clear();
    out.skipped.clear();
    out.telegram_proxies.clear();
    out.groups.clear();
    out.message.reset();
    out.groups_source = GroupsSource::none;
  }

  if (headers.announce) out.announce = read_announce(*headers.announce);

  if (headers.routing_enable) {
    const std::string_view enable = trim(*headers.routing_enable);
    if (!enable.empty() && enable != "true" && enable != "1") out.routing_disabled = true;
  }
  if (out.device_notice == DeviceNotice::none && !out.routing_disabled) {
    offer_routing_profile(out, headers, parts.routing_link);
  }

  if (out.device_notice == DeviceNotice::none) apply_header_groups(out, headers.server_groups);

  if (!out.title && headers.content_disposition) {
    out.title = read_content_disposition_name(*headers.content_disposition);
  }
  return out;
}

}  // namespace vexo::core::subscription
