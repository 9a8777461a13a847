#include "core/corporate/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/corporate/gateway_announce.hpp"
#include "core/corporate/local_nets.hpp"
#include "base/log/log.hpp"

namespace vexo::core::corporate {
namespace asio = boost::asio;
using engine::session::IpAddr;

namespace {

constexpr log::Logger kManagerLog("vexo_wg_core::corporate::manager");
constexpr std::chrono::milliseconds kGatewayLookupLimit{5000};
constexpr std::chrono::milliseconds kNamePollStep{5};
constexpr std::chrono::milliseconds kNamePollLimit{1000};

struct ManagerClock {
  std::mutex mutex;
  std::function<std::uint64_t()> clock;
};
ManagerClock& manager_clock() {
  static ManagerClock instance;
  return instance;
}

platform::IpBytes manager_ip_bytes(const IpAddr& address) {
  if (address.is_v4()) return platform::IpBytes::v4_of(address.to_v4().to_bytes());
  return platform::IpBytes::v6_of(address.to_v6().to_bytes());
}

std::string manager_failure_text(const CorpFailure& failure) { return failure.debug(); }

bool manager_lists(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

void manager_stop_tasks(CorporateEntry& entry) {
  if (entry.link) entry.link->stop();
  entry.link.reset();
}

// The host of the profile's gateway address; none when it does not read.
std::optional<std::string> manager_gateway_host(const bridge::CorpProfile& profile) {
  auto address = engine::proxy::openconnect::parse_gateway_address(profile.server_url);
  if (!address) return std::nullopt;
  return address->host;
}

std::uint64_t manager_deadline_after(std::uint64_t now, std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (now >= kMax || seconds > kMax - now) return kMax;
  return now + seconds;
}

void manager_withdraw(const std::vector<IpAddr>& addresses) {
  for (const auto& address : addresses) announce_gateway_address(GatewayAnnounce::Remove, manager_ip_bytes(address));
}

asio::awaitable<void> manager_sleep(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> run_event_pump(std::string id, std::uint64_t generation, CorpLinkPtr link, bool redial);
asio::awaitable<void> watch_gateway_address(std::string id, std::uint64_t generation, bool direct);

}  // namespace

// ---------------------------------------------------------------- states

std::string corp_state_text(const CorpState& state) {
  switch (state.kind) {
    case CorpState::Kind::Off:
      return "Off";
    case CorpState::Kind::Connecting:
      return "Connecting";
    case CorpState::Kind::Connected:
      return "Connected";
    case CorpState::Kind::Reconnecting:
      return "Reconnecting";
    case CorpState::Kind::SignInRequired:
      return "SignInRequired";
    case CorpState::Kind::Failed:
      return "Failed(" + (state.failure ? state.failure->debug() : std::string()) + ")";
  }
  return {};
}

std::string corp_engine_name(std::string_view id) { return "corp-" + std::string(id); }

// ---------------------------------------------------------------- events

CorpEventReceiver::Read CorpEventReceiver::try_next() {
  if (!queue_) return Empty{};
  std::lock_guard lock(queue_->mutex);
  if (queue_->lost > 0) return Lagged{std::exchange(queue_->lost, 0)};
  if (queue_->items.empty()) return Empty{};
  auto item = std::move(queue_->items.front());
  queue_->items.pop_front();
  return item;
}

asio::awaitable<void> CorpEventReceiver::wait_readable() {
  if (!queue_) co_return;
  engine::stream::StopSignal wake;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->lost > 0 || !queue_->items.empty()) co_return;
    wake = queue_->wake;
  }
  co_await wake.wait();
}

CorpEventReceiver CorpEventChannel::subscribe() {
  CorpEventReceiver receiver;
  receiver.queue_ = std::make_shared<CorpEventReceiver::Queue>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(receiver.queue_);
  return receiver;
}

void CorpEventChannel::send(CorpEventItem item) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : subscribers_) {
    auto queue = weak.lock();
    engine::stream::StopSignal woken;
    {
      std::lock_guard qlock(queue->mutex);
      if (queue->items.size() >= kCapacity) {
        queue->items.pop_front();
        ++queue->lost;
      }
      queue->items.push_back(item);
      woken = std::exchange(queue->wake, engine::stream::StopSignal());
    }
    woken.cancel();
  }
}

