/*
 * Turns rule lists into matchers and answers whether a session matches the current one. Downloaded
 * bytes go through parse_rule_bytes, which merges them with the configured payload, then through
 * build_rule_content, which picks a builder by behavior; an inline provider builds from its
 * payload alone. The finished content is immutable to searchers and sits in a shared slot that
 * install() swaps under an exclusive lock. search() reads the slot under a shared lock it doesn't
 * wait for. A provider counts as inline unless it has both an interval and a vehicle.
 */
#include "engine/common/provider/rule_provider.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <mutex>

#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"
#include "engine/app/router/domain_trie.hpp"
#include "engine/app/router/ip_match.hpp"
#include "engine/config/rules.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::provider {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::provider::rule");

// Changes A to Z and leaves every other byte as it is, whatever the locale.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Owns the trie behind the DomainSetView interface. Names must arrive in lower case, since the
// patterns are lowered when they are inserted.
class TrieDomainSet final : public DomainSetView {
 public:
  explicit TrieDomainSet(router::DomainTrie trie) : trie_(std::move(trie)) {}
  bool has(std::string_view name) const override { return trie_.domain_trie_search(name); }

 private:
  router::DomainTrie trie_;
};

class TableAddressSet final : public AddressSetView {
 public:
  explicit TableAddressSet(router::NetworkTable table) : table_(std::move(table)) {}
  // The table can tell which entry matched, but membership is all that counts here.
  bool contains(const session::IpAddr& address) const override { return table_.first_match(address, 0).has_value(); }

 private:
  router::NetworkTable table_;
};

// Entries that can't be used are dropped and counted, so a list yields one warning per kind and
// not one per line. No entry makes the whole list fail.
std::expected<RuleContentPtr, std::string> build_domains(std::string_view name, std::span<const std::string> lines) {
  router::DomainTrie trie;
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
    // Used for the length check alone: a leading "+." or "." marks a wildcard and isn't part of
    // the name. The trie below still receives the entry with its prefix.
    std::string_view bare = line;
    if (bare.starts_with("+.")) bare.remove_prefix(2);
    else if (bare.starts_with(".")) bare.remove_prefix(1);
    if (bare.size() > kMaxDomainEntry) {
      ++too_long;
      continue;
    }
    pattern.assign(line);
    // Lowered here once, so that a lookup needs to lower just the host.
    for (auto& c : pattern) c = lower_ascii(c);
    trie.domain_trie_insert(pattern);
  }
  if (not_ascii > 0) kLog.warn("rule provider {}: dropped {} domain entries that are not ASCII", name, not_ascii);
  if (too_long > 0) {
    kLog.warn("rule provider {}: dropped {} domain entries longer than {} bytes", name, too_long, kMaxDomainEntry);
  }
  auto content = std::make_shared<RuleContent>();
  content->behavior = RuleSetBehavior::Domain;
  content->domains = std::make_unique<TrieDomainSet>(std::move(trie));
  return content;
}

// Lines that don't parse as a network are skipped without a message. Going over the node budget,
// by contrast, rejects the whole list.
std::expected<RuleContentPtr, std::string> build_addresses(std::string_view name, std::span<const std::string> lines) {
  router::NetworkTable table;
  std::uint64_t nodes = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto network = session::parse_ip_network(lines[i]);
    if (!network) continue;
    // Trie levels the prefix descends, four bits each and rounded up: /24 asks for 6, /25 for 7
    // and /0 for none.
    const std::uint64_t need = (network->prefix + 3u) / 4u;
    // Checked before inserting, so the table stays within the budget. The sum ignores nodes shared
    // between networks, so duplicates count again and the real table can be smaller than the
    // count.
    if (nodes + need > kCidrNodeBudget) {
      return std::unexpected(
          fmt::format("rule provider {}: the prefixes of the list ask for more than {} trie nodes (past entry #{} of {})",
                      name, kCidrNodeBudget, i, lines.size()));
    }
    table.insert(*network, static_cast<std::uint32_t>(i));
    nodes += need;
  }
  // Comes after the last insert and before the table is handed over for lookups.
  table.finish();
  auto content = std::make_shared<RuleContent>();
  content->behavior = RuleSetBehavior::Ipcidr;
  content->addresses = std::make_unique<TableAddressSet>(std::move(table));
  return content;
}

