/*
 * Compiles rule lists into immutable RuleContent objects and answers whether a session matches the
 * set currently installed. Source bytes go through parse_rule_bytes, which turns YAML or text into
 * lines for build_rule_content, or takes an already compiled MRS set directly. The result is
 * swapped into a Slot shared between the provider and its fetcher's callback, and search reads
 * that slot under a shared lock. A provider starts with empty content, so initialize has to
 * succeed before its rules can match. One without both an interval and a vehicle has no fetcher
 * and compiles its inline payload instead.
 */
#include "engine/services/provider/rule_provider.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <mutex>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "engine/app/router/composite.hpp"
#include "engine/app/router/routing_rule.hpp"
#include "engine/common/ruleset/cidr_trie.hpp"
#include "engine/common/ruleset/domain_trie.hpp"
#include "engine/common/ruleset/mrs_reader.hpp"
#include "engine/common/ruleset/rule_set_behavior.hpp"
#include "engine/common/ruleset/succinct_domain_set.hpp"
#include "engine/config/rules.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::provider {

namespace asio = boost::asio;

namespace {

// The configuration's behaviour and the rule-set data's are one numbering.
static_assert(static_cast<int>(RuleSetBehavior::Domain) == static_cast<int>(ruleset::RuleSetBehavior::Domain) &&
              static_cast<int>(RuleSetBehavior::Ipcidr) == static_cast<int>(ruleset::RuleSetBehavior::Ipcidr) &&
              static_cast<int>(RuleSetBehavior::Classical) == static_cast<int>(ruleset::RuleSetBehavior::Classical));

constexpr log::Logger kLog("vexo_wg_core::provider::rule");

// Changes A to Z only and ignores the locale; other bytes pass through. Patterns are lowered with
// it at build time and host names at lookup, so both sides must keep using the same folding.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class SuccinctDomains final : public DomainSetView {
 public:
  explicit SuccinctDomains(ruleset::SuccinctDomainSet set) : set_(std::move(set)) {}
  bool has(std::string_view name) const override { return set_.has(name); }

 private:
  ruleset::SuccinctDomainSet set_;
};

// Shares ownership of the trie through a pointer to const, so lookups through this view cannot
// alter the table.
class CidrAddresses final : public AddressSetView {
 public:
  explicit CidrAddresses(std::shared_ptr<const ruleset::CidrTrie> trie) : trie_(std::move(trie)) {}
  bool contains(const session::IpAddr& address) const override { return trie_->contains(address); }

 private:
  std::shared_ptr<const ruleset::CidrTrie> trie_;
};

// Sets the behaviour tag together with the one view that matches() reads for that tag. The pointer
// returned is to const, so content is complete before it is published and replaced whole
// afterwards.
RuleContentPtr domain_content(ruleset::SuccinctDomainSet set) {
  auto content = std::make_shared<RuleContent>();
  content->behavior = RuleSetBehavior::Domain;
  content->domains = std::make_unique<SuccinctDomains>(std::move(set));
  return content;
}

RuleContentPtr address_content(std::shared_ptr<const ruleset::CidrTrie> trie) {
  auto content = std::make_shared<RuleContent>();
  content->behavior = RuleSetBehavior::Ipcidr;
  content->addresses = std::make_unique<CidrAddresses>(std::move(trie));
  return content;
}

// Unusable entries are dropped and the rest of the list still loads, so one odd line does not cost
// the whole set. Dropped entries are counted and reported once per list, not once per line.
std::expected<RuleContentPtr, std::string> build_domains(std::string_view name, std::span<const std::string> lines) {
  ruleset::DomainTrie<bool> trie;
  // The trie stores a value per pattern, but only presence matters here, so the entries share a
  // single flag.
  const auto flag = std::make_shared<bool>(true);
  std::size_t not_ascii = 0;
  std::size_t too_long = 0;
  std::string pattern;
  for (const auto& line : lines) {
    bool ascii = true;
    for (unsigned char c : line) ascii = ascii && c < 0x80;
    if (!ascii) {
      ++not_ascii;
      continue;
    }
    // The length limit applies to the name without its leading marker: "+." followed by 253 bytes
    // is kept although the line has 255, while 254 bytes after the marker are dropped. The pattern
    // inserted below still carries the marker.
    std::string_view bare = line;
    if (bare.starts_with("+.")) bare.remove_prefix(2);
    else if (bare.starts_with(".")) bare.remove_prefix(1);
    if (bare.size() > kMaxDomainEntry) {
      ++too_long;
      continue;
    }
    pattern.assign(line);
    for (auto& c : pattern) c = lower_ascii(c);
    trie.insert(pattern, flag);  // an invalid pattern is left out
  }
  if (not_ascii > 0) kLog.warn("rule provider {}: dropped {} domain entries that are not ASCII", name, not_ascii);
  if (too_long > 0) {
    kLog.warn("rule provider {}: dropped {} domain entries longer than {} bytes", name, too_long, kMaxDomainEntry);
  }
  return domain_content(ruleset::SuccinctDomainSet::from_trie(trie));
}