CorpEventStream::CorpEventStream() : receiver_(subscribe_corporate_events()) {}

std::vector<CorpEventItem> CorpEventStream::next() {
  // Subscribed before the first snapshot: a change made in between comes
  // twice rather than never.
  if (std::exchange(first_, false)) return corporate_states_snapshot();
  std::vector<CorpEventItem> out;
  for (;;) {
    auto read = receiver_.try_next();
    if (auto* item = std::get_if<CorpEventItem>(&read)) {
      out.push_back(std::move(*item));
      continue;
    }
    if (auto* lagged = std::get_if<CorpEventReceiver::Lagged>(&read)) {
      kManagerLog.debug("corporate events: fell behind, sending every state", {{"skipped", lagged->skipped}});
      // Whatever is still queued is older than the snapshot.
      while (std::holds_alternative<CorpEventItem>(receiver_.try_next())) {
      }
      return corporate_states_snapshot();
    }
    return out;
  }
}

asio::awaitable<void> CorpEventStream::wait() {
  if (first_) co_return;
  co_await receiver_.wait_readable();
}

// ---------------------------------------------------------------- registry

CorporateRegistry& corporate_registry() {
  static auto* registry = new CorporateRegistry();
  return *registry;
}

CorporateEntry* find_entry(CorporateRegistry& registry, std::string_view id) {
  auto it = std::ranges::find_if(registry.entries, [&](const CorporateEntry& e) { return e.id == id; });
  return it == registry.entries.end() ? nullptr : &*it;
}

CorporateEntry& entry_for(CorporateRegistry& registry, std::string_view id, const bridge::CorpProfile& profile) {
  if (auto* found = find_entry(registry, id)) return *found;
  CorporateEntry entry;
  entry.id = std::string(id);
  entry.profile = without_password(profile);
  registry.entries.push_back(std::move(entry));
  return registry.entries.back();
}

void set_corporate_state(CorporateRegistry& registry, CorporateEntry& entry, CorpState state) {
  if (entry.state == state) return;
  entry.state = state;
  registry.events.send({entry.id, std::move(state)});
}

std::optional<CorporateEntry> remove_entry(std::string_view id) {
  auto& registry = corporate_registry();
  std::lock_guard lock(registry.mutex);
  auto it = std::ranges::find_if(registry.entries, [&](const CorporateEntry& e) { return e.id == id; });
  if (it == registry.entries.end()) return std::nullopt;
  CorporateEntry entry = std::move(*it);
  registry.entries.erase(it);
  return entry;
}

CorpEventReceiver subscribe_corporate_events() { return corporate_registry().events.subscribe(); }

std::vector<CorpEventItem> corporate_states_snapshot() {
  auto& registry = corporate_registry();
  std::lock_guard lock(registry.mutex);
  std::vector<CorpEventItem> out;
  for (const auto& e : registry.entries) out.emplace_back(e.id, e.state);
  return out;
}

bool any_corporate_live() {
  auto& registry = corporate_registry();
  std::lock_guard lock(registry.mutex);
  return std::ranges::any_of(registry.entries,
                             [](const CorporateEntry& e) { return e.switched_on && e.link && e.zavira_info; });
}

void forget_corporate_entries_for_tests() {
  auto& registry = corporate_registry();
  std::lock_guard lock(registry.mutex);
  for (auto& e : registry.entries) manager_stop_tasks(e);
  registry.entries.clear();
}

