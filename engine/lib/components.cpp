#include "engine/lib/components.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>
#include <variant>

#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "engine/app/dispatcher/rate_ticker.hpp"
#include "engine/services/provider/rule_provider.hpp"
#include "engine/app/dns/resolver/enhanced_resolver.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/app/net/outbound_interface.hpp"
#include "engine/app/outbound/outbound_loader.hpp"
#include "engine/app/router/process_lookup.hpp"
#include "engine/lib/group_factory.hpp"
#include "engine/lib/smart_stats_store.hpp"
#include "engine/lib/http_inbound_provider.hpp"
#include "engine/lib/optional_steps.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/lib/proxy_seams.hpp"
#include "engine/lib/runners.hpp"
#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/tuic/tuic_outbound.hpp"
#include "engine/proxy/tun/device_id.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"
#include "engine/stream/network_change.hpp"
#include "platform/files.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;
constexpr log::Logger kLog("vexo_wg_core::engine");


// What routing asks of the engine's resolver.
class RouterResolver final : public router::NameResolver {
 public:
  explicit RouterResolver(dns::DnsResolverPtr resolver) : resolver_(std::move(resolver)) {}
  asio::awaitable<std::expected<std::optional<session::IpAddr>, EngineError>> resolve(std::string host,
                                                                                      bool enhanced) override {
    auto op = resolver_->resolve(std::move(host), enhanced);
    auto answer = co_await std::move(op);
    if (!answer) co_return std::unexpected(EngineError::DNSError(answer.error()));
    co_return *answer;
  }
  std::optional<session::IpAddr> lookup_hosts(std::string_view host) const override {
    return resolver_->lookup_hosts(std::string(host));
  }

 private:
  dns::DnsResolverPtr resolver_;
};

// The dispatcher's outbound lookup, holding the run's handler table full
// for as long as the dispatcher lives. A reload replaces the component set
// while connections that a kept listener accepted before it are still
// inside the old dispatcher, some not yet routed: they must find the
// outbounds of the set they started on, not an emptied table.
class HeldHandlerLookup final : public dispatcher::OutboundLookup {
 public:
  HeldHandlerLookup(dispatcher::OutboundLookupPtr inner, HandlerTableRelease release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  stream::OutboundHandlerPtr get_outbound(std::string_view name) const override { return inner_->get_outbound(name); }

 private:
  dispatcher::OutboundLookupPtr inner_;
  HandlerTableRelease release_;
};

// What the dispatcher's restore step asks of the engine's resolver.
class DispatchReverseResolver final : public dispatcher::ReverseResolver {
 public:
  explicit DispatchReverseResolver(dns::DnsResolverPtr resolver) : resolver_(std::move(resolver)) {}
  bool fake_ip_enabled() const override { return resolver_->fake_ip_enabled(); }
  asio::awaitable<bool> fake_ip_exists(session::IpAddr address) override {
    auto op = resolver_->fake_ip_exists(address);
    co_return co_await std::move(op);
  }
  asio::awaitable<std::optional<std::string>> reverse_lookup_fake_ip(session::IpAddr address) override {
    auto op = resolver_->reverse_lookup_fake_ip(address);
    co_return co_await std::move(op);
  }
  asio::awaitable<std::optional<std::string>> cached_for(session::IpAddr address) override {
    auto op = resolver_->cached_for(address);
    co_return co_await std::move(op);
  }

