#include "engine/app/corporate/layer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/app/corporate/held.hpp"
#include "engine/app/outbound/domain_name.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::corporate {

namespace asio = boost::asio;

namespace layer_detail {

constexpr log::Logger kLayerLog("vexo_wg_core::engine::corporate");

constexpr auto kVerdictWithAddress = std::chrono::seconds(30);
constexpr auto kVerdictWithoutAddress = std::chrono::seconds(3);
constexpr std::size_t kVerdictCacheLimit = 1024;

LayerRefusal refusal(LayerRefusal::Kind kind, std::string text) { return LayerRefusal{kind, std::move(text)}; }

LayerRefusal closed_refusal() { return refusal(LayerRefusal::Kind::LayerClosed, "the corporate layer is closed"); }

}  // namespace layer_detail

using layer_detail::kLayerLog;

struct CorporateLayer::Connection {
  std::string name;
  std::optional<std::string> gateway_host;
  std::optional<CorpRouteSet> route_set;
  // The name-server client and the servers it was built from.
  dns::ClientSetPtr name_servers;
  std::vector<session::IpAddr> name_servers_from;
  stream::OutboundHandlerPtr outbound;
  bool held = false;
  std::optional<CorporateTask> task;
  // Cancelled once the task's run has ended.
  stream::StopSignal task_done;
};

CorporateLayer::CorporateLayer(asio::any_io_executor executor, dns::SplitDnsTablePtr split_dns,
                               stream::HandlerMapPtr configured_outbounds, dns::DnsResolverPtr resolver,
                               CorporateLayerOptions options)
    : executor_(std::move(executor)),
      split_dns_(std::move(split_dns)),
      configured_(std::move(configured_outbounds)),
      resolver_(std::move(resolver)),
      options_(std::move(options)),
      corporate_outbounds_(std::make_shared<stream::HandlerMap>()),
      tables_(std::make_shared<const CorporateTables>()) {}

CorporateLayer::~CorporateLayer() = default;

std::shared_ptr<const CorporateTables> CorporateLayer::tables() const {
  std::shared_lock lock(tables_mutex_);
  return tables_;
}

bool CorporateLayer::routes_anything() const { return tables()->active; }

stream::OutboundHandlerPtr CorporateLayer::corporate_outbound(std::string_view name) const {
  auto t = tables();
  auto it = t->outbounds.find(name);
  return it == t->outbounds.end() ? nullptr : it->second;
}

std::vector<std::string> CorporateLayer::corporate_layer_names() const {
  std::lock_guard lock(list_mutex_);
  std::vector<std::string> out;
  for (const auto& c : connections_) out.push_back(c->name);
  return out;
}

LayerResult CorporateLayer::check_new_name_locked(std::string_view name) const {
  if (configured_ && configured_->get(name)) {
    return std::unexpected(layer_detail::refusal(LayerRefusal::Kind::NameTaken,
                                                 fmt::format("the engine already has an outbound named {}", name)));
  }
  return {};
}

