#pragma once
// EnhancedResolver: the engine's own DNS stack behind DnsResolver. It asks
// upstream client sets chosen per question (pinned names, proxy server
// names, corporate split DNS, the name-server policy, the fallback servers
// and their filters), keeps an answer cache and an address-to-name table,
// answers from the hosts table and hands out fake addresses in fake-IP
// mode. Built once per engine run (a second one serves the rule name
// servers); its client sets and tables never change afterwards.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/dns/cache/record_cache.hpp"
#include "engine/app/dns/cache/reverse_table.hpp"
#include "engine/app/dns/fakeip/fake_ip_pool.hpp"
#include "engine/app/dns/resolver/client_builder.hpp"
#include "engine/app/dns/resolver/fallback_filter.hpp"
#include "engine/app/dns/resolver/split_dns.hpp"
#include "engine/app/dns/upstream_client.hpp"
#include "engine/app/profile/cache_store.hpp"
#include "engine/common/ruleset/domain_trie.hpp"
#include "engine/config/dns_config.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/stream/async_rw_lock.hpp"
#include "engine/stream/handler_map.hpp"

namespace vexo::engine::dns {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What construction takes beyond the configuration; the defaults are the
// engine's, tests replace them.
struct EnhancedResolverOptions {
  // Empty: build_dns_clients.
  ClientBuilder build_clients;
  // Empty: steady_clock::now. Ages cache entries and the address table.
  SteadyClock now;
  // How long one client set is asked before "DNS query timeout".
  std::chrono::milliseconds batch_limit = kBatchLimit;
  // The anchors of the DoT and DoH clients; none: the system's.
  tls::TrustedRootsPtr trust_roots;
};

// The answer section's A and AAAA addresses, in answer order.
std::vector<session::IpAddr> ip_list_of_message(const DnsMessage& message);

class EnhancedResolver final : public DnsResolver, public std::enable_shared_from_this<EnhancedResolver> {
 public:
  // Builds the resolver from the configuration. `cache` is needed only for
  // "store-fake-ip"; `outbounds` holds the bootstrap outbounds (their
  // proxy server names are read once, here); `country` may be null. Fails
  // when the fake-IP pool cannot be made.
  static boost::asio::awaitable<std::expected<std::shared_ptr<EnhancedResolver>, std::string>> create(
      config::DnsConfig config, std::shared_ptr<profile::CacheStore> cache, stream::HandlerMapPtr outbounds,
      CountryDatabaseCellPtr country, EnhancedResolverOptions options = {});

  // Puts the run's shared split-DNS table in place of the resolver's own
  // empty one. Only before the resolver is shared.
  static std::shared_ptr<EnhancedResolver> replace_split_dns(std::shared_ptr<EnhancedResolver> resolver,
                                                             SplitDnsTablePtr table);

  // DnsResolver.
  boost::asio::awaitable<ResolveResult> resolve(std::string host, bool enhanced) override;
  boost::asio::awaitable<ResolveResult> resolve_v4(std::string host, bool enhanced) override;
  boost::asio::awaitable<ResolveResult> resolve_v6(std::string host, bool enhanced) override;
  boost::asio::awaitable<std::optional<std::string>> cached_for(IpAddr address) override;
  boost::asio::awaitable<ExchangeResult> exchange(DnsWire query) override;
  boost::asio::awaitable<std::optional<std::string>> reverse_lookup_fake_ip(IpAddr address) override;
  boost::asio::awaitable<bool> fake_ip_exists(IpAddr address) override;
  bool fake_ip_enabled() const override { return fake_ip_pool_ != nullptr; }
  boost::asio::awaitable<bool> fake_ip_applies(std::string host) override;
  bool ipv6() const override { return ipv6_enabled_.load(std::memory_order_relaxed); }
  void set_ipv6(bool enabled) override { ipv6_enabled_.store(enabled, std::memory_order_relaxed); }
  ResolverKind resolver_kind() const override { return ResolverKind::Enhanced; }
  std::optional<IpAddr> lookup_hosts(const std::string& host) const override;
  bool split_dns_applies(std::span<const std::uint8_t> query) const override;

  // The query path on parsed messages.
  // exchange without the wire: the answer's addresses go into the
  // address-to-name table.
  boost::asio::awaitable<MessageResult> exchange_message(DnsMessage message);
  // Answers from the cache when `always_use_cache` is set or the query does
  // not ask for recursion; stores what the servers answer.
  boost::asio::awaitable<MessageResult> cached_exchange(DnsMessage message, bool always_use_cache);
  // The servers of an A or AAAA question.
  boost::asio::awaitable<MessageResult> ip_exchange(DnsMessage message);
  // The answer built from the proxy-server pins, or none.
  std::optional<DnsMessage> answer_from_pins(const DnsMessage& message) const;
  // Corporate split DNS first, then the name-server policy; null: neither.
  ClientSetPtr match_policy(const DnsMessage& message) const;
  bool should_only_query_fallback(const DnsMessage& message) const;
  bool should_ip_fallback(const IpAddr& address) const;
  // The addresses of an A or AAAA question for `host`, through the cache.
  boost::asio::awaitable<std::expected<std::vector<IpAddr>, std::string>> lookup_ip(std::string host,
                                                                                    std::uint16_t type);

  // For tests and start-up logs.
  const ClientSet& main_clients() const { return main_clients_; }
  std::size_t ip_filter_count() const { return fallback_ip_filters_ ? fallback_ip_filters_->size() : 0; }
  bool has_ip_filters() const { return fallback_ip_filters_.has_value(); }
  bool has_proxy_server_domains() const { return !proxy_server_domains_.empty(); }
  const SplitDnsTablePtr& split_dns() const { return split_dns_; }

 private:
  struct Private {};

 public:
  EnhancedResolver(Private, EnhancedResolverOptions options);

 private:
  boost::asio::awaitable<MessageResult> ask(const ClientSet& clients, const DnsMessage& message);
  std::chrono::steady_clock::time_point now() const { return now_(); }

  SteadyClock now_;
  std::chrono::milliseconds batch_limit_;

  ClientSet main_clients_;
  std::optional<ClientSet> fallback_clients_;
  std::optional<DomainFallbackFilter> fallback_domain_filter_;
  std::optional<std::vector<IpFallbackFilterPtr>> fallback_ip_filters_;
  std::optional<ClientSet> proxy_server_clients_;
  std::map<std::string, std::vector<session::BindAddress>> proxy_server_pins_;
  SplitDnsTablePtr split_dns_;
  std::optional<ruleset::DomainTrie<IpAddr>> hosts_;
  // The cache's and the table's lookups reorder them, so every access is
  // exclusive; the lock is held only for the synchronous call, never while
  // a server is asked.
  std::unique_ptr<RecordCache> answer_cache_;
  mutable std::mutex answer_cache_mutex_;
  ruleset::DomainTrie<const ClientSet> policy_;
  NameSet proxy_server_domains_;
  FakeIpPoolPtr fake_ip_pool_;
  // Fake-IP operations run one at a time, store awaits included.
  stream::AsyncRwLock fake_ip_lock_;
  NameSet fake_ip_filter_;
  std::unique_ptr<ReverseTable> reverse_table_;
  mutable std::mutex reverse_table_mutex_;
  std::atomic<bool> ipv6_enabled_{false};
};

}  // namespace vexo::engine::dns
