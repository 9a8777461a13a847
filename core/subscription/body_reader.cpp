#include "core/subscription/body_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <future>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "base/json/json_strict.hpp"
#include "core/records/preset_selection.hpp"
#include "core/records/text_filters.hpp"
#include "core/subscription/clash_reader.hpp"
#include "core/subscription/entry_names.hpp"
#include "core/subscription/format_detection.hpp"
#include "core/subscription/header_values.hpp"
#include "core/subscription/link_list.hpp"
#include "core/subscription/subscription_groups.hpp"
#include "core/zavira_url_parser/share_link.hpp"
#include "core/zavira_url_parser/telegram_link.hpp"

namespace vexo::core::subscription {

namespace {

constexpr log::Logger kLog(kLogTarget);

// Names of refused servers are kept short for the list that shows them.
constexpr std::size_t kSkippedNameLimit = 60;
constexpr std::size_t kMessageLimit = 500;
constexpr std::size_t kMessageNotices = 3;

bool base64_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_' || c == '=';
}

// An ASCII byte that is neither white space nor in either base64 alphabet
// survives the white-space removal and fails every decoding, so a body of
// share links is given back without copying and decoding it first.
bool surely_not_base64(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && !base64_byte(c) && !encoding::is_white_space(byte)) return true;
  }
  return false;
}

bool looks_like_links_or_json(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return true;
  const std::string_view rest = encoding::trim_white_space(text);
  return rest.starts_with('[') || rest.starts_with('{');
}

std::string skipped_name(std::string_view link) { return cut_characters(link_display_name(link), kSkippedNameLimit); }

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

void append(LinkListResult& to, LinkListResult&& from) {
  append(to.entries, std::move(from.entries));
  append(to.skipped, std::move(from.skipped));
  append(to.notices, std::move(from.notices));
}

LinkListResult read_one_link(const std::string& link) { return parse_uri_list(std::span<const std::string>(&link, 1)); }

// After "://" and the last "@", up to the first "/", "?" or "#".
std::string_view server_part(std::string_view link) {
  const auto scheme_end = link.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? std::string_view() : link.substr(scheme_end + 3);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest.substr(0, rest.find_first_of("/?#"));
}

void set_name(YamlValue& mapping, std::string name) {
  for (auto& entry : mapping.entries()) {
    if (entry.key.is_scalar() && entry.key.scalar_text() == "name") {
      entry.value = YamlValue::text(std::move(name));
      return;
    }
  }
  mapping.entries().insert(mapping.entries().begin(),
                           engine::schema::YamlEntry{YamlValue::text("name"), YamlValue::text(std::move(name))});
}

// The message of an answer that is no subscription: {"ret": 0, "msg": "…"}.
std::optional<std::string> provider_message(std::string_view text) {
  text = encoding::trim_white_space(text);
  if (!text.starts_with('{')) return std::nullopt;
  records::json::ParseOptions options;
  options.max_bytes = kBodyCap;
  options.is_map = [](records::json::Path) { return true; };  // a repeated key is no reason to drop the message
  const auto document = records::json::parse(text, options);
  if (!document || !document->is_object()) return std::nullopt;
  const auto ret = document->find("ret");
  const auto msg = document->find("msg");
  if (ret == document->end() || !ret->is_number() || *ret != 0) return std::nullopt;
  if (msg == document->end() || !msg->is_string()) return std::nullopt;
  std::string message = clean_text_cut(msg->get_ref<const std::string&>(), kMessageLimit);
  if (message.empty()) return std::nullopt;
  return message;
}

std::string join_notices(const std::vector<std::string>& notices) {
  std::string out;
  const std::size_t count = std::min(notices.size(), kMessageNotices);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += " \u00B7 ";
    out += notices[i];
  }
  return out;
}

struct Read {
  LinkListResult links;
  std::vector<TelegramProxyLink> telegram_proxies;
  std::vector<ServerGroup> groups;
  BodyNotice body_notice = BodyNotice::none;
};

