#pragma once
// The names a packet-tunnel stack resolved through its tunnel, each kept
// for its answer's time-to-live bounded to [10 s, 300 s]. Lookups may come
// from any thread; the lock is held for one lookup or one insertion.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/session/session.hpp"

namespace vexo::engine::proxy::l3stack {

inline constexpr std::size_t kL3NameCacheEntries = 1024;

// How long an answer with `ttl_seconds` is kept.
std::chrono::seconds l3_cache_lifetime(std::uint32_t ttl_seconds);

class L3NameCache {
 public:
  using Clock = std::chrono::steady_clock;

  // The address while its entry lives; an expired entry is removed.
  std::optional<session::IpAddr> lookup(const std::string& host, Clock::time_point now);
  // When full, expired entries go first, else one entry.
  void insert(const std::string& host, const session::IpAddr& address, std::uint32_t ttl_seconds,
              Clock::time_point now);
  std::size_t size() const;

 private:
  struct Entry {
    session::IpAddr address;
    Clock::time_point expiry;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vexo::engine::proxy::l3stack
