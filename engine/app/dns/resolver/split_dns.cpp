/*
 * Routes query names to client sets through a shared table, and provides the upstream client that
 * asks the company's servers. Matching is synchronous: it cleans the name, checks the exclusions,
 * then searches the two maps before using the default. The upstream client builds its set on
 * demand, with one lock serialising builds and a mutex guarding the results, and then sends the
 * query to the whole set.
 */
#include "engine/app/dns/resolver/split_dns.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/app/outbound/domain_name.hpp"
#include "engine/dns/system_resolver.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

// Tries the name, then each parent: "a.example.com", "example.com", "com". The nearest entry wins,
// and an entry with a null set is passed over in favour of a parent.
template <typename Map>
ClientSetPtr walk(const Map& map, std::string_view name) {
  for (;;) {
    if (auto it = map.find(name); it != map.end() && it->second) return it->second;
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return nullptr;
    name.remove_prefix(dot + 1);
  }
}

// None for an address the name-server entry cannot hold (a scoped IPv6 one).
std::optional<config::NameServer> corporate_server(const session::IpAddr& address, const std::string& outbound) {
  auto host = session::BindAddress::parse_ip(address.to_string());
  if (!host) return std::nullopt;
  config::NameServer server;
  server.net = config::DnsNetMode::Udp;
  server.host.value = *host;
  server.port = 53;
  server.proxy = outbound;
  return server;
}

}  // namespace

ClientSetPtr match_split_dns(const SplitDnsTable& table, std::string_view query_name) {
  // Held until return; the returned shared pointer keeps the set alive if a writer changes the
  // table afterwards.
  std::shared_lock lock(table.mutex);
  if (!table.enabled) return nullptr;
  auto cleaned = outbound::clean_domain_name(query_name);
  if (!cleaned) return nullptr;
  if (table.excluded.contains(*cleaned)) return nullptr;
  // Any hit in `primary`, even on a parent, beats a closer one in `secondary`.
  if (auto hit = walk(table.primary, *cleaned)) return hit;
  if (auto hit = walk(table.secondary, *cleaned)) return hit;
  return table.default_clients;
}

std::optional<std::string> query_name_text(const DnsMessage& message) {
  if (message.questions.empty()) return std::nullopt;
  // The root name "." ends up as an empty string, which still counts as a name.
  std::string name = message.questions.front().name.to_string();
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

ClientSetPtr match_split_dns(const SplitDnsTable& table, const DnsMessage& message) {
  const auto name = query_name_text(message);
  return name ? match_split_dns(table, *name) : nullptr;
}

CorpDnsServers::CorpDnsServers(std::string outbound, std::vector<session::IpAddr> servers,
                               stream::HandlerMapPtr registry, ClientBuilder build_clients,
                               std::chrono::milliseconds batch_limit)
    : outbound_(std::move(outbound)),
      servers_(std::move(servers)),
      registry_(std::move(registry)),
      build_clients_(std::move(build_clients)),
      batch_limit_(batch_limit) {}

std::string CorpDnsServers::debug_text() const {
  std::string list;
  for (const auto& s : servers_) {
    if (!list.empty()) list += ", ";
    list += s.to_string();
  }
  return fmt::format("CorpDnsServers {{ outbound: {:?}, servers: [{}] }}", outbound_, list);
}

std::string CorpDnsServers::id() const { return "corporate#" + outbound_; }

asio::awaitable<ClientSetPtr> CorpDnsServers::client_set() {
  std::uint64_t seen = 0;
  ClientSetPtr kept;
  {
    std::lock_guard lock(mutex_);
    kept = clients_;
    // Read together with `clients_`, before waiting for the build lock, to notice builds that
    // finish meanwhile.
    seen = builds_;
  }
  if (kept) co_return kept;
  auto guard = co_await build_lock_.write();
  ClientSetPtr ready;
  {
    std::lock_guard lock(mutex_);
    if (clients_) {
      ready = clients_;
    } else if (builds_ != seen) {
      // Two first queries both see 0; one builds and raises the count to 1, and the other then
      // takes that result, even an empty one.
      ready = last_;
    }
  }
  if (ready) co_return ready;

  std::vector<config::NameServer> servers;
  servers.reserve(servers_.size());
  for (const auto& address : servers_) {
    if (auto server = corporate_server(address, outbound_)) servers.push_back(std::move(*server));
  }
  auto build = build_clients_(servers, shared_system_resolver(), registry_, ClientBuildSettings{});
  auto made = co_await std::move(build);
  auto built = std::make_shared<const ClientSet>(std::move(made));
  if (built->empty())
    kLog.warn("no corporate DNS clients could be built for {}; the next query tries again", outbound_);
  {
    std::lock_guard lock(mutex_);
    ++builds_;
    last_ = built;
    // An empty set is not kept, so a later query builds again.
    if (!built->empty()) clients_ = built;
  }
  co_return built;
}

asio::awaitable<MessageResult> CorpDnsServers::exchange(DnsMessage message) {
  auto clients = co_await client_set();
  // The local `clients` keeps the set alive until the batch ends.
  auto batch = batch_exchange(*clients, message, batch_limit_);
  co_return co_await std::move(batch);
}

}  // namespace vexo::engine::dns
