/*
 * Answers the engine's DNS questions from pins, tables, a cache and upstream servers. create()
 * builds the client sets, filters, tables and fake-IP pool, bootstrap clients first. Wire queries
 * then enter through exchange and exchange_message, which note answered addresses in the reverse
 * table, while host lookups enter through resolve, resolve_v4 and resolve_v6, which try literals,
 * hosts and fake addresses before lookup_ip. Both paths meet in cached_exchange, which handles the
 * answer cache and picks the servers through ip_exchange or match_policy. The cache and the
 * reverse table each have a mutex, the fake-IP pool an async lock.
 */
#include "engine/app/dns/resolver/enhanced_resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "base/log/log.hpp"
#include "engine/app/router/ip_match.hpp"
#include "engine/dns/edns.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");
// Pins carry addresses but no lifetime, so records built from them get this TTL, in seconds.
constexpr std::uint32_t kPinTtl = 60;

// One generator per thread, seeded on first use there, so callers need no lock.
std::mt19937& rng() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

// The list must not be empty: size() - 1 would wrap round to the largest size_t. Both ends of the
// distribution are included, so three addresses give an index of 0, 1 or 2.
IpAddr pick(const std::vector<IpAddr>& addresses) {
  std::uniform_int_distribution<std::size_t> index(0, addresses.size() - 1);
  return addresses[index(rng())];
}

// One address of the family picked at random; an answer address of the
// other family is passed over.
ResolveResult pick_of_family(std::expected<std::vector<IpAddr>, std::string> found, bool v6) {
  if (!found) return std::unexpected(std::move(found.error()));
  std::erase_if(*found, [v6](const IpAddr& a) { return a.is_v6() != v6; });
  // A success that holds no address, not an error. lookup_ip already fails on an answer without
  // addresses, so this is reached when the answer had addresses of the other family only.
  if (found->empty()) return std::optional<IpAddr>{};
  return std::optional<IpAddr>{pick(*found)};
}

// The class counts too: an A question outside class IN takes the plain policy-or-main path in
// cached_exchange.
bool is_address_question(const DnsQuestion& q) {
  return q.klass == rclass::IN && (q.type == rtype::A || q.type == rtype::AAAA);
}

// ACME DNS-01 challenges change from one try to the next; a cached one
// would fail the certificate order.
bool never_cached(const DnsQuestion& q) {
  // Only the TXT type is exempt; an A question for the same name is cached like any other.
  return q.type == rtype::TXT && q.name.to_string().starts_with("_acme-challenge.");
}

void trace_question(std::string_view what, const DnsQuestion& q) {
  // Checked first so that the name is not formatted for a line that would be dropped.
  if (!kLog.enabled(log::Level::Trace)) return;
  kLog.trace(what, {{"question", fmt::format("{} {} {}", q.name.to_string(), q.type, q.klass)}});
}


// Accepts both families. The error_code overload makes a host name come back as nullopt instead of
// an exception.
std::optional<IpAddr> parse_literal(const std::string& host) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

std::vector<IpAddr> ip_list_of_message(const DnsMessage& message) {
  std::vector<IpAddr> out;
  // Records of other types, such as a CNAME ahead of the addresses, match neither branch and are
  // skipped.
  for (const auto& record : message.answers) {
    if (auto v4 = record.a()) {
      out.emplace_back(*v4);
    } else if (auto v6 = record.aaaa()) {
      out.emplace_back(*v6);
    }
  }
  return out;
}