std::uint64_t corporate_now() {
  {
    auto& c = manager_clock();
    std::lock_guard lock(c.mutex);
    if (c.clock) return c.clock();
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void set_corporate_clock(std::function<std::uint64_t()> clock) {
  auto& c = manager_clock();
  std::lock_guard lock(c.mutex);
  c.clock = std::move(clock);
}

// ---------------------------------------------------------------- profiles

bridge::CorpProfile without_password(bridge::CorpProfile profile) {
  profile.password.reset();
  return profile;
}

engine::proxy::openconnect::CorpProfile engine_profile_of(const bridge::CorpProfile& p) {
  engine::proxy::openconnect::CorpProfile out;
  out.id = p.id;
  out.name = p.name;
  out.server_url = p.server_url;
  out.username = p.username;
  out.group = p.group;
  out.password = p.password;
  out.user_nets = p.user_nets;
  out.user_domains = p.user_domains;
  out.allow_local_lan = p.allow_local_lan;
  out.all_traffic = static_cast<engine::proxy::openconnect::CorpAllTraffic>(p.all_traffic);
  out.via_main_vpn = p.via_main_vpn;
  out.reconnect_timeout_secs = p.reconnect_timeout_secs;
  out.server_pin = p.server_pin;
  out.ca_pem = p.ca_pem;
  out.user_agent = p.user_agent;
  out.tls_only = p.tls_only;
  out.claim_gateway_domain = p.claim_gateway_domain;
  return out;
}

// ---------------------------------------------------------------- addresses and routes

void sync_gateway_addresses(CorporateEntry& entry, std::optional<std::vector<IpAddr>> addresses, bool direct) {
  if (addresses) {
    if (addresses->empty()) {
      kManagerLog.warn("corporate connection: the gateway did not resolve", {{"connection", entry.id}});
    } else {
      entry.gateway_addresses = std::move(*addresses);
    }
  }
  // Only a directly dialled tunnel leaves past the main tunnel; through
  // "PROXY" its carrier is the main tunnel itself.
  const std::vector<IpAddr> wanted = direct ? entry.gateway_addresses : std::vector<IpAddr>{};
  for (const auto& old : entry.announced_addresses) {
    if (std::ranges::find(wanted, old) == wanted.end()) {
      announce_gateway_address(GatewayAnnounce::Remove, manager_ip_bytes(old));
    }
  }
  for (const auto& next : wanted) {
    if (std::ranges::find(entry.announced_addresses, next) == entry.announced_addresses.end()) {
      announce_gateway_address(GatewayAnnounce::Add, manager_ip_bytes(next));
    }
  }
  entry.announced_addresses = wanted;
}

bool reset_corporate_routes(CorporateRegistry& registry, CorporateEntry& entry,
                            std::span<const records::Ipv4Network> local_networks) {
  if (!entry.zavira_info) return false;
  auto route_set = build_route_set(entry.profile, *entry.zavira_info, local_networks, entry.gateway_addresses);
  if (entry.route_set && *entry.route_set == route_set && route_set.all_traffic == entry.all_traffic) return false;
  auto engine = current_corporate_engine();
  EngineResult<void> set = engine ? engine->set_routes(corp_engine_name(entry.id), route_set)
                                  : EngineResult<void>(std::unexpected(EngineRefusal{true, "no engine runs"}));
  if (!set) {
    kManagerLog.debug("corporate connection: routes not reset",
                      {{"connection", entry.id}, {"error", set.error().text}});
    return false;
  }
  entry.route_set = route_set;
  entry.all_traffic = route_set.all_traffic;
  if (entry.state.kind == CorpState::Kind::Connected) {
    set_corporate_state(
        registry, entry,
        CorpState::connected(build_connected_info(entry.profile, *entry.zavira_info, route_set, local_networks,
                                                  entry.connected_since.value_or(0), entry.session_deadline)));
  }
  return true;
}

// ---------------------------------------------------------------- link status

bool publish_corporate_state(std::string_view id, std::uint64_t generation, const CorpLinkStatus& status, bool redial) {
  // Read before the lock: the adapters may be asked.
  std::optional<std::vector<records::Ipv4Network>> local;
  if (std::holds_alternative<engine::proxy::openconnect::CorpLinkUp>(status)) local = read_local_networks();
  const std::uint64_t now = corporate_now();
  auto& registry = corporate_registry();
  std::lock_guard lock(registry.mutex);
  auto* entry = find_entry(registry, id);
  if (!entry || !entry->link || entry->generation != generation) return false;
  switch (status.index()) {
    case 0:  // Starting
      set_corporate_state(registry, *entry, redial ? CorpState::reconnecting() : CorpState::connecting());
      break;
    case 1: {  // Up
      const auto& config = std::get<engine::proxy::openconnect::CorpLinkUp>(status).config;
      if (!config) break;
      auto route_set = build_route_set(entry->profile, *config, *local, entry->gateway_addresses);
      auto engine = current_corporate_engine();
      EngineResult<void> set = engine ? engine->set_routes(corp_engine_name(entry->id), route_set)
                                      : EngineResult<void>(std::unexpected(EngineRefusal{true, "no engine runs"}));
      if (!set)
        kManagerLog.warn("corporate connection: routes not set",
                         {{"connection", entry->id}, {"error", set.error().text}});
      if (!entry->connected_since) entry->connected_since = now;
      if (config->session_timeout) {
        const auto secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, config->session_timeout->count()));
        const auto deadline = manager_deadline_after(now, secs);
        if (!entry->session_deadline || deadline < *entry->session_deadline) entry->session_deadline = deadline;
      } else {
        entry->session_deadline.reset();
      }
      if (entry->state.kind != CorpState::Kind::Connected) {
        kManagerLog.info("corporate connection: connected", {{"connection", entry->id}});
      }
      entry->zavira_info = *config;
      entry->route_set = route_set;
      entry->all_traffic = route_set.all_traffic;
      set_corporate_state(registry, *entry,
                          CorpState::connected(build_connected_info(entry->profile, *config, route_set, *local,
                                                                    *entry->connected_since, entry->session_deadline)));
      break;
    }
    case 2:  // Reconnecting
      set_corporate_state(registry, *entry, CorpState::reconnecting());
      break;
    case 3:  // SessionExpired
      kManagerLog.info("corporate connection: session expired, sign-in required", {{"connection", entry->id}});
      entry->session.reset();
      set_corporate_state(registry, *entry, CorpState::sign_in_required());
      break;
    case 4: {  // Failed
      const auto& detail = std::get<engine::proxy::openconnect::CorpLinkFailed>(status).detail;
      kManagerLog.warn("corporate connection: failed", {{"connection", entry->id}, {"error", detail}});
      set_corporate_state(registry, *entry, CorpState::failed(CorpFailure::Protocol(detail)));
      break;
    }
    default:  // Ended
      manager_stop_tasks(*entry);
      if (entry->state.kind == CorpState::Kind::Connecting || entry->state.kind == CorpState::Kind::Connected) {
        set_corporate_state(registry, *entry, CorpState::reconnecting());
      }
      break;
  }
  return true;
}

