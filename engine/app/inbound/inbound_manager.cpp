#include "engine/app/inbound/inbound_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <span>

#include "base/log/log.hpp"
#include "engine/proxy/inbound/local_listener.hpp"

namespace vexo::engine::inbound {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Logger kLog("vexo_wg_core::inbound");

// How long a restart or a provider update waits for aborted listeners to
// let go of their sockets before binding again.
constexpr std::chrono::milliseconds kReleaseWait{2000};

ListenerTable::iterator find_same(ListenerTable& table, const InboundOpts& opts) {
  return std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == opts; });
}

bool is_active(const ListenerEntry& entry) { return entry.task && !entry.task->is_finished(); }

// The definition's users, pushed to a running handler; false when it has
// none or nothing reads them.
bool push_users(const InboundOpts& opts, const ListenerEntry& entry) {
  const auto* users = opts.record().users();
  return users && entry.users_sender && entry.users_sender->send(*users);
}

// Every socket's outcome, once all have ended.
asio::awaitable<std::vector<IoResult<void>>> run_all(std::span<const NetworkListener> listeners) {
  std::vector<IoResult<void>> out;
  if (listeners.empty()) co_return out;
  if (listeners.size() == 1) {
    NetworkListener only = listeners.front();
    out.push_back(co_await run_network_listener(std::move(only)));
    co_return out;
  }
  NetworkListener first = listeners.front();
  std::span<const NetworkListener> rest = listeners.subspan(1);
  auto both = co_await (run_network_listener(std::move(first)) && run_all(rest));
  out.push_back(std::move(std::get<0>(both)));
  for (auto& r : std::get<1>(both)) out.push_back(std::move(r));
  co_return out;
}

asio::awaitable<bool> task_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// One definition's task: runs its sockets until all have ended or the stop
// signal fires, whichever comes first. An abort ends it without a line.
asio::awaitable<void> supervise(std::vector<NetworkListener> listeners, std::string name, StopSignal stop,
                                bool from_provider, std::function<void()> died) {
  auto closed = [&] {
    if (from_provider) {
      kLog.info(fmt::format("Provider inbound {} closed", name));
    } else {
      kLog.info(fmt::format("Inbound handler {} is closed", name));
    }
  };
  if (stop.is_cancelled()) {
    closed();
    co_return;
  }
  std::span<const NetworkListener> all = listeners;
  auto outcome = co_await (run_all(all) || stop.wait());
  if (co_await task_cancelled()) co_return;
  if (outcome.index() == 1) {
    closed();
    co_return;
  }
  if (from_provider) {
    kLog.warn(fmt::format("Provider inbound {} exited", name));
    co_return;
  }
  std::string errors;
  for (const auto& r : std::get<0>(outcome)) {
    if (r) continue;
    if (!errors.empty()) errors += "; ";
    errors += r.error().display();
  }
  if (errors.empty()) errors = "no error reported";
  kLog.error(fmt::format("inbound listener died: {} ({})", name, errors));
  if (died) died();
}

// A free function, so that the task holds copies and not the callback.
asio::awaitable<void> provider_update_callback(std::weak_ptr<InboundManager> weak, std::string provider,
                                               std::vector<InboundOpts> list) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->update_provider_listeners(std::move(provider), std::move(list));
}

asio::awaitable<void> wait_released(const std::vector<TaskHandle>& aborted) {
  for (const auto& t : aborted) co_await t.wait_finished(kReleaseWait);
}

}  // namespace

nlohmann::ordered_json inbound_endpoint_json(const InboundEndpoint& endpoint) {
  nlohmann::ordered_json j;
  j["name"] = endpoint.name;
  j["type"] = endpoint.type;
  j["port"] = endpoint.port;
  j["active"] = endpoint.active;
  return j;
}

InboundManager::InboundManager(Private, asio::any_io_executor executor, InboundDispatcherPtr dispatcher,
                               AuthenticatorPtr authenticator, StopSignal stop, InboundFactoriesPtr factories)
    : executor_(std::move(executor)),
      dispatcher_(std::move(dispatcher)),
      authenticator_(std::move(authenticator)),
      stop_(std::move(stop)),
      factories_(factories ? std::move(factories) : std::make_shared<InboundFactories>()) {}