// Every link is read on its own, and reading one costs tens of
// microseconds (the share-link reader writes the server's configuration and
// reads it back), so a large list is cut into runs read side by side and
// joined in their order: the result is the same as one pass.
constexpr std::size_t kLinesPerRun = 1024;
constexpr unsigned kMaxRuns = 8;

LinkListResult read_links(std::span<const std::string> lines) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t runs = std::min<std::size_t>({std::min(cores, kMaxRuns), lines.size() / kLinesPerRun});
  if (runs < 2) return parse_uri_list(lines);
  const std::size_t per_run = (lines.size() + runs - 1) / runs;
  std::vector<std::span<const std::string>> parts;
  for (std::size_t at = 0; at < lines.size(); at += per_run) {
    parts.push_back(lines.subspan(at, std::min(per_run, lines.size() - at)));
  }
  std::vector<std::future<LinkListResult>> pending;
  pending.reserve(parts.size() - 1);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    try {
      pending.push_back(std::async(std::launch::async, [part = parts[i]] { return parse_uri_list(part); }));
    } catch (const std::system_error&) {
      // No thread to be had: the calling thread reads the rest itself.
      pending.push_back(std::async(std::launch::deferred, [part = parts[i]] { return parse_uri_list(part); }));
    }
  }
  LinkListResult out = parse_uri_list(parts.front());
  for (auto& run : pending) append(out, run.get());
  return out;
}

Read read_link_list(std::string_view text) {
  Read read;
  std::vector<std::string> lines = records::config_lines(text);
  std::vector<SkippedEntry> refused;
  std::unordered_set<std::string> seen;
  std::size_t kept = 0;
  for (std::string& line : lines) {
    auto telegram = zavira_url_parser::parse_telegram_proxy(line);
    if (!telegram) {
      refused.push_back(
          skipped_entry(skipped_name(line), "telegram proxy: " + std::string(telegram.error()), "telegram_link", ""));
      continue;
    }
    if (telegram->has_value()) {
      if (seen.insert((*telegram)->link).second) read.telegram_proxies.push_back(std::move(**telegram));
      continue;
    }
    if (&lines[kept] != &line) lines[kept] = std::move(line);
    ++kept;
  }
  lines.resize(kept);
  read.links = read_links(lines);
  lines = {};
  // The messenger refusals come first.
  if (!refused.empty()) {
    append(refused, std::move(read.links.skipped));
    read.links.skipped = std::move(refused);
  }
  return read;
}

Read read_json(std::string_view text) {
  Read read;
  auto json = read_json_subscription(text);
  if (!json) return read;
  read.links.skipped = std::move(json->skipped);
  for (const JsonItem& item : json->items) {
    if (const auto* link = std::get_if<std::string>(&item)) {
      append(read.links, read_one_link(*link));
      continue;
    }
    BalancerRead balancer = read_balancer(std::get<JsonBalancer>(item));
    append(read.links.entries, std::move(balancer.entries));
    append(read.links.skipped, std::move(balancer.skipped));
    append(read.links.notices, std::move(balancer.notices));
  }
  return read;
}

Read read_clash(std::string_view text) {
  ClashRead clash = read_clash_subscription(text);
  Read read;
  read.links.entries = std::move(clash.entries);
  read.links.skipped = std::move(clash.skipped);
  read.links.notices = std::move(clash.notices);
  read.groups = std::move(clash.groups);
  read.body_notice = clash.body_notice;
  return read;
}

}  // namespace

std::string decode_base64_body(std::string_view text) {
  if (surely_not_base64(text)) return std::string(text);
  const std::string packed = records::strip_white_space(text);
  auto decoded = encoding::lenient_base64_decode(packed);
  if (!decoded || !encoding::is_valid_utf8(*decoded) || !looks_like_links_or_json(*decoded)) {
    return std::string(text);
  }
  return std::move(*decoded);
}