namespace {

asio::awaitable<void> run_event_pump(std::string id, std::uint64_t generation, CorpLinkPtr link, bool redial) {
  for (;;) {
    const CorpLinkStatus status = link->status();
    if (!publish_corporate_state(id, generation, status, redial)) co_return;
    if (std::holds_alternative<engine::proxy::openconnect::CorpLinkEnded>(status)) co_return;
    const CorpLink::Wake wake = co_await link->next_change();
    if (wake == CorpLink::Wake::Stopped) co_return;
    if (wake == CorpLink::Wake::SenderGone) {
      publish_corporate_state(id, generation, engine::proxy::openconnect::CorpLinkEnded{}, redial);
      co_return;
    }
  }
}

asio::awaitable<void> watch_gateway_address(std::string id, std::uint64_t generation, bool direct) {
  auto engine = current_corporate_engine();
  std::optional<std::string> host;
  {
    auto& registry = corporate_registry();
    std::lock_guard lock(registry.mutex);
    if (auto* entry = find_entry(registry, id)) host = manager_gateway_host(entry->profile);
  }
  if (!engine || !host) co_return;
  auto answer = co_await engine->resolve_gateway(*host, kGatewayLookupLimit);
  if (!answer) {
    kManagerLog.debug("corporate connection: gateway lookup timed out", {{"connection", id}});
    co_return;
  }
  if (answer->empty()) co_return;
  const auto local = read_local_networks();
  auto& registry = corporate_registry();
  std::lock_guard lock(registry.mutex);
  auto* entry = find_entry(registry, id);
  if (!entry || !entry->link || entry->generation != generation) co_return;
  if (*answer == entry->gateway_addresses) co_return;
  kManagerLog.info("corporate connection: the gateway's address changed", {{"connection", id}});
  sync_gateway_addresses(*entry, std::move(*answer), direct);
  reset_corporate_routes(registry, *entry, local);
}

// Ends a switch-on that did not succeed.
CorpFailure abandon_switch_on(const std::string& id, CorpFailure failure) {
  kManagerLog.info("corporate connection: not switched on",
                   {{"connection", id}, {"failure", manager_failure_text(failure)}});
  std::vector<IpAddr> announced;
  auto& registry = corporate_registry();
  {
    std::lock_guard lock(registry.mutex);
    if (auto* entry = find_entry(registry, id)) {
      entry->switched_on = false;
      manager_stop_tasks(*entry);
      announced = std::exchange(entry->announced_addresses, {});
    }
  }
  const auto name = corp_engine_name(id);
  if (auto engine = current_corporate_engine(); engine && manager_lists(engine->layer_names(), name)) {
    engine->remove(name);
  }
  manager_withdraw(announced);
  std::lock_guard lock(registry.mutex);
  if (auto* entry = find_entry(registry, id)) set_corporate_state(registry, *entry, CorpState::failed(failure));
  return failure;
}

// Keeps a connection that was already on.
CorpFailure refuse_corporate_connect(const std::string& id, CorpState state, CorpFailure failure) {
  kManagerLog.info("corporate connection: connect refused, stays on",
                   {{"connection", id}, {"failure", manager_failure_text(failure)}});
  auto& registry = corporate_registry();
  std::lock_guard lock(registry.mutex);
  if (auto* entry = find_entry(registry, id)) set_corporate_state(registry, *entry, std::move(state));
  return failure;
}

asio::awaitable<std::expected<void, CorpFailure>> dial_corporate(CorporateEnginePtr engine, std::string id,
                                                                 bridge::CorpProfile profile, GatewaySession session,
                                                                 bool redial) {
  const std::string name = corp_engine_name(id);
  const std::optional<std::string> dialer = engine->pick_dialer(profile.via_main_vpn);
  const bool direct = !dialer.has_value();
  const std::optional<std::string> host = manager_gateway_host(profile);
  auto& registry = corporate_registry();

  if (!redial && host) {
    auto answer = co_await engine->resolve_gateway(*host, kGatewayLookupLimit);
    if (!answer) co_return std::unexpected(CorpFailure::Unreachable());
    std::lock_guard lock(registry.mutex);
    if (auto* entry = find_entry(registry, id)) sync_gateway_addresses(*entry, std::move(answer), direct);
  }

  std::optional<CorpRouteSet> held_routes;
  {
    std::lock_guard lock(registry.mutex);
    if (auto* entry = find_entry(registry, id)) held_routes = entry->route_set;
  }
  bool held = false;
  if (held_routes) {
    // Corporate destinations fail instead of leaving directly while the
    // tunnel comes up.
    auto hold = engine->hold_without_session(name, held_routes, host);
    if (hold) {
      held = true;
    } else {
      kManagerLog.warn("corporate connection: its routes were not held",
                       {{"connection", id}, {"error", hold.error().text}});
    }
  }
  if (!held) {
    // The tunnel of an earlier dial may still be leaving the layer.
    const auto until = std::chrono::steady_clock::now() + kNamePollLimit;
    while (manager_lists(engine->layer_names(), name) && std::chrono::steady_clock::now() < until) {
      co_await manager_sleep(kNamePollStep);
    }
  }

  auto added = co_await engine->add_tunnel(name, engine_profile_of(profile), std::move(session), dialer, host);
  if (!added) {
    if (added.error().closed) co_return std::unexpected(CorpFailure::NoRuntime());
    co_return std::unexpected(CorpFailure::Protocol(added.error().text));
  }
  CorpLinkPtr link = std::move(*added);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(registry.mutex);
    generation = ++registry.generation;
    auto* entry = find_entry(registry, id);
    if (!entry || !entry->switched_on) {
      link->stop();
      engine->remove(name);
      co_return std::expected<void, CorpFailure>{};
    }
    if (entry->route_set) {
      if (auto set = engine->set_routes(name, *entry->route_set); !set) {
        kManagerLog.warn("corporate connection: the held routes were not set",
                         {{"connection", id}, {"error", set.error().text}});
      }
    }
    if (entry->link) entry->link->stop();
    entry->link = link;
    entry->generation = generation;
  }
  asio::co_spawn(engine->executor(), run_event_pump(id, generation, link, redial), asio::detached);
  if (redial) asio::co_spawn(engine->executor(), watch_gateway_address(id, generation, direct), asio::detached);
  co_return std::expected<void, CorpFailure>{};
}

}  // namespace