std::shared_ptr<InboundManager> InboundManager::create(asio::any_io_executor executor,
                                                       const std::vector<InboundOpts>& listeners,
                                                       InboundDispatcherPtr dispatcher, AuthenticatorPtr authenticator,
                                                       const StopSignal& run_signal, InboundFactoriesPtr factories) {
  auto manager = std::make_shared<InboundManager>(Private{}, std::move(executor), std::move(dispatcher),
                                                  std::move(authenticator), run_signal.child(), std::move(factories));
  for (const auto& opts : listeners) {
    if (find_same(manager->listeners_, opts) == manager->listeners_.end()) {
      manager->listeners_.emplace_back(opts, ListenerEntry{});
    }
  }
  return manager;
}

std::optional<TaskHandle> InboundManager::start_listener(const InboundOpts& opts, ListenerEntry& entry,
                                                         bool from_provider) {
  std::optional<UsersReceiver> receiver;
  if (const auto* users = opts.record().users()) {
    auto channel = proxy::inbound::make_latest_value_channel(*users);
    entry.users_sender = std::move(channel.first);
    receiver = std::move(channel.second);
  }
  entry.route = std::make_shared<ListenerRoute>(dispatcher_, authenticator_);
  auto built = build_inbound_handlers(opts, routed_dispatcher(entry.route), routed_authenticator(entry.route),
                                      std::move(receiver), *factories_);
  if (!built) return std::nullopt;
  entry.stop = stop_.child();
  std::function<void()> died;
  if (!from_provider) {
    // A port that is taken now (by another program, or by a listener of the
    // set this one replaces that has not let go yet) may be free later.
    died = [weak = weak_from_this(), opts, attempt = entry.failures + 1] {
      auto self = weak.lock();
      if (!self) return;
      // The task holds the manager while it waits.
      auto executor = self->executor_;
      asio::co_spawn(
          executor,
          [self = std::move(self), opts, attempt]() -> asio::awaitable<void> {
            co_await self->retry_listener(opts, attempt);
          },
          asio::detached);
    };
  }
  return TaskHandle::spawn(
      executor_, supervise(std::move(*built), opts.common().name, *entry.stop, from_provider, std::move(died)));
}

asio::awaitable<void> InboundManager::load_inbound_providers(
    const std::map<std::string, config::InboundProviderDef>& providers) {
  for (const auto& [name, def] : providers) {
    InboundProviderSource source;
    InboundProviderSettings settings;
    settings.stop = stop_;
    if (const auto* http = std::get_if<config::InboundHttpProvider>(&def)) {
      if (auto problem = config::provider_url_problem(http->url)) {
        kLog.error(fmt::format("invalid inbound provider URL: {}", *problem), {{"provider", name}});
        continue;
      }
      source = InboundHttpSource{http->url, http->path};
      settings.interval = http->interval;
    } else {
      const auto& file = std::get<config::InboundFileProvider>(def);
      source = InboundFileSource{file.path};
      settings.interval = file.interval;
    }
    std::weak_ptr<InboundManager> weak = weak_from_this();
    ProviderUpdateCallback callback = [weak, name](std::vector<InboundOpts> list) {
      return provider_update_callback(weak, name, std::move(list));
    };
    auto provider = create_inbound_provider(name, std::move(source), std::move(settings), std::move(callback));
    if (!provider) {
      kLog.error(fmt::format("failed to create inbound provider: {}", provider.error()), {{"provider", name}});
      continue;
    }
    auto count = co_await (*provider)->initialize();
    if (!count) {
      kLog.error(fmt::format("inbound provider init failed: {}", count.error()), {{"provider", name}});
      continue;
    }
    kLog.info(fmt::format("inbound provider '{}' initialised ({} listeners)", name, *count));
    auto guard = co_await providers_lock_.write();
    providers_[name] = std::move(*provider);
  }
}

std::chrono::milliseconds listener_retry_delay(unsigned attempt) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(1000ull * attempt, 30'000));
}

asio::awaitable<void> InboundManager::retry_listener(InboundOpts opts, unsigned attempt) {
  const auto delay = listener_retry_delay(attempt);
  kLog.warn(fmt::format("inbound listener {}: starting again in {} ms", opts.common().name, delay.count()));
  auto timer = std::make_shared<asio::steady_timer>(executor_, delay);
  // Named before the co_await (GCC 12).
  auto waited = timer->async_wait(asio::as_tuple(asio::use_awaitable));
  auto stopped = stop_.wait();
  co_await (std::move(waited) || std::move(stopped));
  if (stop_.is_cancelled()) co_return;
  auto guard = co_await listeners_lock_.write();
  // Only the definition that failed, still configured as it was and not
  // started again meanwhile (by a restart).
  auto same = find_same(listeners_, opts);
  if (same == listeners_.end() || is_active(same->second)) co_return;
  same->second.failures = attempt;
  same->second.task = start_listener(same->first, same->second, false);
}