EnhancedResolver::EnhancedResolver(Private, EnhancedResolverOptions options)
    : now_(std::move(options.now)), batch_limit_(options.batch_limit), split_dns_(std::make_shared<SplitDnsTable>()) {
  // now() calls now_ without a check, so it must hold a function from here on.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// ---------------------------------------------------------------- construction

asio::awaitable<std::expected<std::shared_ptr<EnhancedResolver>, std::string>> EnhancedResolver::create(
    config::DnsConfig config, std::shared_ptr<profile::CacheStore> cache, stream::HandlerMapPtr outbounds,
    CountryDatabaseCellPtr country, EnhancedResolverOptions options) {
  ClientBuilder build = options.build_clients ? options.build_clients : default_client_builder();
  const ClientBuildSettings settings{config.client_subnet, config.routing_mark, options.trust_roots};
  // A null map becomes an empty one, because the code below reads its names without a check.
  if (!outbounds) outbounds = std::make_shared<stream::HandlerMap>();

  // The bootstrap resolver asks the default name servers (all addresses)
  // for the host names of every other name server.
  auto bootstrap = std::make_shared<EnhancedResolver>(Private{}, options);
  {
    // These clients get neither a resolver nor outbounds: they are the ones the later sets rely on
    // to look up server names, so they cannot rely on another resolver themselves.
    auto op = build(config.default_nameservers, nullptr, std::make_shared<stream::HandlerMap>(), settings);
    bootstrap->main_clients_ = co_await std::move(op);
  }
  const DnsResolverPtr bootstrap_handle = bootstrap;

  auto r = std::make_shared<EnhancedResolver>(Private{}, options);

  if (config.proxy_server_nameservers) {
    auto op = build(*config.proxy_server_nameservers, bootstrap_handle, outbounds, settings);
    auto clients = co_await std::move(op);
    // With no usable client the member stays unset. ip_exchange tests for that, and proxy server
    // names then go through policy, fallback and main servers like other names.
    if (clients.empty()) {
      kLog.warn(
          "no usable proxy-server-nameserver clients were initialized; proxy server domain resolution will fall back "
          "to the main nameservers");
    } else {
      r->proxy_server_clients_ = std::move(clients);
    }
  }
  r->proxy_server_pins_ = config.proxy_server_pins;

  std::vector<std::string> server_names;
  for (const auto& name : outbounds->names()) {
    if (auto handler = outbounds->get(name)) {
      if (auto host = handler->server_host()) server_names.push_back(std::move(*host));
    }
  }
  // The names are kept only when there are clients to ask for them, so a filled
  // proxy_server_domains_ implies that proxy_server_clients_ is set.
  if (r->proxy_server_clients_ && !server_names.empty()) {
    for (const auto& name : server_names) {
      insert_name(r->proxy_server_domains_, name);
      kLog.debug("added proxy server domain: {}", name);
    }
  }

  {
    auto op = build(config.nameservers, bootstrap_handle, outbounds, settings);
    r->main_clients_ = co_await std::move(op);
  }
  // Stays unset when no fallback is configured; ip_exchange then returns the main answer without
  // testing its addresses.
  if (!config.fallback.empty()) {
    auto op = build(config.fallback, bootstrap_handle, outbounds, settings);
    r->fallback_clients_ = co_await std::move(op);
  }
  if (!config.fallback_filter.domain.empty()) r->fallback_domain_filter_.emplace(config.fallback_filter.domain);
  // An empty filter list also leaves the member unset, which should_ip_fallback reads as "keep the
  // main answer".
  if (auto filters = build_ip_fallback_filters(config.fallback_filter, country); !filters.empty()) {
    r->fallback_ip_filters_ = std::move(filters);
  }

  r->answer_cache_ = std::make_unique<RecordCache>();

  // Policy entries naming the same server share one client set.
  std::vector<std::pair<config::NameServer, ClientSetPtr>> built;
  for (const auto& [pattern, server] : config.nameserver_policy) {
    // Compares whole name-server entries, so "a.test" and "b.test" with an equal server lead to
    // one build call and two trie entries that share the set.
    auto it = std::find_if(built.begin(), built.end(), [&](const auto& b) { return b.first == server; });
    if (it == built.end()) {
      // The span points at the entry inside config, which this coroutine owns by value, so it
      // stays valid while the build is awaited.
      auto op = build(std::span(&server, 1), bootstrap_handle, outbounds, settings);
      auto clients = co_await std::move(op);
      built.emplace_back(server, std::make_shared<const ClientSet>(std::move(clients)));
      it = built.end() - 1;
    }
    r->policy_.insert(normalise_dns_name(pattern), it->second);
  }

  switch (config.enhanced_mode) {
    case config::EnhancedMode::Normal:
      break;
    case config::EnhancedMode::FakeIp: {
      std::expected<FakeIpPoolPtr, std::string> pool;
      if (config.store_fake_ip) {
        // The store is needed for this combination alone; in other modes, or with the pool in
        // memory, a null cache is accepted.
        if (!cache) co_return std::unexpected(std::string("enhanced resolver requires cache store"));
        pool = FakeIpPool::create(make_file_fake_ip_store(cache), config.fake_ip_range);
      } else {
        pool = memory_fake_ip_pool(config.fake_ip_range);
      }
      if (!pool) co_return std::unexpected("failed to create fake ip pool: " + pool.error());
      r->fake_ip_pool_ = std::move(*pool);
      break;
    }
    case config::EnhancedMode::RedirHost:
      kLog.warn("dns redir-host is not supported and will not do anything");
      break;
  }
  // Filled in every mode, but looked at only once a fake-IP pool is known to exist.
  for (const auto& pattern : config.fake_ip_filter) insert_name(r->fake_ip_filter_, pattern);

  if (config.hosts) {
    r->hosts_.emplace();
    for (const auto& entry : *config.hosts) {
      // Names are normalised here and again in lookup_hosts, so both sides compare in one form.
      r->hosts_->insert(normalise_dns_name(entry.name), std::make_shared<IpAddr>(session::to_ip_addr(entry.address)));
    }
  }
  r->reverse_table_ = std::make_unique<ReverseTable>();
  // Relaxed order is enough for a lone flag that publishes no other data.
  r->ipv6_enabled_.store(config.ipv6, std::memory_order_relaxed);
  co_return r;
}

std::shared_ptr<EnhancedResolver> EnhancedResolver::replace_split_dns(std::shared_ptr<EnhancedResolver> resolver,
                                                                      SplitDnsTablePtr table) {
  // A null table is replaced by an empty one, so split_dns_ does not become null. The write takes
  // no lock, hence the need to do this before other tasks use the resolver.
  resolver->split_dns_ = table ? std::move(table) : std::make_shared<SplitDnsTable>();
  return resolver;
}

// ---------------------------------------------------------------- query path

asio::awaitable<ExchangeResult> EnhancedResolver::exchange(DnsWire query) {
  // Bytes that do not parse fail here, before a cache or server is touched.
  auto message = decode_dns_message(query);
  if (!message) co_return std::unexpected(std::string("invalid query"));
  auto op = exchange_message(std::move(*message));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto wire = encode_dns_message(*answer);
  if (!wire) co_return std::unexpected(std::string(dns_error_text(wire.error())));
  co_return std::move(*wire);
}

asio::awaitable<MessageResult> EnhancedResolver::exchange_message(DnsMessage message) {
  // Taken now because the message is moved into cached_exchange on the next line.
  const auto name = query_name_text(message);
  auto op = cached_exchange(std::move(message), false);
  auto answer = co_await std::move(op);
  // A failed answer or a query without a name teaches the table nothing and is passed on
  // unchanged. Lookups through lookup_ip call cached_exchange directly, so their addresses are not
  // recorded here.
  if (!answer || !reverse_table_ || !name) co_return answer;
  const bool tracing = kLog.enabled(log::Level::Trace);
  for (const auto& address : ip_list_of_message(*answer)) {
    // Locked per address and after the await above: a std::mutex held across a suspension could
    // block other coroutines or be released on a different thread.
    std::lock_guard lock(reverse_table_mutex_);
    reverse_table_->insert(address, *name, now());
    // The address text only when the line is written: this runs for every answer.
    if (tracing) kLog.trace("reverse lookup cache insert: {} -> {}", address.to_string(), *name);
  }
  co_return answer;
}

asio::awaitable<MessageResult> EnhancedResolver::cached_exchange(DnsMessage message, bool always_use_cache) {
  // Everything below works on questions.front(), so a message without questions has to stop here.
  // Further questions play no part in choosing servers or cache entries.
  if (message.questions.empty()) co_return std::unexpected(std::string("invalid query"));
  const DnsQuestion question = message.questions.front();
  trace_question("start", question);

  // A query that sets RD goes to the servers even if its answer is stored. lookup_ip sets RD as
  // well, for the sake of the upstream servers, and passes always_use_cache so that it can still
  // be served from here.
  if (answer_cache_ && (always_use_cache || !message.header.rd)) {
    std::optional<std::vector<DnsRecord>> records;
    {
      std::lock_guard lock(answer_cache_mutex_);
      // The records leave the lock's scope as the caller's own list, so the response is built
      // without holding the mutex.
      records = answer_cache_->cached_records(question, now());
    }
    if (records) {
      trace_question("cache hit for DNS query, returning cached response", question);
      DnsMessage response = build_response_for(message, true, false);
      response.answers = std::move(*records);
      co_return response;
    }
  }

  trace_question("querying resolver", question);
  MessageResult answer;
  // Address questions take the longer route with pins, proxy names and fallback. Other types know
  // only policy and main servers: an MX question for a fallback-only domain still goes to the main
  // set.
  if (is_address_question(question)) {
    auto op = ip_exchange(message);
    answer = co_await std::move(op);
  } else {
    // The local pointer keeps the chosen set alive while it is asked, since clients is just a
    // reference into it.
    const ClientSetPtr chosen = match_policy(message);
    const ClientSet& clients = chosen ? *chosen : main_clients_;
    auto op = ask(clients, message);
    answer = co_await std::move(op);
  }

  // Failures are not stored. Answers made from pins are, as they come back through ip_exchange
  // like those of a server.
  if (answer && answer_cache_ && !never_cached(question)) {
    std::lock_guard lock(answer_cache_mutex_);
    answer_cache_->store_answer(question, answer->answers, now());
  }
  // EDNS data belongs to a single hop, so the padding of the upstream exchange is not handed to
  // the asker.
  if (answer && answer->edns()) remove_edns_padding(*answer);
  trace_question("query completed", question);
  co_return answer;
}

// Holds both arguments by reference across the await, so the caller has to keep the set and the
// message alive until it ends.
asio::awaitable<MessageResult> EnhancedResolver::ask(const ClientSet& clients, const DnsMessage& message) {
  auto op = batch_exchange(clients, message, batch_limit_);
  co_return co_await std::move(op);
}

// The first rule that claims the question decides: pins, proxy server names, split DNS or policy,
// fallback-only domains, then the main servers. A claimed question stays with its servers even if
// they fail; only a main answer can be replaced by a fallback one.
asio::awaitable<MessageResult> EnhancedResolver::ip_exchange(DnsMessage message) {
  if (auto pinned = answer_from_pins(message)) co_return std::move(*pinned);
  const auto name = query_name_text(message);

  // Proxy names come before the policy, so a policy entry cannot redirect the lookup of an
  // outbound's own server.
  if (proxy_server_clients_ && !proxy_server_domains_.empty() && name && contains_name(proxy_server_domains_, *name)) {
    kLog.debug("using proxy-server-nameserver for proxy server domain: {}", *name);
    auto op = ask(*proxy_server_clients_, message);
    co_return co_await std::move(op);
  }
  if (const ClientSetPtr policy = match_policy(message)) {
    auto op = ask(*policy, message);
    co_return co_await std::move(op);
  }
  if (should_only_query_fallback(message)) {
    // The dereference holds because should_only_query_fallback returns true only when
    // fallback_clients_ is set.
    auto op = ask(*fallback_clients_, message);
    co_return co_await std::move(op);
  }
  if (!fallback_clients_) {
    auto op = ask(main_clients_, message);
    co_return co_await std::move(op);
  }
  {
    auto op = ask(main_clients_, message);
    auto main = co_await std::move(op);
    if (main) {
      const auto addresses = ip_list_of_message(*main);
      if (!addresses.empty() && !should_ip_fallback(addresses.front())) co_return main;
    }
  }
  // From here the fallback outcome is final, even an error; the main result is not brought back.
  auto op = ask(*fallback_clients_, message);
  co_return co_await std::move(op);
}

std::optional<DnsMessage> EnhancedResolver::answer_from_pins(const DnsMessage& message) const {
  if (proxy_server_pins_.empty() || message.questions.empty()) return std::nullopt;
  const auto name = query_name_text(message);
  if (!name) return std::nullopt;
  // Only the asked name is normalised, so the keys of the map must already be in that form.
  auto it = proxy_server_pins_.find(normalise_dns_name(*name));
  if (it == proxy_server_pins_.end()) return std::nullopt;
  const DnsQuestion& question = message.questions.front();
  // Pins speak for addresses only; an MX question for a pinned name is left to the servers.
  if (question.type != rtype::A && question.type != rtype::AAAA) return std::nullopt;

  DnsMessage response = build_response_for(message, true, false);
  const bool want_v6 = question.type == rtype::AAAA;
  // An empty success rather than nullopt: the name is pinned, so the AAAA question must not travel
  // on to a server.
  if (want_v6 && !ipv6()) return response;
  for (const auto& pinned : it->second) {
    if (pinned.v6 != want_v6) continue;
    const IpAddr address = session::to_ip_addr(pinned);
    response.answers.push_back(want_v6 ? DnsRecord::make_aaaa(question.name, kPinTtl, address.to_v6())
                                       : DnsRecord::make_a(question.name, kPinTtl, address.to_v4()));
  }
  return response;
}

ClientSetPtr EnhancedResolver::match_policy(const DnsMessage& message) const {
  if (split_dns_) {
    // Works for every question type and ends the search, so a policy entry for the same domain is
    // not reached.
    if (auto corporate = match_split_dns(*split_dns_, message)) return corporate;
  }
  if (policy_.empty()) return nullptr;
  const auto name = query_name_text(message);
  if (!name) return nullptr;
  return policy_.lookup(normalise_dns_name(*name));
}

bool EnhancedResolver::should_only_query_fallback(const DnsMessage& message) const {
  if (!fallback_clients_ || !fallback_domain_filter_) return false;
  const auto name = query_name_text(message);
  return name && fallback_domain_filter_->should_fallback(*name);
}

bool EnhancedResolver::should_ip_fallback(const IpAddr& address) const {
  if (!fallback_ip_filters_) return false;
  // One matching filter is enough to reject the address.
  return std::any_of(fallback_ip_filters_->begin(), fallback_ip_filters_->end(),
                     [&](const IpFallbackFilterPtr& f) { return f->should_fallback(address); });
}

asio::awaitable<std::optional<std::string>> EnhancedResolver::cached_for(IpAddr address) {
  if (!reverse_table_) co_return std::nullopt;
  std::optional<std::string> name;
  {
    std::lock_guard lock(reverse_table_mutex_);
    // The lookup gets the current time because entries age out; the name is taken out under the
    // lock and logged after it.
    name = reverse_table_->lookup(address, now());
  }
  if (name) kLog.trace("reverse lookup cache hit: {} -> {}", *name, address.to_string());
  co_return name;
}

// Asks the split-DNS table only, not the name-server policy. A query that cannot be decoded counts
// as not covered.
bool EnhancedResolver::split_dns_applies(std::span<const std::uint8_t> query) const {
  if (!split_dns_) return false;
  auto message = decode_dns_message(query);
  return message && match_split_dns(*split_dns_, *message) != nullptr;
}

// ---------------------------------------------------------------- address lookups

asio::awaitable<std::expected<std::vector<IpAddr>, std::string>> EnhancedResolver::lookup_ip(std::string host,
                                                                                             std::uint16_t type) {
  auto name = DnsName::parse(host);
  // The root name parses but has no address to look up, so it is refused along with empty and
  // malformed hosts.
  if (host.empty() || !name || name->is_root()) co_return std::unexpected("invalid domain: " + host);
  name->make_fqdn();
  DnsMessage query;
  // Keeps the low 16 bits of the 32-bit random number, the width of a DNS message id.
  query.header.id = static_cast<std::uint16_t>(rng()());
  query.header.rd = true;
  query.questions.push_back(DnsQuestion{std::move(*name), type, rclass::IN});
  auto op = cached_exchange(std::move(query), true);
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto addresses = ip_list_of_message(*answer);
  // A reply without addresses is an error for host lookups, while exchange returns the same reply
  // as a success.
  if (addresses.empty()) co_return std::unexpected("no record for hostname: " + host);
  co_return addresses;
}

asio::awaitable<ResolveResult> EnhancedResolver::resolve_v4(std::string host, bool enhanced) {
  kLog.trace("resolve_v4", {{"host", host}, {"enhanced", enhanced}});
  // A hosts entry of the other family is passed over: the lookup goes on.
  if (enhanced) {
    // Hosts come before the literal check here, and before fake addresses, so an entry is not
    // hidden by the pool.
    if (auto entry = lookup_hosts(host); entry && entry->is_v4()) co_return std::optional<IpAddr>{*entry};
  }
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address_v4(host, ec);
  if (!ec) co_return std::optional<IpAddr>{IpAddr(literal)};
  // Names in the filter and lookups that are not enhanced need real addresses and go on to the
  // servers. Otherwise the pool answers and no server is asked.
  if (enhanced && fake_ip_pool_ && !contains_name(fake_ip_filter_, host)) {
    // The guard lives until the coroutine returns, which covers the pool's own awaits.
    auto guard = co_await fake_ip_lock_.write();
    auto op = fake_ip_pool_->lookup(host);
    const auto fake = co_await std::move(op);
    kLog.debug("fake dns lookup: {} -> {}", host, fake.to_string());
    co_return std::optional<IpAddr>{IpAddr(fake)};
  }
  auto op = lookup_ip(host, rtype::A);
  auto found = co_await std::move(op);
  co_return pick_of_family(std::move(found), false);
}

asio::awaitable<ResolveResult> EnhancedResolver::resolve_v6(std::string host, bool enhanced) {
  kLog.trace("resolve_v6", {{"host", host}, {"enhanced", enhanced}});
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address_v6(host, ec);
  // Literals are handled before the IPv6 switch: with IPv6 off, "2001:db8::7" still resolves while
  // a host name fails with "ipv6 disabled".
  if (!ec) co_return std::optional<IpAddr>{IpAddr(literal)};
  if (!ipv6()) co_return std::unexpected(dns_failure("ipv6 disabled"));
  if (enhanced) {
    if (auto entry = lookup_hosts(host); entry && entry->is_v6()) co_return std::optional<IpAddr>{*entry};
  }
  // There is no fake-IP step for this family; in fake-IP mode the AAAA question goes through the
  // cache and the servers as usual.
  auto op = lookup_ip(host, rtype::AAAA);
  auto found = co_await std::move(op);
  co_return pick_of_family(std::move(found), true);
}

namespace {

// The two lookups of one resolve, run beside the caller on its executor.
struct FamilyRace {
  // The timer serves as a wake-up call, not a deadline: at time_point::max() it does not fire by
  // itself.
  explicit FamilyRace(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  // 0: IPv6, 1: IPv4.
  std::array<std::optional<ResolveResult>, 2> results;
  // One signal per lookup, since a cancellation slot holds a single handler.
  std::array<asio::cancellation_signal, 2> signals;
  // Index of the lookup that ended most recently; -1 until one has.
  int last_done = -1;

  // Three layers have to hold: the lookup has ended, it did not fail, and it found an address.
  static bool has_address(const std::optional<ResolveResult>& r) { return r && *r && r->value(); }
  // Moving the expiry cancels a wait in progress and lets a later wait finish at once, so a result
  // that arrives before resolve waits is not missed.
  void wake() { timer.expires_at(asio::steady_timer::time_point::min()); }
};

// Stops the lookups still running when the caller is done with them (also
// when the caller itself is dropped).
struct StopRunning {
  std::shared_ptr<FamilyRace> race;
  ~StopRunning() {
    for (std::size_t i = 0; i < 2; ++i) {
      // A stored result means that lookup has ended; only one without a result is cancelled.
      if (!race->results[i]) race->signals[i].emit(asio::cancellation_type::terminal);
    }
  }
};

}  // namespace

asio::awaitable<ResolveResult> EnhancedResolver::resolve(std::string host, bool enhanced) {
  kLog.trace("resolve", {{"host", host}, {"enhanced", enhanced}});
  // Literals of either family return here, whatever the IPv6 switch says and without a look at the
  // hosts table.
  if (auto literal = parse_literal(host)) co_return std::optional<IpAddr>{*literal};
  if (!ipv6()) {
    auto op = resolve_v4(std::move(host), enhanced);
    co_return co_await std::move(op);
  }

  // The fields of the race have no lock. Both lookups run on the caller's executor, which
  // therefore has to run its handlers one at a time.
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<FamilyRace>(ex);
  StopRunning stop{race};
  // A detached lookup can outlast this coroutine, so it holds the resolver, the race and its own
  // copy of the host.
  auto self = shared_from_this();
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        ex,
        [self, race, i, host, enhanced]() -> asio::awaitable<void> {
          auto op = i == 0 ? self->resolve_v6(host, enhanced) : self->resolve_v4(host, enhanced);
          auto result = co_await std::move(op);
          // The result is stored before wake(), so the loop finds it when it resumes.
          race->results[static_cast<std::size_t>(i)] = std::move(result);
          race->last_done = i;
          race->wake();
        },
        asio::bind_cancellation_slot(race->signals[static_cast<std::size_t>(i)].slot(), asio::detached));
  }
  for (;;) {
    // An address wins at once (IPv6 first when both are there); otherwise
    // the lookup that ends last gives the outcome, whatever it is.
    if (FamilyRace::has_address(race->results[0])) co_return std::move(*race->results[0]);
    if (FamilyRace::has_address(race->results[1])) co_return std::move(*race->results[1]);
    if (race->results[0] && race->results[1]) {
      // Neither lookup has an address. If IPv6 fails first and IPv4 then fails too, the caller
      // sees the IPv4 error. last_done is 0 or 1 here, as both have ended.
      co_return std::move(*race->results[static_cast<std::size_t>(race->last_done)]);
    }
    // as_tuple returns the error as a value: a wait cut short by wake() ends with
    // operation_aborted, which would otherwise be thrown.
    co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Set back to max, or the next wait would return at once and the loop would spin until the
    // other lookup ends.
    race->timer.expires_at(asio::steady_timer::time_point::max());
  }
}