// ---------------------------------------------------------------- counters

std::optional<bridge::CorpStats> corporate_traffic(std::string_view id) {
  if (!current_corporate_engine()) return std::nullopt;
  CorpLinkPtr link;
  {
    auto& registry = corporate_registry();
    std::lock_guard lock(registry.mutex);
    if (auto* entry = find_entry(registry, id)) link = entry->link;
  }
  if (!link || link->stopped()) return std::nullopt;
  return link->traffic();
}

// ---------------------------------------------------------------- switch-on and off

asio::awaitable<std::expected<void, CorpFailure>> switch_on_corporate(bridge::CorpProfile profile) {
  auto& registry = corporate_registry();
  auto guard = co_await registry.operation.write();
  profile = without_password(std::move(profile));
  const std::string id = profile.id;
  bool was_on = false;
  std::optional<GatewaySession> session;
  {
    std::lock_guard lock(registry.mutex);
    auto& entry = entry_for(registry, id, profile);
    entry.profile = profile;
    was_on = entry.switched_on;
    session = entry.session;
  }
  if (!session) {
    if (was_on)
      co_return std::unexpected(
          refuse_corporate_connect(id, CorpState::sign_in_required(), CorpFailure::Protocol("not signed in")));
    co_return std::unexpected(abandon_switch_on(id, CorpFailure::Protocol("not signed in")));
  }
  auto engine = current_corporate_engine();
  if (!engine) {
    if (was_on)
      co_return std::unexpected(refuse_corporate_connect(id, CorpState::reconnecting(), CorpFailure::NoRuntime()));
    co_return std::unexpected(abandon_switch_on(id, CorpFailure::NoRuntime()));
  }
  {
    std::lock_guard lock(registry.mutex);
    if (auto* entry = find_entry(registry, id)) {
      entry->switched_on = true;
      set_corporate_state(registry, *entry, CorpState::connecting());
    }
  }
  kManagerLog.info("corporate connection: switching on", {{"connection", id}});
  auto dialled = co_await dial_corporate(engine, id, profile, *session, false);
  if (dialled) co_return dialled;
  CorpFailure failure = dialled.error();
  if (was_on) {
    CorpState state = failure.kind() == records::CorpFailureKind::NoRuntime ? CorpState::reconnecting()
                                                                            : CorpState::failed(failure);
    co_return std::unexpected(refuse_corporate_connect(id, std::move(state), failure));
  }
  co_return std::unexpected(abandon_switch_on(id, failure));
}

