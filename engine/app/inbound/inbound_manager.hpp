#pragma once
// InboundManager: every listening inbound of one engine run. Listeners come
// from the configuration's definitions and from inbound providers; each
// definition's sockets run in one supervised task. The manager answers the
// control API's questions about the listeners and applies changed ports,
// bind address and allow-LAN flag on request.
//
// Concurrency: the manager's tasks run on the executor given at creation,
// the engine's control strand; the listeners it starts run there too and
// put each accepted connection on a strand of its own. The three tables
// each sit behind an AsyncRwLock, which serialises the operations that
// suspend while holding a table (provider updates, restarts) without
// blocking a thread, and which callers on other strands may take as well.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/stream/async_rw_lock.hpp"
#include "engine/app/inbound/inbound_provider.hpp"
#include "engine/app/inbound/listener_build.hpp"
#include "engine/app/inbound/listener_route.hpp"
#include "engine/app/inbound/stop_signal.hpp"
#include "engine/app/inbound/task_handle.hpp"
#include "engine/config/config.hpp"
#include "engine/config/providers.hpp"

namespace vexo::engine::inbound {

// The value kept for each definition.
struct ListenerEntry {
  // The supervised task; absent when never started, not built or shut down.
  std::optional<TaskHandle> task;
  // Shadowsocks and AnyTLS once started; the handler holds the receiver.
  std::optional<UsersSender> users_sender;
  // Once started: what the task waits on (a child of the manager's signal)
  // and where its handler hands connections.
  std::optional<StopSignal> stop;
  ListenerRoutePtr route;
  // A provider's listener whose start waits for start_all_listeners (see
  // defer_provider_starts).
  bool deferred = false;
  // How often in a row its sockets failed (a taken port): the wait before
  // the next start grows with it.
  unsigned failures = 0;
};

// The wait before a configured listener whose sockets failed starts again:
// a second per failure in a row, at most 30 s.
std::chrono::milliseconds listener_retry_delay(unsigned attempt);

// Definitions with their entries, in the order they were added; a
// definition's identity leaves out its users.
using ListenerTable = std::vector<std::pair<InboundOpts, ListenerEntry>>;

// The five ports of the control API, in this order.
struct InboundPorts {
  std::optional<std::uint16_t> port = std::nullopt;  // HTTP
  std::optional<std::uint16_t> socks_port = std::nullopt;
  std::optional<std::uint16_t> redir_port = std::nullopt;
  std::optional<std::uint16_t> tproxy_port = std::nullopt;
  std::optional<std::uint16_t> mixed_port = std::nullopt;
  bool operator==(const InboundPorts&) const = default;
};

// One listener as the control API lists it.
struct InboundEndpoint {
  std::string name;
  std::string type;
  std::uint16_t port = 0;
  bool active = false;
  bool operator==(const InboundEndpoint&) const = default;
};
// {"name", "type", "port", "active"} in this order.
nlohmann::ordered_json inbound_endpoint_json(const InboundEndpoint& endpoint);

class InboundManager : public std::enable_shared_from_this<InboundManager> {
 public:
  // Nothing starts. Definitions with the same identity make one entry.
  // The stop signal is a child of `run_signal`. `factories` builds the
  // handlers (the process-wide table by default).
  static std::shared_ptr<InboundManager> create(boost::asio::any_io_executor executor,
                                                const std::vector<InboundOpts>& listeners,
                                                InboundDispatcherPtr dispatcher, AuthenticatorPtr authenticator,
                                                const StopSignal& run_signal,
                                                InboundFactoriesPtr factories = registered_inbound_factories());

  // Creates and initialises each provider in turn; a failing one is logged
  // and left out.
  boost::asio::awaitable<void> load_inbound_providers(
      const std::map<std::string, config::InboundProviderDef>& providers);

  // For a reload's manager, before its providers load: their listeners are
  // not started as they come but by start_all_listeners, so that
  // keep_listeners_of can take over the running set's equal ones first.
  void defer_provider_starts() { defer_provider_starts_ = true; }