void CorporateLayer::rebuild_locked() {
  std::vector<TableInput> inputs;
  inputs.reserve(connections_.size());
  std::map<std::string, stream::OutboundHandlerPtr, std::less<>> registry;
  for (auto& c : connections_) {
    inputs.push_back(TableInput{c->name, c->gateway_host, c->route_set, c->outbound});
    if (c->outbound) registry.emplace(c->name, c->outbound);
    // An unchanged server list keeps its client (and the tunnel sockets it
    // has built).
    const auto servers = c->route_set ? c->route_set->name_servers : std::vector<session::IpAddr>{};
    if (servers.empty()) {
      c->name_servers = nullptr;
      c->name_servers_from.clear();
    } else if (!c->name_servers || servers != c->name_servers_from) {
      auto client = std::make_shared<dns::CorpDnsServers>(c->name, servers, corporate_outbounds_);
      c->name_servers = std::make_shared<const dns::ClientSet>(dns::ClientSet{client});
      c->name_servers_from = servers;
    }
  }
  corporate_outbounds_->replace(std::move(registry));
  auto tables = std::make_shared<const CorporateTables>(build_corporate_tables(inputs));

  if (split_dns_) {
    std::unique_lock lock(split_dns_->mutex);
    split_dns_->primary.clear();
    split_dns_->secondary.clear();
    split_dns_->excluded.clear();
    split_dns_->default_clients = nullptr;
    for (const auto& c : connections_) {
      if (!c->name_servers || !c->route_set) continue;
      for (const auto& d : c->route_set->domains) {
        if (auto name = outbound::clean_domain_name(d); name && !name->empty()) {
          split_dns_->primary.try_emplace(*name, c->name_servers);
        }
      }
      if (c->route_set->extra_domain) {
        if (auto name = outbound::clean_domain_name(*c->route_set->extra_domain); name && !name->empty()) {
          split_dns_->secondary.try_emplace(*name, c->name_servers);
        }
      }
      if (tables->default_connection == c->name && !split_dns_->default_clients) {
        split_dns_->default_clients = c->name_servers;
      }
    }
    // A gateway's own name is always asked outside its tunnel.
    split_dns_->excluded.insert(tables->gateway_hosts.begin(), tables->gateway_hosts.end());
    split_dns_->enabled = !split_dns_->primary.empty() || !split_dns_->secondary.empty() ||
                          split_dns_->default_clients != nullptr;
  }

  std::unique_lock lock(tables_mutex_);
  tables_ = std::move(tables);
}

void CorporateLayer::start_task(const std::string& name, CorporateTask task) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(list_mutex_);
    for (auto& c : connections_) {
      if (c->name == name) connection = c;
    }
  }
  if (!connection || !task.run) return;
  auto done = connection->task_done;
  asio::co_spawn(
      executor_,
      [run = std::move(task.run), done]() -> asio::awaitable<void> {
        co_await run();
        done.cancel();
      },
      [done](std::exception_ptr) { done.cancel(); });
}

void CorporateLayer::close_in_background(const std::shared_ptr<Connection>& connection) const {
  if (!connection->task) return;
  connection->task->stop.cancel();
  auto done = connection->task_done;
  asio::co_spawn(
      executor_,
      [done, wait = options_.close_wait, name = connection->name]() -> asio::awaitable<void> {
        std::function<asio::awaitable<bool>()> wait_done = [done]() -> asio::awaitable<bool> {
          co_await done.wait();
          co_return true;
        };
        auto ended = co_await stream::with_timeout<bool>(std::move(wait_done), wait);
        if (!ended) kLayerLog.debug(fmt::format("corporate connection {}: still closing, no longer waited for", name));
      },
      asio::detached);
}

LayerResult CorporateLayer::add_corporate_connection(std::string name, stream::OutboundHandlerPtr outbound,
                                                     std::optional<CorpRouteSet> route_set,
                                                     std::optional<std::string> gateway_host, CorporateTask task) {
  {
    std::lock_guard lock(list_mutex_);
    if (closed_.load()) return std::unexpected(layer_detail::closed_refusal());
    auto it = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) { return c->name == name; });
    if (it == connections_.end()) {
      if (auto checked = check_new_name_locked(name); !checked) return checked;
    } else if (!(*it)->held) {
      return std::unexpected(layer_detail::refusal(LayerRefusal::Kind::AlreadyPresent,
                                                   fmt::format("the corporate connection {} is already added", name)));
    }
    auto connection = std::make_shared<Connection>();
    connection->name = name;
    connection->gateway_host = std::move(gateway_host);
    connection->route_set = std::move(route_set);
    connection->outbound = std::move(outbound);
    connection->task = task;
    if (it != connections_.end()) {
      // The hold's name-server client serves the tunnel as well.
      connection->name_servers = (*it)->name_servers;
      connection->name_servers_from = (*it)->name_servers_from;
      *it = std::move(connection);
      kLayerLog.debug(fmt::format("corporate connection {}: added in place of its hold", name));
    } else {
      connections_.push_back(std::move(connection));
      kLayerLog.debug(fmt::format("corporate connection {}: added", name));
    }
    rebuild_locked();
  }
  start_task(name, std::move(task));
  return {};
}