asio::awaitable<void> switch_off_corporate(std::string id) {
  auto& registry = corporate_registry();
  auto guard = co_await registry.operation.write();
  auto removed = remove_entry(id);
  if (removed) manager_stop_tasks(*removed);
  if (auto engine = current_corporate_engine()) engine->remove(corp_engine_name(id));
  if (removed) manager_withdraw(removed->announced_addresses);
  kManagerLog.info("corporate connection: switched off", {{"connection", id}});
  registry.events.send({id, CorpState::off()});
}

// ---------------------------------------------------------------- engine runs

asio::awaitable<void> redial_in_new_runtime() {
  auto& registry = corporate_registry();
  auto guard = co_await registry.operation.write();
  auto engine = current_corporate_engine();
  if (!engine) co_return;
  const auto names = engine->layer_names();
  struct Hold {
    std::string name, id;
    CorpRouteSet route_set;
    std::optional<std::string> host;
  };
  struct Dial {
    std::string id;
    bridge::CorpProfile profile;
    GatewaySession session;
  };
  std::vector<Hold> holds;
  std::vector<Dial> dials;
  {
    std::lock_guard lock(registry.mutex);
    for (auto& entry : registry.entries) {
      if (!entry.switched_on) continue;
      const auto name = corp_engine_name(entry.id);
      if (!entry.session) {
        if (entry.route_set && !manager_lists(names, name)) {
          holds.push_back({name, entry.id, *entry.route_set, manager_gateway_host(entry.profile)});
        }
        continue;
      }
      if (entry.link && manager_lists(names, name)) continue;
      // The old run's route fix-up is gone with its routes.
      entry.announced_addresses.clear();
      dials.push_back({entry.id, entry.profile, *entry.session});
    }
  }
  for (auto& hold : holds) {
    if (auto held = engine->hold_without_session(hold.name, hold.route_set, hold.host); held) {
      kManagerLog.info("corporate connection: held without a session in a new runtime", {{"connection", hold.id}});
    } else {
      kManagerLog.warn("corporate connection: not held in the new runtime",
                       {{"connection", hold.id}, {"error", held.error().text}});
    }
  }
  // Every dial runs at the same time on this task's executor; the re-dial
  // waits for all of them.
  struct DialsLeft {
    std::size_t left = 0;
    std::vector<std::optional<CorpFailure>> failures;
    std::optional<asio::steady_timer> all_done;
  };
  auto state = std::make_shared<DialsLeft>();
  const auto executor = co_await asio::this_coro::executor;
  state->left = dials.size();
  state->failures.resize(dials.size());
  state->all_done.emplace(executor, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < dials.size(); ++i) {
    kManagerLog.info("corporate connection: re-dialling in a new runtime", {{"connection", dials[i].id}});
    auto one = [](std::shared_ptr<DialsLeft> left, std::size_t index, CorporateEnginePtr eng,
                  Dial dial) -> asio::awaitable<void> {
      auto dialled = co_await dial_corporate(eng, dial.id, dial.profile, dial.session, true);
      if (!dialled) left->failures[index] = dialled.error();
      if (--left->left == 0) left->all_done->cancel();
    };
    asio::co_spawn(executor, one(state, i, engine, dials[i]), asio::detached);
  }
  if (state->left > 0) {
    auto waited = state->all_done->async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waited);
  }
  for (std::size_t i = 0; i < dials.size(); ++i) {
    if (!state->failures[i]) continue;
    const CorpFailure failure = *state->failures[i];
    kManagerLog.warn("corporate connection: re-dial failed",
                     {{"connection", dials[i].id}, {"failure", manager_failure_text(failure)}});
    std::lock_guard lock(registry.mutex);
    if (auto* entry = find_entry(registry, dials[i].id)) {
      set_corporate_state(registry, *entry,
                          failure.kind() == records::CorpFailureKind::NoRuntime ? CorpState::reconnecting()
                                                                                : CorpState::failed(failure));
    }
  }
}

