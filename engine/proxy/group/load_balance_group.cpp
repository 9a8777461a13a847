#include "engine/proxy/group/load_balance_group.hpp"

#include <libpsl.h>

#include <algorithm>
#include <limits>

#include "base/log/log.hpp"
#include "engine/proxy/group/hashing.hpp"

namespace vexo::engine::proxy::group {
namespace {

constexpr log::Logger kLog("vexo_wg_core::group");

session::IoError no_proxy_found() { return session::IoError::other(kNoProxyFound); }

std::int32_t bucket_count(std::size_t members) {
  return static_cast<std::int32_t>(std::min<std::size_t>(members, std::numeric_limits<std::int32_t>::max()));
}

// Nanoseconds since the UNIX epoch, wrapping in 64 bits; a clock set
// before the epoch gives a wrapped value, which is as good a seed.
std::uint64_t now_nanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::string registrable_domain(std::string_view name) {
  if (name.empty()) return {};
  std::string lower(name);
  std::size_t label = 0;
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || lower[i] == '.') {
      if (i == label) return {};  // an empty label: leading dot, "a..b", trailing dot
      label = i + 1;
      continue;
    }
    if (lower[i] >= 'A' && lower[i] <= 'Z') lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
  }
  // The list compiled into libpsl: no data file to find or to go stale
  // between a lookup and the next.
  const char* domain = psl_registrable_domain(psl_builtin(), lower.c_str());
  return domain ? std::string(domain) : std::string();
}

std::string destination_key(const session::Session& session) {
  if (const auto* addr = session.destination.socket_addr()) return addr->ip.to_string();
  return registrable_domain(*session.destination.domain_name());
}

// ---------------------------------------------------------------- sticky cache

void StickyCache::expire(Clock::time_point now) {
  // The list runs from the newest use to the oldest, so lapsed entries
  // sit at its end.
  while (!order_.empty() && now - order_.back().used >= kTtl) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

void StickyCache::touch(std::list<Entry>::iterator it, Clock::time_point now) {
  it->used = now;
  order_.splice(order_.begin(), order_, it);
}

std::optional<std::uint64_t> StickyCache::get(std::uint64_t key, Clock::time_point now) {
  expire(now);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  touch(it->second, now);
  return it->second->position;
}

void StickyCache::put(std::uint64_t key, std::uint64_t position, Clock::time_point now) {
  expire(now);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->position = position;
    touch(it->second, now);
    return;
  }
  if (index_.size() >= kCapacity) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, position, now});
  index_.emplace(key, order_.begin());
}

// ---------------------------------------------------------------- group

LoadBalanceGroup::LoadBalanceGroup(GroupOptions options, LoadBalanceStrategy strategy,
                                   std::vector<ProxyProviderPtr> providers, proxy_manager::ProxyManager manager)
    : MemberGroup(std::move(options), std::move(providers), "LoadBalance", UdpRule::kOr, false),
      strategy_(strategy),
      manager_(std::move(manager)) {}

IoResult<OutboundHandlerPtr> LoadBalanceGroup::pick_sticky(const std::vector<OutboundHandlerPtr>& members,
                                                           const Session& session) const {
  const std::int32_t n = bucket_count(members.size());
  const std::uint64_t key = murmur3_32(session.source.ip.to_string() + "-" + destination_key(session));
  const auto draw = [&] { return static_cast<std::uint64_t>(jump_hash(key + now_nanos(), n)); };

  std::optional<std::uint64_t> cached;
  {
    std::lock_guard lock(sticky_mutex_);
    cached = sticky_.get(key, StickyCache::Clock::now());
  }
  const std::uint64_t start = cached ? *cached : draw();
  std::uint64_t position = start;
  for (int attempt = 0; attempt < kPickAttempts; ++attempt) {
    // A position past the end (the list shrank, or no member at all) is
    // drawn again like a dead member.
    if (position < members.size() && manager_.proxy_state(members[position]->handler_name())) {
      if (!cached || position != start) {
        std::lock_guard lock(sticky_mutex_);
        sticky_.put(key, position, StickyCache::Clock::now());
      }
      return members[position];
    }
    position = draw();
  }
  std::lock_guard lock(sticky_mutex_);
  sticky_.put(key, 0, StickyCache::Clock::now());
  return std::unexpected(no_proxy_found());
}

IoResult<OutboundHandlerPtr> LoadBalanceGroup::pick_locked(const std::vector<OutboundHandlerPtr>& members,
                                                           const Session& session) const {
  switch (strategy_) {
    case LoadBalanceStrategy::RoundRobin: {
      // No members (a provider not loaded yet): nothing to take in turn.
      if (members.empty()) return std::unexpected(no_proxy_found());
      counter_ = (counter_ + 1) % members.size();
      return members[counter_];
    }
    case LoadBalanceStrategy::ConsistentHashing: {
      const std::uint64_t h = murmur3_32(destination_key(session));
      const std::int32_t n = bucket_count(members.size());
      for (int attempt = 0; attempt < kPickAttempts; ++attempt) {
        const std::int32_t i = jump_hash(h, n);
        if (i >= 0 && i < n) return members[static_cast<std::size_t>(i)];
      }
      return std::unexpected(no_proxy_found());
    }
    case LoadBalanceStrategy::StickySession:
      return pick_sticky(members, session);
  }
  return std::unexpected(no_proxy_found());
}

boost::asio::awaitable<IoResult<OutboundHandlerPtr>> LoadBalanceGroup::pick(PickFor why, const Session* session) const {
  if (why == PickFor::Report || !session) co_return OutboundHandlerPtr();
  const auto all = co_await members(false);
  IoResult<OutboundHandlerPtr> member = [&] {
    std::lock_guard lock(pick_mutex_);
    return pick_locked(all, *session);
  }();
  if (member) kLog.debug("{} use proxy {}", options().name, (*member)->handler_name());
  co_return member;
}

std::shared_ptr<LoadBalanceGroup> make_load_balance_group(GroupOptions options, LoadBalanceStrategy strategy,
                                                          std::vector<ProxyProviderPtr> providers,
                                                          proxy_manager::ProxyManager manager) {
  return std::make_shared<LoadBalanceGroup>(std::move(options), strategy, std::move(providers), std::move(manager));
}

}  // namespace vexo::engine::proxy::group