// Strict, unlike the other two builders: the first line that can't be parsed or turned into a
// matcher fails the whole list.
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
    std::size_t start = 0;
    // Splits at every comma and keeps empty pieces: "a,b," gives "a", "b" and "". Pieces aren't
    // trimmed. The loop ends at the piece with no comma after it, so even a line without commas
    // yields one part.
    for (;;) {
      auto comma = line.find(',', start);
      parts.emplace_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (parts.size() < 2) return std::unexpected(fmt::format("invalid rule line: {}", line));
    // The check above guarantees two parts, so subspan(2) is valid and is empty when there are no
    // options. The span points into `parts`, which the next line of the list overwrites.
    auto rule = config::parse_rule(parts[0], parts[1], "", std::span<const std::string>(parts).subspan(2));
    if (!rule) return std::unexpected(rule.error().display());
    auto matcher = router::make_rule_matcher(*rule, context);
    if (!matcher) return std::unexpected(matcher.error().display());
    content->rules.push_back(std::move(*matcher));
  }
  return content;
}

// Content built from no lines, which matches nothing. It is null if the behavior is none of the
// known values, and search() allows for that.
RuleContentPtr empty_content(RuleSetBehavior behavior) {
  auto built = build_rule_content("", behavior, {}, {});
  return built ? *built : nullptr;
}

std::expected<RuleContentPtr, std::string> parse_rule_bytes(const std::string& name, RuleSetBehavior behavior,
                                                            RuleSetFormat format,
                                                            const std::optional<std::vector<std::string>>& payload,
                                                            const RuleDataHandles& data, std::string_view bytes) {
  std::vector<std::string> lines;
  switch (format) {
    case RuleSetFormat::Yaml: {
      auto doc = schema::parse_yaml(bytes);
      if (!doc) return std::unexpected(fmt::format("rule provider parse error (yaml) {}: {}", name,
                                                   schema::format_read_error(doc.error())));
      auto list = config::read_yaml_rule_set(*doc);
      if (!list) return std::unexpected(fmt::format("rule provider parse error (yaml) {}: {}", name,
                                                    schema::format_read_error(list.error())));
      // The payload goes before the downloaded entries here but after them in the text format. For
      // classical rules this decides the order in which they are tried.
      if (payload) lines = *payload;
      lines.insert(lines.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
      break;
    }
    case RuleSetFormat::Text: {
      // text_rule_lines has already named the provider in its error, so it is passed on unchanged.
      auto read = text_rule_lines(name, bytes);
      if (!read) return std::unexpected(std::move(read.error()));
      lines = std::move(*read);
      if (payload) lines.insert(lines.end(), payload->begin(), payload->end());
      break;
    }
    case RuleSetFormat::Mrs:
      return std::unexpected(fmt::format("rule provider {}: the mrs format is not available in this build", name));
  }
  return build_rule_content(name, behavior, lines, data);
}

}  // namespace

bool RuleContent::matches(router::Session& session) const {
  switch (behavior) {
    case RuleSetBehavior::Domain: {
      auto host = session::session_domain(session);
      // No host means no match. The 255-byte limit also keeps the loop below inside the 256-byte
      // buffer.
      if (!host || host->size() > 255 || !domains) return false;
      // A stack buffer avoids an allocation per lookup. It isn't initialised, and the view passed
      // on covers just the bytes written.
      std::array<char, 256> lowered;
      for (std::size_t i = 0; i < host->size(); ++i) lowered[i] = lower_ascii((*host)[i]);
      return domains->has(std::string_view(lowered.data(), host->size()));
    }
    case RuleSetBehavior::Ipcidr: {
      // A session without an address doesn't match.
      auto address = router::session_address(session);
      return address && addresses && addresses->contains(*address);
    }
    case RuleSetBehavior::Classical:
      // Rules are tried in list order and the first hit ends the search.
      for (const auto& rule : rules) {
        if (rule->matches(session)) return true;
      }
      return false;
  }
  return false;
}

// The data handles matter for classical rules alone; the domain and address builders don't take
// them.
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
  return std::unexpected(std::string("unknown behavior"));
}