LayerResult CorporateLayer::hold_without_session(std::string name, std::optional<CorpRouteSet> route_set,
                                                 std::optional<std::string> gateway_host) {
  std::shared_ptr<Connection> replaced;
  {
    std::lock_guard lock(list_mutex_);
    if (closed_.load()) return std::unexpected(layer_detail::closed_refusal());
    auto it = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) { return c->name == name; });
    if (it == connections_.end()) {
      if (auto checked = check_new_name_locked(name); !checked) return checked;
    }
    auto connection = std::make_shared<Connection>();
    connection->name = name;
    connection->gateway_host = std::move(gateway_host);
    connection->route_set = std::move(route_set);
    connection->outbound = std::make_shared<HeldOutbound>(name);
    connection->held = true;
    if (it != connections_.end()) {
      replaced = std::exchange(*it, std::move(connection));
    } else {
      connections_.push_back(std::move(connection));
    }
    rebuild_locked();
  }
  kLayerLog.debug(fmt::format("corporate connection {}: held without a tunnel", name));
  if (replaced) close_in_background(replaced);
  return {};
}

void CorporateLayer::remove_corporate_connection(std::string_view name) {
  std::shared_ptr<Connection> removed;
  {
    std::lock_guard lock(list_mutex_);
    auto it = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) { return c->name == name; });
    if (it == connections_.end()) return;
    removed = std::move(*it);
    connections_.erase(it);
    rebuild_locked();
  }
  kLayerLog.debug(fmt::format("corporate connection {}: removed", name));
  close_in_background(removed);
}

LayerResult CorporateLayer::set_corporate_routes(std::string_view name, CorpRouteSet route_set) {
  std::lock_guard lock(list_mutex_);
  if (closed_.load()) return std::unexpected(layer_detail::closed_refusal());
  auto it = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) { return c->name == name; });
  if (it == connections_.end()) {
    return std::unexpected(layer_detail::refusal(LayerRefusal::Kind::NoSuchConnection,
                                                 fmt::format("no corporate connection named {}", name)));
  }
  (*it)->route_set = std::move(route_set);
  rebuild_locked();
  return {};
}

void CorporateLayer::close() {
  std::vector<std::shared_ptr<Connection>> taken;
  {
    std::lock_guard lock(list_mutex_);
    if (closed_.exchange(true) && connections_.empty()) return;
    taken.swap(connections_);
    rebuild_locked();
  }
  for (auto& c : taken) {
    if (!c->task) continue;
    if (c->task->keep_session) c->task->keep_session();
    c->task->stop.cancel();
  }
}

std::optional<std::string> CorporateLayer::pick_corporate_dialer(bool via_main_vpn) const {
  if (via_main_vpn && configured_ && configured_->get("PROXY")) return std::string("PROXY");
  return std::nullopt;
}

asio::awaitable<std::expected<std::vector<session::IpAddr>, std::string>> CorporateLayer::resolve_gateway_name(
    std::string host) const {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    std::vector<session::IpAddr> own{literal};
    co_return own;
  }
  if (!resolver_) co_return std::unexpected(fmt::format("cannot resolve {}", host));
  std::vector<session::IpAddr> out;
  std::string error;
  auto v4 = co_await resolver_->resolve_v4(host, false);
  if (v4 && *v4) out.push_back(**v4);
  if (!v4) error = v4.error();
  auto v6 = co_await resolver_->resolve_v6(host, false);
  if (v6 && *v6) out.push_back(**v6);
  if (!v6 && error.empty()) error = v6.error();
  if (out.empty() && resolver_->resolver_kind() != dns::ResolverKind::System) {
    // A name only this machine knows: asked last, the engine's own fake
    // addresses left out.
    auto system = co_await dns::system_addresses(host);
    if (system) {
      for (const auto& ip : *system) {
        const bool fake = co_await resolver_->fake_ip_exists(ip);
        if (!fake) out.push_back(ip);
      }
    }
  }
  if (out.empty()) {
    co_return std::unexpected(error.empty() ? fmt::format("{} has no address", host)
                                            : fmt::format("cannot resolve {}: {}", host, error));
  }
  co_return out;
}