asio::awaitable<void> InboundManager::start_all_listeners() {
  {
    auto guard = co_await listeners_lock_.write();
    for (auto& [opts, entry] : listeners_) {
      // A running one (kept across a reload) holds the port already. The
      // handle of one that ended is released.
      if (is_active(entry)) continue;
      entry.task = start_listener(opts, entry, false);
    }
  }
  auto guard = co_await provider_listeners_lock_.write();
  defer_provider_starts_ = false;
  for (auto& [provider, table] : provider_listeners_) {
    for (auto& [opts, entry] : table) {
      if (!entry.deferred) continue;
      entry.deferred = false;
      if (is_active(entry)) continue;
      kLog.info(fmt::format("inbound provider {}: starting listener '{}'", provider, opts.common().name));
      entry.task = start_listener(opts, entry, true);
    }
  }
}

namespace {

// Moves `running` into `entry` when it may be kept: it runs and is not
// stopping already (it would close its port all the same).
bool take_over(ListenerEntry& entry, ListenerEntry& running, const InboundOpts& old_opts, const InboundOpts& opts,
               const InboundDispatcherPtr& dispatcher, const AuthenticatorPtr& authenticator, const StopSignal& stop) {
  if (!is_active(running) || !running.stop || running.stop->is_cancelled() || !running.route) return false;
  // Compared before the old entry goes: its record holds the old list.
  const auto* old_users = old_opts.record().users();
  const auto* new_users = opts.record().users();
  const bool users_changed = old_users && new_users && *old_users != *new_users;
  entry = std::move(running);
  entry.deferred = false;
  entry.route->retarget(dispatcher, authenticator);
  entry.stop->move_under(stop);
  if (users_changed && push_users(opts, entry)) {
    kLog.info(fmt::format("inbound {}: user list updated in place ({} users)", opts.common().name, new_users->size()));
  }
  kLog.debug("inbound {} kept open across the reload", opts.common().name);
  return true;
}

}  // namespace

asio::awaitable<std::size_t> InboundManager::keep_listeners_of(InboundManager& previous) {
  if (&previous == this) co_return 0;
  auto previous_guard = co_await previous.listeners_lock_.write();
  auto guard = co_await listeners_lock_.write();
  std::size_t kept = 0;
  for (auto& [opts, entry] : listeners_) {
    if (is_active(entry)) continue;
    auto same = find_same(previous.listeners_, opts);
    if (same == previous.listeners_.end()) continue;
    if (!take_over(entry, same->second, same->first, opts, dispatcher_, authenticator_, stop_)) continue;
    previous.listeners_.erase(same);
    ++kept;
  }
  auto previous_providers_guard = co_await previous.provider_listeners_lock_.write();
  auto providers_guard = co_await provider_listeners_lock_.write();
  for (auto& [provider, table] : provider_listeners_) {
    auto old_table = previous.provider_listeners_.find(provider);
    if (old_table == previous.provider_listeners_.end()) continue;
    for (auto& [opts, entry] : table) {
      if (!entry.deferred) continue;
      auto same = find_same(old_table->second, opts);
      if (same == old_table->second.end()) continue;
      if (!take_over(entry, same->second, same->first, opts, dispatcher_, authenticator_, stop_)) continue;
      old_table->second.erase(same);
      ++kept;
    }
  }
  co_return kept;
}

namespace {

// Whether a socket of this address could listen now; the reason when not.
std::optional<std::string> bind_problem(const InboundOpts& opts) {
  const auto addr = proxy::inbound::listen_addr_of(opts.common());
  asio::io_context probe_context;
  asio::ip::tcp::acceptor probe(probe_context);
  const asio::ip::tcp::endpoint endpoint(addr.ip, addr.port);
  boost::system::error_code ec;
  probe.open(endpoint.protocol(), ec);
  // As the listeners bind: a port in TIME_WAIT is no conflict.
  if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) probe.bind(endpoint, ec);
  if (!ec) return std::nullopt;
  return fmt::format("{} cannot listen on {}:{}: {}", opts.common().name, addr.ip.to_string(), addr.port,
                     session::IoError::from_error_code(ec).display());
}

}  // namespace