// Lines that do not parse as a network are skipped silently, but a list that exceeds the node
// budget fails as a whole instead of being cut short.
std::expected<RuleContentPtr, std::string> build_addresses(std::string_view name, std::span<const std::string> lines) {
  auto trie = std::make_shared<ruleset::CidrTrie>();
  std::uint64_t nodes = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto network = session::parse_ip_network(lines[i]);
    if (!network) continue;
    const std::uint64_t need = ruleset::cidr_node_need(network->prefix);
    // Checked before the insertion, so the running total stays within the budget. The need depends
    // on the prefix alone and is added for each parsed line, so duplicates and overlapping
    // networks count again even where they could share nodes. The entry number in the message
    // counts from zero and includes skipped lines.
    if (nodes + need > ruleset::kCidrNodeBudget) {
      return std::unexpected(fmt::format(
          "rule provider {}: the prefixes of the list ask for more than {} trie nodes (past entry #{} of {})", name,
          ruleset::kCidrNodeBudget, i, lines.size()));
    }
    trie->insert(*network);
    nodes += need;
  }
  return address_content(std::move(trie));
}

// Stricter than the other two builders: the first line that cannot be parsed or turned into a
// matcher rejects the whole list. The context hands the country and geosite data to the matchers
// that need them.
std::expected<RuleContentPtr, std::string> build_classical(std::span<const std::string> lines,
                                                           const RuleDataHandles& data) {
  router::MatcherContext context;
  context.country_db = data.country_db;
  context.geosite = data.geosite;
  auto content = std::make_shared<RuleContent>();
  content->behavior = RuleSetBehavior::Classical;
  std::vector<std::string> parts;
  for (const auto& line : lines) {
    parts.clear();
    // A composite line is its kind and one payload: the commas inside its
    // parenthesised sub-rules belong to them, and a list line has no target.
    const auto first = line.find(',');
    const std::string_view head = first == std::string::npos
                                      ? std::string_view()
                                      : encoding::trim_white_space(std::string_view(line).substr(0, first));
    // Only the first comma separates here: with a composite kind K, "K,((A,b),(C,d))" gives the
    // kind "K" and the payload "((A,b),(C,d))". Splitting at each comma would tear the sub-rules
    // apart.
    if (router::is_composite_operator(head)) {
      const std::string kind(head);
      const std::string payload(encoding::trim_white_space(std::string_view(line).substr(first + 1)));
      auto rule = config::parse_rule(kind, payload, "", {});
      if (!rule) return std::unexpected(rule.error().display());
      auto matcher = router::make_rule_matcher(*rule, context);
      if (!matcher) return std::unexpected(matcher.error().display());
      content->rules.push_back(std::move(*matcher));
      continue;
    }
    // Splits at each comma and keeps empty fields: "A,b,c" gives "A", "b" and "c", and "A,b,"
    // gives an empty third part. The first two become kind and payload, and the rest are passed on
    // as parameters. The target stays empty because the rule that refers to the set supplies it.
    std::size_t start = 0;
    for (;;) {
      auto comma = line.find(',', start);
      parts.emplace_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // A line without a comma, a blank one included, yields a single part and ends up here.
    if (parts.size() < 2) return std::unexpected(fmt::format("invalid rule line: {}", line));
    auto rule = config::parse_rule(parts[0], parts[1], "", std::span<const std::string>(parts).subspan(2));
    if (!rule) return std::unexpected(rule.error().display());
    auto matcher = router::make_rule_matcher(*rule, context);
    if (!matcher) return std::unexpected(matcher.error().display());
    content->rules.push_back(std::move(*matcher));
  }
  return content;
}

// Builds a set from no lines, giving a new provider something valid to search. A failed build
// becomes null, which search() treats as no match.
RuleContentPtr empty_content(RuleSetBehavior behavior) {
  auto built = build_rule_content("", behavior, {}, {});
  return built ? *built : nullptr;
}

// Runs for each load of the source, so the payload is copied and left intact for the next one. It
// is merged in the Yaml and Text cases only: ahead of the source's lines for Yaml, after them for
// Text. For classical rules that order decides which rule is tried first, not whether the set
// matches.
std::expected<RuleContentPtr, std::string> parse_rule_bytes(const std::string& name, RuleSetBehavior behavior,
                                                            RuleSetFormat format,
                                                            const std::optional<std::vector<std::string>>& payload,
                                                            const RuleDataHandles& data, std::string_view bytes) {
  std::vector<std::string> lines;
  switch (format) {
    case RuleSetFormat::Yaml: {
      auto doc = schema::parse_yaml(bytes);
      if (!doc)
        return std::unexpected(
            fmt::format("rule provider parse error (yaml) {}: {}", name, schema::format_read_error(doc.error())));
      auto list = config::read_yaml_rule_set(*doc);
      if (!list)
        return std::unexpected(
            fmt::format("rule provider parse error (yaml) {}: {}", name, schema::format_read_error(list.error())));
      if (payload) lines = *payload;
      lines.insert(lines.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
      break;
    }
    case RuleSetFormat::Text: {
      auto read = text_rule_lines(name, bytes);
      if (!read) return std::unexpected(std::move(read.error()));
      lines = std::move(*read);
      if (payload) lines.insert(lines.end(), payload->begin(), payload->end());
      break;
    }
    case RuleSetFormat::Mrs: {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      // The cast of the behaviour relies on the static_assert near the top, which keeps both
      // enumerations on the same numbers.
      auto read = ruleset::read_mrs_rule_set(std::span(data, bytes.size()),
                                             static_cast<ruleset::RuleSetBehavior>(behavior), name);
      if (!read) return std::unexpected(std::move(read.error()));
      // The data is already compiled, so it bypasses build_rule_content. The content's behaviour
      // tag follows the kind of set that was read.
      if (auto* set = std::get_if<ruleset::SuccinctDomainSet>(&*read)) return domain_content(std::move(*set));
      return address_content(std::move(std::get<std::shared_ptr<ruleset::CidrTrie>>(*read)));
    }
  }
  return build_rule_content(name, behavior, lines, data);
}

}  // namespace

bool RuleContent::matches(router::Session& session) const {
  switch (behavior) {
    case RuleSetBehavior::Domain: {
      auto host = session::session_domain(session);
      // The size check also protects the stack buffer below: at most 255 bytes are written into
      // its 256. A session without a domain, or a longer name, does not match.
      if (!host || host->size() > 255 || !domains) return false;
      // Left uninitialised and without a terminator; the view passed to has() covers just the
      // bytes written. This lowers the name without a heap allocation per lookup.
      std::array<char, 256> lowered;
      for (std::size_t i = 0; i < host->size(); ++i) lowered[i] = lower_ascii((*host)[i]);
      return domains->has(std::string_view(lowered.data(), host->size()));
    }
    case RuleSetBehavior::Ipcidr: {
      auto address = router::session_address(session);
      return address && addresses && addresses->contains(*address);
    }
    case RuleSetBehavior::Classical:
      // The rules act as alternatives: the first one that matches settles the answer, and an empty
      // list matches nothing.
      for (const auto& rule : rules) {
        if (rule->matches(session)) return true;
      }
      return false;
  }
  return false;
}

std::expected<RuleContentPtr, std::string> build_rule_content(std::string_view name, RuleSetBehavior behavior,
                                                              std::span<const std::string> lines,
                                                              const RuleDataHandles& data) {
  switch (behavior) {
    case RuleSetBehavior::Domain:
      return build_domains(name, lines);
    case RuleSetBehavior::Ipcidr:
      return build_addresses(name, lines);
    case RuleSetBehavior::Classical:
      return build_classical(lines, data);
  }
  // Reached only when the value is none of the enumerators, for example after a cast from an
  // integer.
  return std::unexpected(std::string("unknown behavior"));
}

std::expected<std::vector<std::string>, std::string> text_rule_lines(std::string_view name, std::string_view bytes) {
  // The whole buffer is validated before splitting, so one bad byte rejects the list. The check
  // precedes the removal of the byte-order mark, which keeps the reported index relative to the
  // bytes as received.
  const std::size_t bad_at = encoding::utf8_invalid_offset(bytes);
  if (bad_at != std::string_view::npos) {
    return std::unexpected(
        fmt::format("invalid utf-8 in text rule provider {}: invalid utf-8 sequence from index {}", name, bad_at));
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound is inclusive so that the last piece is handled with or without a final newline. For
  // "a\nb" the size is 3: start goes 0, 2, 4 and the loop ends after "b". For "a\n" the last pass
  // sees an empty piece, which is dropped below.
  while (start <= bytes.size()) {
    auto end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view piece = bytes.substr(start, end - start);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    // Comments are recognised at the start of a trimmed line only; a "#" after an entry stays part
    // of that entry.
    if (!piece.empty() && !piece.starts_with('#') && !piece.starts_with("//")) lines.emplace_back(piece);
    start = end + 1;
  }
  return lines;
}

RuleSetProvider::RuleSetProvider(RuleProviderParams params)
    : name_(std::move(params.name)),
      behavior_(params.behavior),
      format_(params.format),
      payload_(std::move(params.payload)),
      data_(std::move(params.data)),
      slot_(std::make_shared<Slot>()) {
  slot_->content = empty_content(behavior_);
  // Both values are needed for a fetcher. An interval of zero still counts as set, since the
  // optional is tested and not its value.
  if (params.interval && params.vehicle) {
    // Captures copies instead of `this`, so the parser does not depend on the provider's lifetime.
    // The members are used because name, payload and data were already moved out of params.
    Fetcher<RuleContentPtr>::Parser parser = [name = name_, behavior = behavior_, format = format_, payload = payload_,
                                              data = data_](std::string_view bytes) {
      return parse_rule_bytes(name, behavior, format, payload, data, bytes);
    };
    // Holds the slot by shared pointer, so an update that finishes after the provider is gone
    // still writes to live memory.
    Fetcher<RuleContentPtr>::OnUpdate on_update = [slot = slot_, name = name_](RuleContentPtr content) {
      return install(slot, name, std::move(content));
    };
    fetcher_ = std::make_unique<Fetcher<RuleContentPtr>>(name_, *params.interval, std::move(params.vehicle),
                                                         std::move(parser), std::move(on_update));
  }
}

router::VehicleType RuleSetProvider::vehicle_type() const {
  return fetcher_ ? fetcher_->vehicle_type() : router::VehicleType::Inline;
}

// The parameters are taken by value so that the coroutine's frame owns them; an awaitable starts
// only when awaited, and references could dangle by then. There is no suspension while the lock is
// held.
asio::awaitable<void> RuleSetProvider::install(std::shared_ptr<Slot> slot, std::string name, RuleContentPtr content) {
  RuleContentPtr old;
  {
    std::unique_lock lock(slot->mutex);
    kLog.trace("updated rules for provider: {}", name);
    // The exchange keeps the exclusive section short. Freeing a large old set under the lock would
    // make more searches find the slot busy and report no match.
    old = std::exchange(slot->content, std::move(content));
  }
  co_return;  // `old` goes here, outside the lock
}

// On failure the slot keeps what it held before, which is the empty content on a first attempt.
// Fetched content is installed here explicitly, as initial() hands it back to the caller.
asio::awaitable<std::expected<void, std::string>> RuleSetProvider::initialize() {
  kLog.debug("initializing rule provider {}", name_);
  if (fetcher_) {
    kLog.trace("initializing rule provider {} with fetcher", name_);
    auto content = co_await fetcher_->initial();
    if (!content) co_return std::unexpected(content.error().message());
    co_await install(slot_, name_, std::move(*content));
    co_return std::expected<void, std::string>{};
  }
  kLog.trace("initializing inline rule provider {}", name_);
  // An inline provider with no payload is valid and compiles to an empty set.
  std::vector<std::string> lines = payload_.value_or(std::vector<std::string>{});
  auto content = build_rule_content(name_, behavior_, lines, data_);
  if (!content) {
    co_return std::unexpected(fmt::format("failed to initialize inline rule provider {}: {}", name_, content.error()));
  }
  co_await install(slot_, name_, std::move(*content));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<IoResult<void>> RuleSetProvider::update() {
  if (!fetcher_) {
    kLog.trace("no fetcher for rule provider {}", name_);
    co_return IoResult<void>{};
  }
  auto updated = co_await fetcher_->update();
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  // The fetcher has installed new content through its on-update call.
  kLog.debug("rule provider {} updated. same? {}", name_, updated->second);
  co_return IoResult<void>{};
}

// Does not wait for the lock: while install() holds it, the session is reported as not matching
// instead of stalling the routing decision. The shared lock is kept during the match, so the
// content cannot be replaced midway.
bool RuleSetProvider::search(router::Session& session) const {
  std::shared_lock lock(slot_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    kLog.debug("rule provider {} is busy", name_);
    return false;
  }
  return slot_->content && slot_->content->matches(session);
}

nlohmann::ordered_json RuleSetProvider::as_map() const {
  nlohmann::ordered_json map;
  map["name"] = name_;
  map["type"] = "Rule";
  map["vehicleType"] = std::string(router::vehicle_type_text(vehicle_type()));
  // Present only for providers with a fetcher, since an inline set has no update time.
  if (fetcher_) map["updatedAt"] = rfc3339_utc(fetcher_->updated_at());
  map["behavior"] = std::string(rule_set_behavior_display(behavior_));
  map["format"] = std::string(config::rule_set_format_text(format_));
  return map;
}

// The alternative held by `def` decides whether the provider will have a fetcher: the HTTP and
// file branches set both interval and vehicle, the inline branch neither. An inline provider keeps
// the default format, which as_map() then reports.
IoResult<std::shared_ptr<RuleSetProvider>> rule_provider_from_def(std::string name, const config::RuleProviderDef& def,
                                                                  const std::filesystem::path& working_dir,
                                                                  stream::ResolverPtr resolver, RuleDataHandles data) {
  RuleProviderParams params;
  params.name = std::move(name);
  params.data = std::move(data);
  if (const auto* http = std::get_if<config::HttpRuleProvider>(&def)) {
    auto vehicle = build_provider_http_client(http->url, http->path, working_dir, std::move(resolver));
    if (!vehicle) return std::unexpected(std::move(vehicle.error()));
    params.behavior = http->behavior;
    params.format = http->format.value_or(RuleSetFormat::Yaml);
    params.interval = std::chrono::seconds(http->interval);
    params.vehicle = std::move(*vehicle);
    params.payload = http->inline_rules;
  } else if (const auto* file = std::get_if<config::FileRuleProvider>(&def)) {
    params.behavior = file->behavior;
    params.format = file->format.value_or(RuleSetFormat::Yaml);
    // A missing interval becomes zero instead of staying unset; without a value the constructor
    // would treat the file provider as inline.
    params.interval = std::chrono::seconds(file->interval.value_or(0));
    // An absolute path in the definition replaces working_dir, as the path operator does by
    // design.
    params.vehicle = std::make_shared<FileVehicle>(working_dir / file->path);
    params.payload = file->inline_rules;
  } else {
    const auto& in = std::get<config::InlineRuleProvider>(def);
    params.behavior = in.behavior;
    params.payload = in.inline_rules;
  }
  return std::make_shared<RuleSetProvider>(std::move(params));
}

std::string_view rule_set_behavior_display(RuleSetBehavior behavior) {
  return ruleset::behavior_display_name(static_cast<ruleset::RuleSetBehavior>(behavior));
}

std::string rfc3339_utc(SystemTime time) {
  const auto since = time.time_since_epoch();
  // Rounds down instead of toward zero, so the remainder is not negative even before 1970: half a
  // second before the epoch gives -1 second plus 500000000 ns, printed as
  // 1969-12-31T23:59:59.500Z.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = secs.count();
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Picks the shortest of the three widths that loses nothing: 120000000 ns prints as .120,
    // 1500000 ns as .001500 and 1500 ns as .000001500.
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  return out + "Z";
}

}  // namespace vexo::engine::provider
