#include "engine/app/dns/cache/record_cache.hpp"

#include <algorithm>
#include <string>

#include "engine/app/dns/cache/lru_map.hpp"

namespace vexo::engine::dns {

namespace {

// Names on one chain that are stored or followed: as many as a cached
// lookup follows, so a longer chain in an answer costs nothing.
constexpr std::size_t kMaxChainNames = 9;

struct Key {
  std::string name;  // presentation text in small letters, no final dot
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return std::hash<std::string>{}(k.name) ^
           (static_cast<std::size_t>(k.type) << 16 | k.klass) * 0x9e3779b97f4a7c15ull;
  }
};

std::string name_key(const DnsName& name) { return normalise_dns_name(name.to_string()); }

Key key_of(const DnsName& name, std::uint16_t type, std::uint16_t klass) { return Key{name_key(name), type, klass}; }

}  // namespace

struct RecordCache::State {
  struct Entry {
    std::vector<DnsRecord> records;
    Clock::time_point expires;
  };
  explicit State(std::size_t capacity) : entries(capacity) {}
  LruMap<Key, Entry, KeyHash> entries;

  // The live entry of the key; an expired one is dropped on the way.
  const Entry* live(const Key& key, Clock::time_point now) {
    const Entry* entry = entries.find(key);
    if (entry != nullptr && entry->expires <= now) {
      entries.erase(key);
      return nullptr;
    }
    return entry;
  }
};

RecordCache::RecordCache(std::size_t capacity) : state_(std::make_unique<State>(capacity)) {}
RecordCache::~RecordCache() = default;
RecordCache::RecordCache(RecordCache&&) noexcept = default;
RecordCache& RecordCache::operator=(RecordCache&&) noexcept = default;

void RecordCache::store_answer(const DnsQuestion& question, std::span<const DnsRecord> answers, Clock::time_point now) {
  // Owner names as lookup keys: a name read from the wire and one the
  // caller parsed without its final dot are the same name here.
  std::vector<std::string> owners;
  owners.reserve(answers.size());
  for (const auto& record : answers) owners.push_back(name_key(record.name));
  std::string current = name_key(question.name);
  std::vector<std::string> visited;
  while (visited.size() < kMaxChainNames && std::ranges::find(visited, current) == visited.end()) {
    visited.push_back(current);
    // The records of this name, grouped by type and class in answer order.
    std::vector<std::vector<DnsRecord>> groups;
    std::optional<DnsName> next;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const DnsRecord& record = answers[i];
      if (record.type == rtype::OPT || owners[i] != current) continue;
      auto group = std::ranges::find_if(
          groups, [&](const auto& g) { return g.front().type == record.type && g.front().klass == record.klass; });
      if (group == groups.end()) {
        groups.emplace_back();
        group = groups.end() - 1;
      }
      group->push_back(record);
      if (!next && record.type == rtype::CNAME) next = record.target();
    }
    for (auto& group : groups) {
      const std::uint32_t min_ttl = std::ranges::min(group, {}, &DnsRecord::ttl).ttl;
      const auto ttl = std::clamp(std::chrono::seconds(min_ttl), kMinTtl, kMaxTtl);
      Key key{current, group.front().type, group.front().klass};
      state_->entries.insert_or_assign(key, State::Entry{std::move(group), now + ttl});
    }
    if (!next) break;
    current = name_key(*next);
  }
}

std::optional<std::vector<DnsRecord>> RecordCache::cached_records(const DnsQuestion& question, Clock::time_point now) {
  std::vector<DnsRecord> collected;
  DnsName current = question.name;
  bool found_type = false;
  for (std::size_t lookup = 0;; ++lookup) {
    if (lookup == kMaxChainNames) return std::nullopt;
    // The asked type first; a name stored as an alias is kept under CNAME.
    const State::Entry* entry = state_->live(key_of(current, question.type, question.klass), now);
    if (entry == nullptr && question.type != rtype::CNAME) {
      entry = state_->live(key_of(current, rtype::CNAME, question.klass), now);
    }
    if (entry == nullptr) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(entry->expires - now);
    const auto ttl = static_cast<std::uint32_t>(std::max<std::chrono::seconds::rep>(left.count(), 1));
    std::optional<DnsName> next;
    for (DnsRecord record : entry->records) {
      record.ttl = ttl;
      found_type = found_type || record.type == question.type;
      if (!next && record.type == rtype::CNAME) next = record.target();
      collected.push_back(std::move(record));
    }
    if (found_type || !next) break;
    current = *std::move(next);
  }
  if ((question.type == rtype::A || question.type == rtype::AAAA) && !found_type) return std::nullopt;
  return collected;
}

std::size_t RecordCache::size() const { return state_->entries.size(); }

}  // namespace vexo::engine::dns