std::expected<std::vector<std::string>, std::string> text_rule_lines(std::string_view name, std::string_view bytes) {
  // The whole input is checked first, so one bad sequence rejects the list. The reported index
  // counts from the first byte, a byte order mark included, because the mark is removed later.
  const std::size_t bad_at = encoding::utf8_invalid_offset(bytes);
  if (bad_at != std::string_view::npos) {
    return std::unexpected(
        fmt::format("invalid utf-8 in text rule provider {}: invalid utf-8 sequence from index {}", name, bad_at));
  }
  // Left in place, the mark would stick to the first line and hide a "#" at its start.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The `<=` handles a last line without a newline as well as empty input. For "a\n" a final empty
  // piece is read at index 2 and dropped, then start becomes 3 and the loop ends.
  while (start <= bytes.size()) {
    auto end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view piece = bytes.substr(start, end - start);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    // Tested after trimming, so an indented comment is dropped too. A "#" further along the line
    // is kept as part of the entry.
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
  // Gives search() something valid to read before initialize() has run: it matches nothing.
  slot_->content = empty_content(behavior_);
  // With either one missing no fetcher is made, and the provider works from its payload alone.
  if (params.interval && params.vehicle) {
    // Both callbacks capture copies and the shared slot, not `this`, so they don't depend on the
    // provider's lifetime.
    Fetcher<RuleContentPtr>::Parser parser = [name = name_, behavior = behavior_, format = format_,
                                              payload = payload_, data = data_](std::string_view bytes) {
      return parse_rule_bytes(name, behavior, format, payload, data, bytes);
    };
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

// The parameters are taken by value because a coroutine may start after its caller's temporaries
// are gone; the copies live in its frame.
asio::awaitable<void> RuleSetProvider::install(std::shared_ptr<Slot> slot, std::string name, RuleContentPtr content) {
  RuleContentPtr old;
  {
    // Held for the swap alone and not across a suspension. Freeing a large table under the lock
    // would lengthen the time in which search() reports no match.
    std::unique_lock lock(slot->mutex);
    kLog.trace("updated rules for provider: {}", name);
    old = std::exchange(slot->content, std::move(content));
  }
  co_return;  // `old` goes here, outside the lock
}

asio::awaitable<std::expected<void, std::string>> RuleSetProvider::initialize() {
  kLog.debug("initializing rule provider {}", name_);
  if (fetcher_) {
    kLog.trace("initializing rule provider {} with fetcher", name_);
    // The first content is returned rather than delivered, so it is installed here. On failure the
    // slot keeps the empty content from the constructor.
    auto content = co_await fetcher_->initial();
    if (!content) co_return std::unexpected(content.error().message());
    co_await install(slot_, name_, std::move(*content));
    co_return std::expected<void, std::string>{};
  }
  kLog.trace("initializing inline rule provider {}", name_);
  // A copy, so the payload stays with the provider. No payload is treated as an empty list.
  std::vector<std::string> lines = payload_.value_or(std::vector<std::string>{});
  auto content = build_rule_content(name_, behavior_, lines, data_);
  if (!content) {
    co_return std::unexpected(fmt::format("failed to initialize inline rule provider {}: {}", name_, content.error()));
  }
  co_await install(slot_, name_, std::move(*content));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<IoResult<void>> RuleSetProvider::update() {
  // Nothing to fetch is a success, so callers can update every provider alike.
  if (!fetcher_) {
    kLog.trace("no fetcher for rule provider {}", name_);
    co_return IoResult<void>{};
  }
  auto updated = co_await fetcher_->update();
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  kLog.debug("rule provider {} updated. same? {}", name_, updated->second);
  // The second value tells whether the data was unchanged. In that case the content in the slot
  // stays and no lock is taken.
  if (!updated->second) co_await install(slot_, name_, std::move(updated->first));
  co_return IoResult<void>{};
}

bool RuleSetProvider::search(router::Session& session) const {
  // Doesn't wait: while install() holds the lock the answer is "no match". The shared lock is kept
  // during matching, so the content can't be swapped out in the middle, and install() waits for
  // running searches.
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
  // Left out for inline providers, which have no fetch time.
  if (fetcher_) map["updatedAt"] = rfc3339_utc(fetcher_->updated_at());
  map["behavior"] = std::string(rule_set_behavior_display(behavior_));
  map["format"] = std::string(config::rule_set_format_text(format_));
  return map;
}

std::string_view rule_set_behavior_display(RuleSetBehavior behavior) {
  switch (behavior) {
    case RuleSetBehavior::Domain:
      return "Domain";
    case RuleSetBehavior::Ipcidr:
      return "IPCIDR";
    case RuleSetBehavior::Classical:
      return "Classical";
  }
  return "Domain";
}

std::string rfc3339_utc(SystemTime time) {
  const auto since = time.time_since_epoch();
  // floor rounds towards the past, so the fraction stays non-negative before 1970 too: -0.5 s
  // becomes second -1 plus 500000000 ns, where a plain cast would leave a negative remainder.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = secs.count();
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120", 1000 ns
    // ".000001" and 1500 ns ".000001500". A full second gets no fraction.
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  return out + "Z";
}

}  // namespace vexo::engine::provider