asio::awaitable<std::vector<std::string>> InboundManager::unbindable_listeners(InboundManager& previous, bool keeping) {
  std::vector<std::string> problems;
  if (&previous == this) co_return problems;
  auto previous_guard = co_await previous.listeners_lock_.read();
  auto previous_providers_guard = co_await previous.provider_listeners_lock_.read();
  auto guard = co_await listeners_lock_.read();
  auto providers_guard = co_await provider_listeners_lock_.read();
  auto held_by_previous = [&](const InboundOpts& opts, const ListenerTable* same_table) {
    const bool kept = keeping && same_table != nullptr && [&] {
      auto same = std::find_if(same_table->begin(), same_table->end(),
                               [&](const auto& e) { return e.first == opts && is_active(e.second); });
      return same != same_table->end();
    }();
    if (kept) return true;
    auto same_port = [&](const ListenerTable& table) {
      return std::any_of(table.begin(), table.end(), [&](const auto& e) {
        return is_active(e.second) && e.first.common().port == opts.common().port;
      });
    };
    if (same_port(previous.listeners_)) return true;
    for (const auto& [provider, table] : previous.provider_listeners_) {
      if (same_port(table)) return true;
    }
    return false;
  };
  auto check = [&](const InboundOpts& opts, const ListenerTable* same_table) {
    if (opts.common().port == 0 || held_by_previous(opts, same_table)) return;
    if (auto problem = bind_problem(opts)) problems.push_back(std::move(*problem));
  };
  for (const auto& [opts, entry] : listeners_) {
    if (!is_active(entry)) check(opts, &previous.listeners_);
  }
  for (const auto& [provider, table] : provider_listeners_) {
    auto old_table = previous.provider_listeners_.find(provider);
    for (const auto& [opts, entry] : table) {
      if (!entry.deferred) continue;
      check(opts, old_table == previous.provider_listeners_.end() ? nullptr : &old_table->second);
    }
  }
  co_return problems;
}

void InboundManager::spawn_start_all_listeners() {
  asio::co_spawn(
      executor_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->start_all_listeners(); },
      asio::detached);
}

void InboundManager::stop_all_listeners() { stop_.cancel(); }

asio::awaitable<InboundPorts> InboundManager::get_ports() {
  auto guard = co_await listeners_lock_.read();
  InboundPorts ports;
  for (const auto& [opts, entry] : listeners_) {
    switch (opts.kind()) {
      case InboundKind::Http:
        ports.port = opts.common().port;
        break;
      case InboundKind::Socks:
        ports.socks_port = opts.common().port;
        break;
      case InboundKind::Mixed:
        ports.mixed_port = opts.common().port;
        break;
      default:
        break;
    }
  }
  co_return ports;
}

asio::awaitable<bool> InboundManager::get_allow_lan() {
  auto guard = co_await listeners_lock_.read();
  co_return listeners_.empty() ? false : listeners_.front().first.common().allow_lan;
}

asio::awaitable<session::BindAddress> InboundManager::get_bind_address() {
  auto guard = co_await listeners_lock_.read();
  co_return listeners_.empty() ? session::BindAddress::any_v4() : listeners_.front().first.common().listen;
}

asio::awaitable<std::vector<InboundEndpoint>> InboundManager::get_listeners() {
  std::vector<InboundEndpoint> out;
  auto endpoint = [](const InboundOpts& opts, const ListenerEntry& entry) {
    return InboundEndpoint{opts.common().name, std::string(config::inbound_kind_text(opts.kind())), opts.common().port,
                           is_active(entry)};
  };
  {
    auto guard = co_await listeners_lock_.read();
    for (const auto& [opts, entry] : listeners_) out.push_back(endpoint(opts, entry));
  }
  auto guard = co_await provider_listeners_lock_.read();
  for (const auto& [provider, table] : provider_listeners_) {
    for (const auto& [opts, entry] : table) out.push_back(endpoint(opts, entry));
  }
  co_return out;
}

asio::awaitable<void> InboundManager::set_bind_address(session::BindAddress address) {
  auto guard = co_await listeners_lock_.write();
  for (auto& [opts, entry] : listeners_) opts.common().listen = address;
}