 private:
  dns::DnsResolverPtr resolver_;
};

// What the TUN runner takes of the converted "tun" section.
proxy::tun::TunRunnerSettings tun_runner_settings(const config::TunSettings& tun) {
  proxy::tun::TunRunnerSettings out;
  out.enable = tun.enable;
  out.device_id = tun.device_id;
  out.gateway = tun.gateway;
  out.gateway_v6 = tun.gateway_v6;
  out.routes = tun.routes;
  out.route_all = tun.route_all;
  out.mtu = tun.mtu;
  out.so_mark = tun.so_mark;
  out.dns_hijack = tun.dns_hijack;
  return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

dns::DnsResolverPtr make_system_resolver(bool ipv6) { return std::make_shared<dns::SystemResolver>(ipv6); }

// Everything after the cache store; the caller closes the store when this
// fails.
asio::awaitable<std::expected<ComponentSet, EngineError>> assemble(config::InternalConfig config,
                                                                   std::filesystem::path working_dir,
                                                                   ComponentSet set) {
  auto executor = co_await asio::this_coro::executor;
  const std::string wd_text = lossy_path_text(working_dir);

  // Bootstrap system resolver.
  dns::DnsResolverPtr bootstrap_resolver = make_system_resolver(config.dns.ipv6);

  // Bootstrap outbounds and the download client.
  kLog.debug("initializing bootstrap outbounds");
  register_protocols();
  std::vector<stream::OutboundHandlerPtr> plain = outbound::load_outbound_proxies(config.proxies);
  auto handler_table = std::make_shared<stream::HandlerMap>();
  for (const auto& handler : plain) handler_table->insert(handler);
  set.handler_table_release = HandlerTableRelease(handler_table);
  auto client = make_download_client(bootstrap_resolver, handler_table);
  if (!client) co_return std::unexpected(EngineError::DNSError(client.error()));

  // Dashboard.
  if (config.general.external_ui && config.general.external_ui_url) {
    co_await dashboard_step(working_dir, *config.general.external_ui, *config.general.external_ui_url, *client);
  }

  // Resolver: the engine's own DNS when the section enables it, else the
  // operating system's. The split-DNS table is the run's one, shared with
  // the corporate layer; the country cell is filled after the database
  // has loaded.
  kLog.debug("initializing dns resolver");
  set.dns_listen = config.dns.listen;
  set.dns_enabled = config.dns.enable;
  auto split_dns = std::make_shared<dns::SplitDnsTable>();
  auto country_cell = std::make_shared<dns::CountryDatabaseCell>();
  if (config.dns.enable) {
    if (!set.cache_store) co_return std::unexpected(EngineError::DNSError("enhanced resolver requires cache store"));
    auto creating = dns::EnhancedResolver::create(config.dns, set.cache_store, handler_table, country_cell);
    auto built = co_await std::move(creating);
    if (!built) co_return std::unexpected(EngineError::DNSError(built.error()));
    set.resolver = dns::EnhancedResolver::replace_split_dns(std::move(*built), split_dns);
  } else {
    set.resolver = make_system_resolver(config.dns.ipv6);
  }
  // The rule name servers' own resolver keeps its own, disabled split-DNS
  // table: corporate names never route its queries.
  dns::DnsResolverPtr rule_resolver;
  if (auto rule_config = config::rule_dns_config(config.dns)) {
    auto creating = dns::EnhancedResolver::create(std::move(*rule_config), set.cache_store, handler_table,
                                                  country_cell);
    auto built = co_await std::move(creating);
    if (!built) co_return std::unexpected(EngineError::DNSError(built.error()));
    rule_resolver = std::move(*built);
  }

  // Outbound manager.
  kLog.debug("initializing outbound manager");
  outbound::OutboundManagerInputs inputs;
  inputs.plain_handlers = std::move(plain);
  for (auto& [name, group] : config.proxy_groups) inputs.groups.push_back(std::move(group));
  inputs.proxy_names = config.proxy_names;
  inputs.working_dir = wd_text;
  inputs.provider_defs = std::move(config.proxy_providers);
  inputs.handlers = handler_table;
  inputs.make_connector = [](stream::OutboundHandlerPtr proxy) -> stream::ConnectorPtr {
    return std::make_shared<proxy::utils::ProxyConnector>(std::move(proxy));
  };
  inputs.selections = std::make_shared<CacheSelectionMemory>(*set.cache_store);
  // One record of URL tests for the run, shared by checks, groups and the API;
  // its results carry the network epoch the automatic group compares with.
  auto proxy_manager = proxy_manager::ProxyManager::create(config.general.routing_mark, set.resolver,
                                                           stream::network_epoch,
                                                           [] { return net::DEFAULT_OUTBOUND_INTERFACE.load(); });
  if (!proxy_manager) co_return std::unexpected(EngineError::Io(proxy_manager.error()));
  inputs.group_factory = std::make_shared<BuiltinGroupFactory>(
      *proxy_manager, std::make_shared<CacheSmartStatsStore>(*set.cache_store));
  inputs.make_health_check = make_health_check_factory(executor, *proxy_manager);
  inputs.make_provider = make_provider_factory(*proxy_manager, set.resolver);
  inputs.proxy_status = make_proxy_status(*proxy_manager);
  set.proxy_manager = *proxy_manager;
  set.general = std::make_shared<inbound::GeneralSettings>(config.general.log_level);
  auto manager = co_await outbound::new_outbound_manager(std::move(inputs));
  if (!manager) co_return std::unexpected(manager.error());
  set.outbound_manager = std::move(*manager);

  // Country database.
  kLog.debug("initializing mmdb");
  std::shared_ptr<const router::MmdbLookup> country;
  if (!config.general.mmdb) {
    kLog.debug("country mmdb not set, skipping");
  } else {
    auto file = config_path_in(working_dir, "mmdb", *config.general.mmdb, config.data_folders);
    if (!file) co_return std::unexpected(file.error());
    std::string url = config.general.mmdb_download_url.value_or(std::string(kDefaultCountryMmdbUrl));
    auto loaded = co_await load_database(*file, url, *client);
    if (!loaded) co_return std::unexpected(loaded.error());
    country = std::move(*loaded);
  }
  country_cell->set(country);

  // Geosite.
  kLog.debug("initializing geosite");
  std::shared_ptr<const router::GeoDataLookup> geosite;
  if (!config.general.geosite) {
    kLog.debug("geosite not set, skipping");
  } else {
    auto file = config_path_in(working_dir, "geosite", *config.general.geosite, config.data_folders);
    if (!file) co_return std::unexpected(file.error());
    kLog.debug("geosite path: {}", lossy_path_text(*file));
    std::string url = config.general.geosite_download_url.value_or(std::string(kDefaultGeositeUrl));
    auto loaded = co_await load_geosite(*file, url, *client);
    if (!loaded) co_return std::unexpected(loaded.error());
    geosite = std::move(*loaded);
  }

  // ASN database.
  kLog.debug("initializing country asn mmdb");
  std::shared_ptr<const router::MmdbLookup> asn;
  if (!config.general.asn_mmdb) {
    kLog.debug("ASN mmdb not found and not configured for download, skipping");
  } else {
    auto file = config_path_in(working_dir, "asn-mmdb", *config.general.asn_mmdb, config.data_folders);
    if (!file) co_return std::unexpected(file.error());
    std::string url = config.general.asn_mmdb_download_url.value_or(std::string(kDefaultAsnMmdbUrl));
    auto loaded = co_await load_database(*file, url, *client);
    if (!loaded) co_return std::unexpected(loaded.error());
    asn = std::move(*loaded);
  }

  // Router.
  kLog.debug("initializing router");
  router::RouterParams params;
  for (const auto& [name, def] : config.rule_providers) {
    auto made = provider::rule_provider_from_def(name, def, working_dir, set.resolver, {country, geosite});
    if (!made) {
      co_return std::unexpected(EngineError::Io(fmt::format("rule provider {}: {}", name, made.error().message())));
    }
    params.providers.emplace(name, std::move(*made));
  }
  params.rules = std::move(config.rules);
  params.resolver = std::make_shared<RouterResolver>(set.resolver);
  if (rule_resolver) params.rule_resolver = std::make_shared<RouterResolver>(rule_resolver);
  params.country_db = country;
  params.geosite = geosite;
  params.asn_database = asn;
  // Runs only when a process rule is reached, on its own pool.
  params.process_lookup = router::make_process_lookup();
  auto built_router = co_await router::build_router(std::move(params));
  if (!built_router) co_return std::unexpected(built_router.error());
  set.router = std::move(*built_router);

  set.statistics = dispatcher::new_statistics_manager(executor);

  set.corporate_layer = std::make_shared<corporate::CorporateLayer>(executor, split_dns, handler_table, set.resolver);

  // Dispatcher.
  kLog.debug("initializing dispatcher");
  dispatcher::TcpDispatcherParams tcp;
  tcp.outbounds = std::make_shared<HeldHandlerLookup>(dispatcher::handler_map_lookup(set.outbound_manager->handlers()),
                                                      set.handler_table_release);
  tcp.router = set.router;
  tcp.resolver = set.resolver;
  tcp.reverse_resolver = std::make_shared<DispatchReverseResolver>(set.resolver);
  tcp.statistics = set.statistics;
  tcp.mode = config.general.mode;
  if (config.experimental && config.experimental->tcp_buffer_size) {
    tcp.tcp_buffer_size = static_cast<std::size_t>(*config.experimental->tcp_buffer_size);
  }
  tcp.sniff_enabled = config.sniffing;
  auto tcp_dispatcher = std::make_shared<dispatcher::TcpDispatcher>(std::move(tcp));
  tcp_dispatcher->set_corporate_layer(set.corporate_layer);
  auto udp = dispatcher::udp_context_for(tcp_dispatcher);
  udp.sniff_enabled = config.sniffing;
  udp.default_outbound_interface = [] { return net::DEFAULT_OUTBOUND_INTERFACE.load(); };
  // TUIC re-binds its endpoint onto the interface the engine names at the time.
  proxy::tuic::set_default_interface_source([] { return net::DEFAULT_OUTBOUND_INTERFACE.load(); });
  set.dispatcher = std::make_shared<dispatcher::Dispatcher>(tcp_dispatcher, std::move(udp));

  kLog.debug("initializing authenticator");
  auto authenticator = std::make_shared<proxy::inbound::PlainAuthenticator>(config.users, config.skip_auth_prefixes);

  // The root of the three stop signals; only their holders trigger them.
  inbound::StopSignal root;
  kLog.debug("initializing inbound manager");
  set.inbound_manager = inbound::InboundManager::create(executor, config.listeners, set.dispatcher, authenticator,
                                                        root);
  // The providers' listeners start with the configured ones, once the set
  // is put into service: a reload takes over the running set's equal ones
  // first, whose ports would refuse a second socket.
  set.inbound_manager->defer_provider_starts();

  if (!config.inbound_providers.empty()) {
    kLog.debug("loading inbound providers");
    inbound::set_http_inbound_provider_factory(http_inbound_provider_factory(set.resolver));
    co_await set.inbound_manager->load_inbound_providers(config.inbound_providers);
  }

  kLog.debug("initializing tun runner");
  {
    // The child is made before the handle, so an engine already stopping
    // gives a runner that is stopped too.
    auto tun_stop = root.child();
    set.tun_runner = std::make_shared<TunRunner>(std::make_unique<proxy::tun::TunRunnerHandle>(
        executor, tun_runner_settings(config.tun), proxy::inbound::InboundDispatcherPtr(set.dispatcher), set.resolver,
        [] { return net::DEFAULT_OUTBOUND_INTERFACE.load(); }, std::move(tun_stop)));
  }

  kLog.debug("initializing dns listener");
  set.dns_listener = std::make_shared<DnsListener>(
      executor, dns::DnsListenerSetup{config.dns.listen, config.dns.enable, set.resolver, working_dir});

  kLog.info("all components initialized");
  co_return set;
}

}  // namespace

std::string lossy_path_text(const std::filesystem::path& path) { return encoding::utf8_lossy(path.native()); }

namespace {

bool has_parent_part(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Whether `path` (absolute, without "..") lies below one of `folders`,
// compared part by part.
bool inside_data_folder(const std::filesystem::path& path, std::span<const std::filesystem::path> folders) {
  const std::filesystem::path normal = path.lexically_normal();
  for (const auto& folder : folders) {
    if (!folder.is_absolute()) continue;
    const std::filesystem::path base = folder.lexically_normal();
    auto it = normal.begin();
    bool below = true;
    for (const auto& part : base) {
      if (part.empty()) continue;  // the trailing separator's empty part
      if (it == normal.end() || *it != part) {
        below = false;
        break;
      }
      ++it;
    }
    if (below && it != normal.end()) return true;
  }
  return false;
}

}  // namespace

std::expected<std::filesystem::path, EngineError> config_path_in(const std::filesystem::path& working_dir,
                                                                 std::string_view key, std::string_view name,
                                                                 std::span<const std::filesystem::path> data_folders) {
  // The product also runs on Windows: both separators count, and a drive
  // letter ("C:") makes a name absolute even without a root.
  bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
  if (name.empty()) return std::unexpected(EngineError::InvalidConfig(fmt::format("{} must not be empty", key)));
  if (drive || is_separator(name.front())) {
    const std::filesystem::path given{std::string(name)};
    if (!drive && given.is_absolute() && !has_parent_part(name) && inside_data_folder(given, data_folders)) {
      return given;
    }
    return std::unexpected(EngineError::InvalidConfig(
        fmt::format("{} must be relative to the working directory, got the absolute path {}", key, name)));
  }
  if (has_parent_part(name)) {
    return std::unexpected(EngineError::InvalidConfig(
        fmt::format("{} must stay inside the working directory, but {} escapes it with `..`.", key, name)));
  }
  return working_dir / std::filesystem::path(std::string(name));
}

std::expected<void, EngineError> contain_config_paths(config::InternalConfig& config,
                                                      const std::filesystem::path& working_dir) {
  const auto& g = config.general;
  for (const auto& [key, value] :
       {std::pair{"mmdb", &g.mmdb}, std::pair{"geosite", &g.geosite}, std::pair{"asn-mmdb", &g.asn_mmdb}}) {
    if (*value) {
      if (auto checked = config_path_in(working_dir, key, **value, config.data_folders); !checked) {
        return std::unexpected(checked.error());
      }
    }
  }
  for (const auto& [name, def] : config.proxy_providers) {
    const std::string& path = std::visit([](const auto& d) -> const std::string& { return d.path; }, def);
    auto checked = config_path_in(working_dir, fmt::format("the path of proxy provider {}", name), path,
                                  config.data_folders);
    if (!checked) return std::unexpected(checked.error());
  }
  for (const auto& [name, def] : config.rule_providers) {
    const std::string& path = std::visit([](const auto& d) -> const std::string& { return d.path; }, def);
    auto checked = config_path_in(working_dir, fmt::format("the path of rule provider {}", name), path,
                                  config.data_folders);
    if (!checked) return std::unexpected(checked.error());
  }
  for (auto& [name, def] : config.inbound_providers) {
    std::string& path = std::visit([](auto& d) -> std::string& { return d.path; }, def);
    auto checked = config_path_in(working_dir, fmt::format("the path of inbound provider {}", name), path,
                                  config.data_folders);
    if (!checked) return std::unexpected(checked.error());
    path = checked->string();
  }
  return {};
}

namespace {

// A write of the cache file or of a provider file cut short by a kill
// leaves its temporary beside the file: gone at the next start once its
// process is.
void remove_stale_temporaries(const config::InternalConfig& config, const std::filesystem::path& working_dir) {
  std::size_t removed = platform::remove_stale_temp_siblings(working_dir / profile::kCacheFileName);
  const auto sweep = [&](const auto& providers) {
    for (const auto& [name, def] : providers) {
      const std::string& path = std::visit([](const auto& d) -> const std::string& { return d.path; }, def);
      if (!path.empty()) removed += platform::remove_stale_temp_siblings(working_dir / path);
    }
  };
  sweep(config.rule_providers);
  sweep(config.proxy_providers);
  sweep(config.inbound_providers);
  if (removed > 0) kLog.info("removed {} temporary files left by an interrupted write", removed);
}

}  // namespace

asio::awaitable<std::expected<ComponentSet, EngineError>> create_components(config::InternalConfig config,
                                                                            std::filesystem::path working_dir) {
  auto executor = co_await asio::this_coro::executor;

  // Every name the configuration gives is checked before anything is made.
  if (auto contained = contain_config_paths(config, working_dir); !contained) {
    co_return std::unexpected(contained.error());
  }
  remove_stale_temporaries(config, working_dir);

  // The interface the engine's own connections leave through, chosen
  // before the TUN adapter captures the default routes (and never the
  // adapter itself).
  if (config.tun.enable) {
    kLog.debug("tun enabled, initializing default outbound interface");
    if (auto target = proxy::tun::parse_device_id(config.tun.device_id);
        target && !proxy::tun::packet_bridge_key(config.tun.device_id)) {
      net::set_tun_adapter_name(target->name);
    }
    net::DEFAULT_OUTBOUND_INTERFACE.store(net::sort_outbound_interfaces());
    // The mark the TUN's sessions carry, engine-wide like the interface.
    net::TUN_SO_MARK.store(config.tun.so_mark);
    auto iface = net::DEFAULT_OUTBOUND_INTERFACE.load();
    auto mark = net::TUN_SO_MARK.load();
    kLog.trace("default outbound interface: {}, tun somark: {}",
               iface ? net::interface_text(*iface) : std::string("none"),
               mark ? std::to_string(*mark) : std::string("none"));
  }

  kLog.debug("initializing cache store");
  const auto cache_path = working_dir / profile::kCacheFileName;
  if (!encoding::is_valid_utf8(cache_path.native())) {
    co_return std::unexpected(EngineError::Io(
        fmt::format("the working directory is not valid UTF-8 text: {}", lossy_path_text(working_dir))));
  }
  ComponentSet set;
  set.cache_store = std::make_shared<profile::CacheStore>(
      profile::load_cache_file(executor, cache_path.native(), config.store_selected));
  auto store = set.cache_store;

  auto done = co_await assemble(std::move(config), std::move(working_dir), std::move(set));
  if (!done) {
    // The new store would otherwise keep saving over the file.
    co_await store->close();
  }
  co_return done;
}

}  // namespace vexo::engine::lib