BalancerRead read_balancer(const JsonBalancer& balancer) {
  BalancerRead read;
  std::vector<const std::string*> accepted_links;
  std::vector<YamlValue> accepted;
  for (const std::string& member : balancer.links) {
    auto mapping = zavira_url_parser::proxy_mapping(member);
    if (!mapping) {
      read.skipped.push_back(skipped_entry(skipped_name(member),
                                           "balancer:" + balancer.name + " member: " + mapping.error().text(),
                                           "balancer_member", balancer.name));
      continue;
    }
    std::string name = link_display_name(member);
    if (is_panel_notice(name, *mapping)) {
      read.notices.push_back(std::move(name));
      continue;
    }
    accepted_links.push_back(&member);
    accepted.push_back(std::move(*mapping));
  }
  if (accepted.empty()) return read;
  if (accepted.size() == 1) {
    LinkListResult plain = read_one_link(*accepted_links.front());
    read.entries = std::move(plain.entries);
    append(read.skipped, std::move(plain.skipped));
    append(read.notices, std::move(plain.notices));
    return read;
  }

  std::vector<std::string> names;
  names.reserve(accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    names.push_back("PROXY-" + std::to_string(i + 1));
    set_name(accepted[i], names.back());
  }
  auto yaml = assemble_clash_yaml(accepted, build_url_test_group(names));
  if (!yaml) {
    read.skipped.push_back(skipped_entry("balancer:" + balancer.name, "balancer build: " + yaml.error().text(),
                                         "balancer_build", balancer.name));
    return read;
  }

  // The same servers in another order are the same balancer.
  std::vector<std::string_view> servers;
  servers.reserve(accepted_links.size());
  for (const std::string* link : accepted_links) servers.push_back(server_part(*link));
  std::sort(servers.begin(), servers.end());
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
  std::string link = "clash-balancer://" + records::percent_encode_all(balancer.name) + "?members=";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) link += ',';
    link += servers[i];
  }
  read.entries.push_back(SubscriptionEntry{std::move(link), balancer.name, std::move(*yaml), ""});
  return read;
}

FetchedSubscription parse_subscription_body(std::string_view body, const std::optional<std::string>& userinfo,
                                            const std::optional<std::string>& title,
                                            const std::optional<std::string>& update_interval,
                                            const std::optional<std::string>& web_page_url) {
  FetchedSubscription out;
  const std::string text = decode_base64_body(body);
  out.format = detect_subscription_format(text);

  // A link list is read from the decoded text as it is: text holding "://"
  // never decodes as base64 again.
  Read read;
  switch (out.format) {
    case SubscriptionFormat::uriList:
      read = read_link_list(text);
      break;
    case SubscriptionFormat::clashYaml:
      read = read_clash(text);
      break;
    case SubscriptionFormat::singBoxJson:
    case SubscriptionFormat::xrayJson:
      read = read_json(text);
      break;
    case SubscriptionFormat::unknown:
      break;
  }

  const std::vector<std::string>& notices = read.links.notices;
  if (!notices.empty()) {
    kLog.info("subscription: panel notices and stub entries dropped",
              {{"dropped", static_cast<std::uint64_t>(notices.size())}});
  }
  if (read.links.entries.empty()) {
    if (out.format == SubscriptionFormat::unknown) {
      out.message = provider_message(text);
    } else if (!notices.empty()) {
      out.message = join_notices(notices);
    }
  }

  out.entries = std::move(read.links.entries);
  out.skipped = std::move(read.links.skipped);
  out.telegram_proxies = std::move(read.telegram_proxies);
  out.body_notice = read.body_notice;
  out.groups = std::move(read.groups);
  out.groups_source = out.groups.empty() ? GroupsSource::none : GroupsSource::clashYaml;

  if (userinfo) out.quota = parse_userinfo_header(*userinfo);
  if (title) out.title = decode_base64_prefix(*title);
  if (update_interval) out.update_interval_hours = parse_update_interval(*update_interval);
  out.web_page_url = web_page_url;
  return out;
}

}  // namespace vexo::core::subscription