asio::awaitable<bool> InboundManager::change_ports(InboundPorts ports) {
  auto guard = co_await listeners_lock_.write();
  bool changed = false;
  for (auto& [opts, entry] : listeners_) {
    std::optional<std::uint16_t> wanted;
    switch (opts.kind()) {
      case InboundKind::Http:
        wanted = ports.port;
        break;
      case InboundKind::Socks:
        wanted = ports.socks_port;
        break;
      case InboundKind::Mixed:
        wanted = ports.mixed_port;
        break;
      default:
        break;
    }
    if (!wanted) {
      kLog.warn(fmt::format("Port for listener '{}' is not changed", opts.common().name));
    } else if (*wanted != opts.common().port) {
      opts.common().port = *wanted;
      changed = true;
    }
  }
  co_return changed;
}

asio::awaitable<void> InboundManager::set_allow_lan(bool allow_lan) {
  auto guard = co_await listeners_lock_.write();
  for (auto& [opts, entry] : listeners_) opts.common().allow_lan = allow_lan;
}

asio::awaitable<void> InboundManager::restart_listeners() {
  std::vector<TaskHandle> aborted;
  {
    auto guard = co_await listeners_lock_.write();
    for (auto& [opts, entry] : listeners_) {
      if (!entry.task) continue;
      TaskHandle task = std::move(*entry.task);
      entry.task.reset();
      kLog.warn(fmt::format("Shutting down inbound handler: {}", opts.common().name));
      task.abort();
      aborted.push_back(std::move(task));
    }
  }
  {
    auto guard = co_await provider_listeners_lock_.write();
    for (auto& [provider, table] : provider_listeners_) {
      for (auto& [opts, entry] : table) {
        if (!entry.task) continue;
        TaskHandle task = std::move(*entry.task);
        entry.task.reset();
        kLog.warn(fmt::format("Shutting down provider inbound handler: {}", opts.common().name));
        task.abort();
        aborted.push_back(std::move(task));
      }
    }
  }
  // The old sockets must be closed before the same ports are bound again.
  co_await wait_released(aborted);
  co_await start_all_listeners();
}

asio::awaitable<void> InboundManager::update_provider_listeners(std::string provider,
                                                                std::vector<InboundOpts> listeners) {
  auto guard = co_await provider_listeners_lock_.write();
  ListenerTable current;
  if (auto it = provider_listeners_.find(provider); it != provider_listeners_.end()) {
    current = std::move(it->second);
    provider_listeners_.erase(it);
  }
  ListenerTable next;
  std::vector<InboundOpts> fresh;
  for (auto& opts : listeners) {
    auto same = find_same(current, opts);
    if (same == current.end()) {
      // A definition listed twice is one listener.
      if (find_same(next, opts) == next.end() && std::find(fresh.begin(), fresh.end(), opts) == fresh.end()) {
        fresh.push_back(std::move(opts));
      }
      continue;
    }
    ListenerEntry entry = std::move(same->second);
    current.erase(same);
    if (push_users(opts, entry)) {
      const std::size_t count = opts.record().users()->size();
      if (opts.kind() == InboundKind::Shadowsocks) {
        kLog.info(fmt::format("inbound provider {}: user list updated in place ({} users)", provider, count));
      } else {
        kLog.info(fmt::format("inbound provider {}: anytls user list updated in place ({} users)", provider, count));
      }
    }
    next.emplace_back(std::move(opts), std::move(entry));
  }
  std::vector<TaskHandle> aborted;
  for (auto& [opts, entry] : current) {
    kLog.info(fmt::format("inbound provider {}: removing listener '{}'", provider, opts.common().name));
    if (entry.task) {
      entry.task->abort();
      aborted.push_back(std::move(*entry.task));
    }
    entry.users_sender.reset();
  }
  current.clear();
  if (!aborted.empty() && !fresh.empty()) {
    // Let the removed listeners close their sockets before new ones bind,
    // in case a new one takes over a port.
    co_await asio::post(executor_, asio::use_awaitable);
    co_await wait_released(aborted);
  }
  for (auto& opts : fresh) {
    ListenerEntry entry;
    if (defer_provider_starts_) {
      entry.deferred = true;
    } else {
      kLog.info(fmt::format("inbound provider {}: starting listener '{}'", provider, opts.common().name));
      entry.task = start_listener(opts, entry, true);
    }
    next.emplace_back(std::move(opts), std::move(entry));
  }
  provider_listeners_[provider] = std::move(next);
}

asio::awaitable<std::vector<std::string>> InboundManager::provider_names() {
  auto guard = co_await providers_lock_.read();
  std::vector<std::string> out;
  for (const auto& [name, p] : providers_) out.push_back(name);
  co_return out;
}

}  // namespace vexo::engine::inbound
