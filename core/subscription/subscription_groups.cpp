/*
 * Flattens the proxy groups of a subscription into lists of server positions, and builds and reads
 * the url-test configurations made from such lists. Resolving a group follows nested groups
 * recursively, with the current chain held in a shared path and the work charged to one budget in
 * the context. An absent result means the group could not be resolved as a whole, which differs
 * from an empty list. The functions at the end pass typed proxies to and from the auto_group
 * helpers.
 */
#include "core/subscription/subscription_groups.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/auto_group/auto_yaml.hpp"
#include "base/encoding/text.hpp"
#include "core/records/text_filters.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"

namespace vexo::core::subscription {

const std::string_view kConnectivityCheckUrl = auto_group::kAutoGroupTestUrl;

namespace {

// A chain of nested groups stops at this many groups.
constexpr std::size_t kMaxGroupPath = 9;

// Tested after the group lookup and before the server lookup: a group with one of these names is
// followed, but a server with such a name is not picked up from a "proxies" list.
constexpr std::array<std::string_view, 5> kNeverMembers = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};

// An exclusion may spell a type either way, so "ss" and "Shadowsocks" both drop the same servers.
struct TypeName {
  std::string_view type;
  std::string_view display;
};
constexpr std::array<TypeName, 13> kTypeNames = {{{"ss", "Shadowsocks"},
                                                  {"ssr", "ShadowsocksR"},
                                                  {"vmess", "Vmess"},
                                                  {"vless", "Vless"},
                                                  {"trojan", "Trojan"},
                                                  {"hysteria", "Hysteria"},
                                                  {"hysteria2", "Hysteria2"},
                                                  {"tuic", "Tuic"},
                                                  {"wireguard", "WireGuard"},
                                                  {"socks5", "Socks5"},
                                                  {"http", "Http"},
                                                  {"anytls", "AnyTLS"},
                                                  {"mieru", "Mieru"}}};

bool is_null_spelling(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// A missing key, a list or a mapping counts as false, and letter case is ignored.
bool raw_true(const RawYaml& group, std::string_view key) {
  const std::string* text = raw_as_text(raw_get(group, key));
  return text != nullptr && encoding::ascii_iequals(*text, "true");
}

// An empty text counts as absent, so an empty filter does not restrict anything. The view points
// into the group's tree and must not outlive it.
std::optional<std::string_view> raw_text(const RawYaml& group, std::string_view key) {
  const std::string* text = raw_as_text(raw_get(group, key));
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// Takes `units` from the body's budget; false once it is spent.
bool spend(const GroupContext& context, std::uint64_t units) {
  // Overspending empties the budget, so later work fails too, however small. With 10 left, a
  // charge of 12 fails and leaves 0, and a following charge of 1 fails as well.
  if (context.budget < units) {
    context.budget = 0;
    return false;
  }
  context.budget -= units;
  return true;
}

std::optional<records::FilterPatterns> compile(const GroupContext& context, std::string_view text) {
  // Paid before compiling, by length: a filter of 36 bytes costs 100 units. A spent budget and a
  // pattern that does not compile give the caller the same absent result.
  if (!spend(context, 64 + text.size())) return std::nullopt;
  auto patterns = records::compile_filter_patterns(text);
  if (!patterns) return std::nullopt;
  return std::move(*patterns);
}

bool type_excluded(std::string_view type, const std::vector<std::string_view>& excluded) {
  std::string_view display;
  for (const TypeName& pair : kTypeNames) {
    if (pair.type == type) display = pair.display;
  }
  return std::any_of(excluded.begin(), excluded.end(), [&](std::string_view name) {
    // Without the check for an empty display name, the empty last part of "ss|" would match every
    // type that the table does not list.
    return encoding::ascii_iequals(name, type) || (!display.empty() && encoding::ascii_iequals(name, display));
  });
}

}  // namespace

// A null "use" or an empty list names no provider. "include-all" counts only when the body
// declares providers; otherwise it means just the servers, which the group reader can list itself.
bool group_uses_providers(const RawYaml& group, const GroupContext& context) {
  if (const RawYaml* use = raw_get(group, "use")) {
    if (use->is_scalar() && !is_null_spelling(use->text())) return true;
    if (use->is_list() && !use->items().empty()) return true;
  }
  if (raw_true(group, "include-all-providers")) return true;
  return raw_true(group, "include-all") && context.declares_providers;
}

// `path` should already end with `index`, as the recursive call arranges, or a cycle back to the
// first group is noticed one round late. The first group is not itself tested for providers; only
// nested ones are. An index out of range or a null group gives an empty list. Repeated servers are
// kept.
std::optional<GroupMembers> read_subscription_groups(std::size_t index, const GroupContext& context,
                                                     std::vector<std::size_t>& path) {
  GroupMembers members;
  if (index >= context.groups.size() || context.groups[index] == nullptr) return members;
  const RawYaml& group = *context.groups[index];

  if (const RawYaml* proxies = raw_get(group, "proxies"); proxies != nullptr && proxies->is_list()) {
    if (!spend(context, proxies->items().size())) return std::nullopt;
    for (const RawNode& item : proxies->items()) {
      if (!item->is_scalar()) continue;
      const std::string& name = item->text();
      if (const auto nested = context.group_index.find(name); nested != context.group_index.end()) {
        const std::size_t at = nested->second;
        // A group already on the chain, as in A to B to A, or one beyond the length limit is
        // skipped, and the other members still count.
        if (std::find(path.begin(), path.end(), at) != path.end() || path.size() >= kMaxGroupPath) continue;
        if (context.groups[at] == nullptr) continue;
        // Leaving out just this group would give a list that looks complete but is not, so the
        // outer group fails with it.
        if (group_uses_providers(*context.groups[at], context)) return std::nullopt;
        path.push_back(at);
        auto inner = read_subscription_groups(at, context, path);
        // The path holds only the current chain, so two branches may both reach the same group
        // without it being taken for a cycle.
        path.pop_back();
        // Copied members are charged again at each level, since groups that list other groups
        // repeatedly can multiply them.
        if (!inner || !spend(context, inner->size())) return std::nullopt;
        members.insert(members.end(), inner->begin(), inner->end());
      } else if (std::find(kNeverMembers.begin(), kNeverMembers.end(), name) != kNeverMembers.end()) {
        continue;
      } else if (const auto server = context.server_index.find(name); server != context.server_index.end()) {
        members.push_back(server->second);
      }
    }
  }

  std::optional<records::FilterPatterns> filter;
  if (const auto text = raw_text(group, "filter")) {
    // Compiled even if no include flag is set, so a bad filter fails the group either way. It
    // narrows only the servers added by those flags, not the names listed under "proxies".
    filter = compile(context, *text);
    if (!filter) return std::nullopt;
  }
  if (raw_true(group, "include-all") || raw_true(group, "include-all-proxies")) {
    // One unit for the server plus one for each pattern: 3 patterns over 200 servers cost 4 * 200
    // = 800.
    const std::uint64_t per_server = 1 + (filter ? filter->size() : 0);
    if (!spend(context, per_server * context.servers.size())) return std::nullopt;
    for (std::size_t at = 0; at < context.servers.size(); ++at) {
      if (!filter || filter->any_matches(context.servers[at].name)) members.push_back(at);
    }
  }
  if (const auto text = raw_text(group, "exclude-filter")) {
    auto excluded = compile(context, *text);
    if (!excluded || !spend(context, (1 + excluded->size()) * members.size())) return std::nullopt;
    // Unlike the filter, this runs over all members gathered so far, including listed ones and
    // those from nested groups.
    std::erase_if(members, [&](std::size_t at) { return excluded->any_matches(context.servers[at].name); });
  }
  if (const auto text = raw_text(group, "exclude-type")) {
    std::vector<std::string_view> excluded;
    // Splits at each bar: "ss|vmess" gives "ss", then "vmess", where no bar is found and the rest
    // is taken whole. Parts are not trimmed.
    for (std::string_view rest = *text;;) {
      const auto bar = rest.find('|');
      excluded.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    if (!spend(context, (1 + excluded.size()) * members.size())) return std::nullopt;
    std::erase_if(members, [&](std::size_t at) { return type_excluded(context.servers[at].type, excluded); });
  }
  return members;
}

YamlValue build_url_test_group(const std::vector<std::string>& names) {
  // The group refers to its members by name, so `names` must match the names of the proxies
  // assembled with it.
  return zavira_url_parser::MappingBuilder()
      .text("name", "PROXY")
      .text("type", "url-test")
      .list("proxies", names)
      .text("url", std::string(kConnectivityCheckUrl))
      .number("interval", 300)
      .number("tolerance", 50)
      .build();
}

std::expected<std::string, records::WgError> assemble_clash_yaml(const std::vector<YamlValue>& proxies,
                                                                 const YamlValue& group) {
  // The qualifier is needed: an unqualified call could find this function and recurse.
  return auto_group::assemble_clash_yaml(proxies, group);
}

std::vector<YamlValue> read_url_test_members(std::string_view config) { return auto_group::balancer_proxies(config); }

BalancerMember balancer_member_from_proxy(const YamlValue& proxy) {
  // The summary is a local value, so its fields can be moved out instead of copied.
  records::ProxySummary summary = auto_group::describe_member_basic(proxy);
  return BalancerMember{std::move(summary.name), std::move(summary.endpoint), std::move(summary.server),
                        std::move(summary.type), std::move(summary.config)};
}

// Members keep the order in which the proxies are read from the configuration, and no proxies give
// an empty list.
std::vector<BalancerMember> balancer_members(std::string_view config) {
  std::vector<BalancerMember> out;
  for (const YamlValue& proxy : read_url_test_members(config)) out.push_back(balancer_member_from_proxy(proxy));
  return out;
}

}  // namespace vexo::core::subscription