void reroute_after_local_change() {
  if (!any_corporate_live() || !current_corporate_engine()) return;
  const auto local = read_local_networks();
  auto& registry = corporate_registry();
  std::lock_guard lock(registry.mutex);
  for (auto& entry : registry.entries) {
    if (!entry.switched_on || !entry.link) continue;
    if (reset_corporate_routes(registry, entry, local)) {
      kManagerLog.info("corporate connection: local networks changed, routes reset", {{"connection", entry.id}});
    }
  }
}

void corporate_end_of_run() {
  auto& registry = corporate_registry();
  std::lock_guard lock(registry.mutex);
  for (auto& entry : registry.entries) {
    manager_stop_tasks(entry);
    entry.announced_addresses.clear();
    if (entry.state.kind == CorpState::Kind::Connected) set_corporate_state(registry, entry, CorpState::reconnecting());
  }
}

void store_signed_in_session(const bridge::CorpProfile& profile, GatewaySession session) {
  auto& registry = corporate_registry();
  std::lock_guard lock(registry.mutex);
  auto& entry = entry_for(registry, profile.id, profile);
  entry.profile = without_password(profile);
  entry.session = std::move(session);
  entry.connected_since.reset();
  entry.session_deadline.reset();
}

}  // namespace vexo::core::corporate