  // Builds and starts every configured listener that is not running, and
  // every deferred provider listener, under
  // the table's write lock; completes once all are spawned (it does not
  // wait for them).
  boost::asio::awaitable<void> start_all_listeners();
  // A reload: takes over the running listeners of `previous` whose
  // definitions equal one of ours. Each keeps its socket and task, hands
  // the connections it accepts from now on to our dispatcher and
  // authenticator, stops with our signal and gets our definition's users.
  // The same for the deferred listeners of each provider, taken from the
  // same provider's table of `previous`.
  // `previous` no longer lists them; its other listeners are left to it.
  // Returns how many were kept.
  boost::asio::awaitable<std::size_t> keep_listeners_of(InboundManager& previous);
  // Before a reload switches from `previous` to this manager: the listeners
  // it would have to bind whose address another socket holds now, one text
  // each ("NAME cannot listen on IP:PORT: REASON"). Not probed: those that
  // `previous` would hand over (when `keeping`) and those on a port that
  // one of its listeners holds and lets go at the switch.
  boost::asio::awaitable<std::vector<std::string>> unbindable_listeners(InboundManager& previous, bool keeping);
  // The same as a detached task, as the engine run starts it.
  void spawn_start_all_listeners();
  // Cancels the stop signal: every listener task logs its closing line and
  // ends. The tables keep their entries.
  void stop_all_listeners();

  boost::asio::awaitable<InboundPorts> get_ports();
  boost::asio::awaitable<bool> get_allow_lan();
  boost::asio::awaitable<session::BindAddress> get_bind_address();
  boost::asio::awaitable<std::vector<InboundEndpoint>> get_listeners();

  // Changes to the configured definitions; running tasks are left to
  // restart_listeners.
  boost::asio::awaitable<void> set_bind_address(session::BindAddress address);
  // True when at least one listener changed. A listener that has no port
  // among `ports` (every kind but HTTP, SOCKS and mixed) keeps its own,
  // with a warning.
  boost::asio::awaitable<bool> change_ports(InboundPorts ports);
  boost::asio::awaitable<void> set_allow_lan(bool allow_lan);
  // Aborts every configured and provider listener task, then starts the
  // configured listeners again.
  boost::asio::awaitable<void> restart_listeners();

  // Brings the provider's listeners in step with `listeners`.
  boost::asio::awaitable<void> update_provider_listeners(std::string provider, std::vector<InboundOpts> listeners);

  const StopSignal& stop_signal() const { return stop_; }
  // The provider names loaded so far (for tests and diagnostics).
  boost::asio::awaitable<std::vector<std::string>> provider_names();

  // Use create().
  struct Private {};
  InboundManager(Private, boost::asio::any_io_executor executor, InboundDispatcherPtr dispatcher,
                 AuthenticatorPtr authenticator, StopSignal stop, InboundFactoriesPtr factories);

 private:
  // Starts one definition's sockets; none when nothing was built.
  std::optional<TaskHandle> start_listener(const InboundOpts& opts, ListenerEntry& entry, bool from_provider);
  // Starts a failed configured listener again after its delay, unless the
  // manager stops first.
  boost::asio::awaitable<void> retry_listener(InboundOpts opts, unsigned attempt);

  boost::asio::any_io_executor executor_;
  InboundDispatcherPtr dispatcher_;
  AuthenticatorPtr authenticator_;
  StopSignal stop_;
  InboundFactoriesPtr factories_;

  stream::AsyncRwLock listeners_lock_;
  ListenerTable listeners_;
  stream::AsyncRwLock provider_listeners_lock_;
  std::map<std::string, ListenerTable> provider_listeners_;
  stream::AsyncRwLock providers_lock_;
  std::map<std::string, InboundProviderPtr> providers_;
  // Touched on the manager's executor only.
  bool defer_provider_starts_ = false;
};

using InboundManagerPtr = std::shared_ptr<InboundManager>;

}  // namespace vexo::engine::inbound