asio::awaitable<std::optional<session::IpAddr>> CorporateLayer::lookup_name(const std::string& name) const {
  const auto now = options_.now();
  {
    std::shared_lock lock(cache_mutex_);
    if (auto it = verdicts_.find(name); it != verdicts_.end()) {
      const auto age = now - it->second.stored;
      const auto fresh = it->second.address ? layer_detail::kVerdictWithAddress : layer_detail::kVerdictWithoutAddress;
      if (age < fresh) co_return it->second.address;
    }
  }
  std::optional<session::IpAddr> address;
  if (resolver_) {
    std::function<asio::awaitable<dns::ResolveResult>()> ask = [resolver = resolver_, name]() {
      return resolver->resolve(name, false);
    };
    auto answer = co_await stream::with_timeout<dns::ResolveResult>(std::move(ask), options_.lookup_timeout);
    if (!answer) {
      kLayerLog.debug(fmt::format("corporate routing: looking up {} took over {} s; not corporate for {} s", name,
                                  std::chrono::duration_cast<std::chrono::seconds>(options_.lookup_timeout).count(),
                                  layer_detail::kVerdictWithoutAddress.count()));
    } else if (!*answer) {
      kLayerLog.trace(fmt::format("corporate routing: cannot resolve {}: {}", name, answer->error()));
    } else if (!**answer) {
      kLayerLog.trace(fmt::format("corporate routing: {} has no address", name));
    } else {
      address = ***answer;
    }
  }
  {
    std::unique_lock lock(cache_mutex_);
    if (verdicts_.size() >= layer_detail::kVerdictCacheLimit && !verdicts_.contains(name)) {
      verdicts_.erase(verdicts_.begin());
    }
    verdicts_.insert_or_assign(name, NameVerdict{address, options_.now()});
  }
  co_return address;
}

asio::awaitable<CorporateRoute> CorporateLayer::route_corporate_session(const session::Session& session) const {
  if (!session_may_be_corporate(session)) co_return CorporateRoute{};
  auto t = tables();
  if (!t->active || t->outbounds.empty()) co_return CorporateRoute{};
  std::optional<std::string> connection;
  std::optional<session::IpAddr> resolved;
  if (const auto* host = session.destination.domain_name()) {
    auto cleaned = outbound::clean_domain_name(*host);
    if (!cleaned || cleaned->empty()) co_return CorporateRoute{};
    auto by_name = match_corporate_name(*t, *cleaned);
    switch (by_name.kind) {
      case NameMatch::Kind::Connection:
        connection = std::move(by_name.connection);
        break;
      case NameMatch::Kind::NotCorporate:
        co_return CorporateRoute{};
      case NameMatch::Kind::Resolve: {
        auto address = co_await lookup_name(*cleaned);
        if (!address) co_return CorporateRoute{};
        connection = match_corporate_address(*t, *address);
        if (connection) resolved = address;
        break;
      }
    }
  } else if (const auto* addr = session.destination.socket_addr()) {
    connection = match_corporate_address(*t, addr->ip);
  }
  if (!connection) co_return CorporateRoute{};
  auto it = t->outbounds.find(*connection);
  if (it == t->outbounds.end()) co_return CorporateRoute{};
  CorporateRoute found;
  found.connection = std::move(*connection);
  found.outbound = it->second;
  found.resolved = resolved;
  co_return found;
}

asio::awaitable<dispatcher::CorporateDecision> CorporateLayer::route_decision(const session::Session& session) const {
  auto route = co_await route_corporate_session(session);
  dispatcher::CorporateDecision decision;
  if (!route.corporate()) co_return decision;
  decision.connection_name = route.connection;
  decision.kind = dispatcher::CorporateDecision::Kind::Outbound;
  decision.handler = std::move(route.outbound);
  if (route.resolved) decision.destination = session::SocksAddr(*route.resolved, session.destination.port());
  co_return decision;
}

}  // namespace vexo::engine::corporate
