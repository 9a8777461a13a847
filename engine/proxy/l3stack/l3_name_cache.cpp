/*
 * A mutex-guarded map from host to address and expiry; callers pass in the time, so expiry can be
 * tested without waiting.
 */
#include "engine/proxy/l3stack/l3_name_cache.hpp"

#include <algorithm>

namespace vexo::engine::proxy::l3stack {

std::chrono::seconds l3_cache_lifetime(std::uint32_t ttl_seconds) {
  return std::chrono::seconds(std::clamp<std::uint32_t>(ttl_seconds, 10, 300));
}

std::optional<session::IpAddr> L3NameCache::lookup(const std::string& host, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(host);
  if (it == entries_.end()) return std::nullopt;
  // An entry is dead at the very instant of its expiry; the sweep in insert uses the same
  // boundary.
  if (now < it->second.expiry) return it->second.address;
  entries_.erase(it);
  return std::nullopt;
}

void L3NameCache::insert(const std::string& host, const session::IpAddr& address, std::uint32_t ttl_seconds,
                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A host already present needs no new slot, so refreshing it evicts nothing.
  if (entries_.size() >= kL3NameCacheEntries && !entries_.contains(host)) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expiry <= now; });
    // The map is unordered, so the entry dropped is arbitrary, not the oldest.
    if (entries_.size() >= kL3NameCacheEntries) entries_.erase(entries_.begin());
  }
  entries_.insert_or_assign(host, Entry{address, now + l3_cache_lifetime(ttl_seconds)});
}

std::size_t L3NameCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vexo::engine::proxy::l3stack