std::optional<IpAddr> EnhancedResolver::lookup_hosts(const std::string& host) const {
  if (!hosts_) return std::nullopt;
  auto found = hosts_->lookup(normalise_dns_name(host));
  if (!found) return std::nullopt;
  return *found;
}

// ---------------------------------------------------------------- fake IP

asio::awaitable<bool> EnhancedResolver::fake_ip_applies(std::string host) {
  // The same test as in resolve_v4, without its enhanced flag; hosts entries and literals are not
  // considered.
  co_return fake_ip_pool_ != nullptr && !contains_name(fake_ip_filter_, host);
}

asio::awaitable<std::optional<std::string>> EnhancedResolver::reverse_lookup_fake_ip(IpAddr address) {
  kLog.trace("reverse lookup: {}", address.to_string());
  // resolve_v4 alone hands out fake addresses, so an IPv6 address cannot be one.
  if (!fake_ip_pool_ || address.is_v6()) co_return std::nullopt;
  auto guard = co_await fake_ip_lock_.write();
  auto op = fake_ip_pool_->reverse_lookup(address);
  co_return co_await std::move(op);
}

asio::awaitable<bool> EnhancedResolver::fake_ip_exists(IpAddr address) {
  if (!fake_ip_pool_) co_return false;
  auto guard = co_await fake_ip_lock_.write();
  if (address.is_v6()) co_return false;
  const auto v4 = address.to_v4();
  if (v4 == asio::ip::address_v4::broadcast() || v4.is_multicast()) co_return false;
  if (!router::network_contains(fake_ip_pool_->range(), address)) co_return false;
  // Lying in the range is not enough; the pool itself has to know the address.
  auto op = fake_ip_pool_->contains(address);
  co_return co_await std::move(op);
}

}  // namespace vexo::engine::dns
