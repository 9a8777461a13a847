#pragma once
// The load-balance group: spreads connections over its members by one of
// three strategies. Consistent hashing sends every connection to one site
// (registrable domain, or IP address) through the same member;
// round-robin takes the members in turn; sticky sessions keep a pair of
// source address and site on one randomly drawn member while that member
// stays alive and the pair keeps being used. The group has no current
// member and never tests: aliveness comes from the proxy manager.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/group/group_common.hpp"

namespace vexo::engine::proxy::group {

using session::IoResult;
using session::Session;

enum class LoadBalanceStrategy : std::uint8_t { ConsistentHashing = 0, RoundRobin = 1, StickySession = 2 };

inline constexpr const char* kNoProxyFound = "no proxy found";
inline constexpr int kPickAttempts = 5;

// The registrable domain of `name` by the public-suffix list (its public
// suffix and the label before it), lower-cased; empty when it has none
// (a bare suffix, a single label, an empty label anywhere).
std::string registrable_domain(std::string_view name);

// The site a connection goes to: the registrable domain of a destination
// name, the address text (without port) of an IP destination.
std::string destination_key(const session::Session& session);

// Key → member position, shared by the sticky-session picks of one group.
// At most `capacity` entries; an entry lapses `ttl` after its last use;
// a new key beyond the capacity drops the least recently used entry.
class StickyCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::chrono::seconds kTtl{600};

  std::optional<std::uint64_t> get(std::uint64_t key, Clock::time_point now);
  void put(std::uint64_t key, std::uint64_t position, Clock::time_point now);
  std::size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::uint64_t key;
    std::uint64_t position;
    Clock::time_point used;
  };
  void expire(Clock::time_point now);
  void touch(std::list<Entry>::iterator it, Clock::time_point now);

  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

// UDP as "udp" says; datagrams over a connector keep the default refusal.
class LoadBalanceGroup final : public MemberGroup {
 public:
  LoadBalanceGroup(GroupOptions options, LoadBalanceStrategy strategy, std::vector<ProxyProviderPtr> providers,
                   proxy_manager::ProxyManager manager);

  stream::OutboundType outbound_type() const override { return stream::OutboundType::LoadBalance; }

  LoadBalanceStrategy strategy() const { return strategy_; }

 private:
  // The member for this connection, or "no proxy found"; nullptr for a
  // report (the choice depends on the connection). The providers are never
  // touched.
  boost::asio::awaitable<IoResult<OutboundHandlerPtr>> pick(PickFor why, const Session* session) const override;
  IoResult<OutboundHandlerPtr> pick_locked(const std::vector<OutboundHandlerPtr>& members,
                                           const Session& session) const;
  IoResult<OutboundHandlerPtr> pick_sticky(const std::vector<OutboundHandlerPtr>& members,
                                           const Session& session) const;

  LoadBalanceStrategy strategy_;
  proxy_manager::ProxyManager manager_;

  // Picks run one after the other; none of them waits on anything.
  mutable std::mutex pick_mutex_;
  mutable std::uint64_t counter_ = 0;
  mutable std::mutex sticky_mutex_;
  mutable StickyCache sticky_;
};

std::shared_ptr<LoadBalanceGroup> make_load_balance_group(GroupOptions options, LoadBalanceStrategy strategy,
                                                          std::vector<ProxyProviderPtr> providers,
                                                          proxy_manager::ProxyManager manager);

}  // namespace vexo::engine::proxy::group
