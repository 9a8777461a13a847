#include "engine/lib/run_engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/log/log.hpp"
#include "engine/lib/runners.hpp"

namespace vexo::engine::lib {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::engine");

// Ends the run's wait on Ctrl-C. The task holds the set itself, so that a
// completion that comes after the run went on finds it alive.
asio::awaitable<void> stop_on_interrupt(std::shared_ptr<asio::signal_set> signals, inbound::StopSignal interrupted) {
  auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)number;
  if (!ec) interrupted.cancel();
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> run_engine(config::InternalConfig config,
                                                             std::filesystem::path working_dir,
                                                             inbound::StopSignal shutdown, RunHooks hooks) {
  auto executor = co_await asio::this_coro::executor;

  api::ApiSettings controller = api_settings_of(config.general);
  const config::LogLevel log_level = config.general.log_level;
  auto slot = std::make_shared<corporate::CorporateLayerSlot>();

  std::vector<std::filesystem::path> data_folders = config.data_folders;
  auto assembled = co_await create_components(std::move(config), working_dir);
  if (!assembled) co_return std::unexpected(assembled.error());
  ComponentSet set = std::move(*assembled);

  publish_corporate_layer(*slot, set.corporate_layer);

  auto [sender, receiver] = make_reload_channel(executor);

  auto shared = std::make_shared<SharedState>();
  shared->record.working_dir = lossy_path_text(working_dir);
  shared->record.tun_runner = set.tun_runner;
  shared->record.dns_listener = set.dns_listener;
  shared->record.reload_sender = std::move(sender);
  shared->record.log_level = log_level;
  shared->record.inbound_manager = set.inbound_manager;
  shared->record.cache_store = set.cache_store;

  auto api_server = make_api_server(executor, controller, set, working_dir, shared, shutdown);
  api_server->start();
  shared->record.api_server = api_server;

  set.tun_runner->start();
  set.dns_listener->start();
  set.inbound_manager->spawn_start_all_listeners();

  ReloadTaskState task{working_dir,
                       set,
                       std::make_shared<ReloadReceiver>(std::move(receiver)),
                       slot,
                       shared,
                       shutdown.child(),
                       api_server,
                       std::move(data_folders),
                       controller};
  asio::co_spawn(executor, reload_config(std::move(task)), asio::detached);

  // Ctrl-C ends the run like the shutdown signal. Watched before anyone
  // learns that the engine serves, so an early interrupt is not missed.
  //
  // One plain wait on a child of the shutdown signal, which the interrupt
  // cancels, rather than a race of two waits (`a || b`): the race cancelled
  // its losing wait through co_spawn's cancellation handler, which in this
  // Boost hands the emit to the executor as a bare pointer into a recycled
  // slot block, and under the sanitizers a shutdown while the accept loop
  // churned those blocks on EMFILE called into a reused one.
  auto signals = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (ec) co_return std::unexpected(EngineError::Io(ec.message()));
  inbound::StopSignal interrupted = shutdown.child();
  asio::co_spawn(executor, stop_on_interrupt(signals, interrupted), asio::detached);

  if (hooks.on_serving) hooks.on_serving(shared);
  co_await interrupted.wait();
  signals->cancel(ec);

  kLog.info("shutdown signal received, tearing down runtime components");
  close_corporate_layer_slot(*slot);

  // The running components: after a reload these are the ones it started.
  ComponentRunnerPtr tun;
  ComponentRunnerPtr dns;
  inbound::InboundManagerPtr inbound;
  ComponentRunnerPtr api;
  std::shared_ptr<profile::CacheStore> store;
  {
    auto guard = co_await shared->lock.write();
    auto& record = shared->record;
    record.shut_down = true;
    tun = record.tun_runner;
    dns = record.dns_listener;
    inbound = record.inbound_manager;
    api = record.api_server;
    store = record.cache_store;
    // The reload task ends once its channel is closed.
    record.reload_sender = ReloadSender();
  }
  tun->stop();
  co_await tun->join();
  dns->stop();
  inbound->stop_all_listeners();
  api->stop();
  co_await api->join();
  // The last save of the running store.
  co_await store->close();
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<ReloadOutcome> request_reload(SharedStatePtr shared, config::ConfigSource source, bool force) {
  ReloadSender sender;
  {
    auto guard = co_await shared->lock.read();
    sender = shared->record.reload_sender;
  }
  auto [reply, waiter] = make_reply_slot();
  ReloadRequest request{std::move(source), std::move(reply), force};
  bool sent = co_await sender.send(std::move(request));
  if (!sent) co_return std::unexpected(std::string("could not signal config reload"));
  auto outcome = co_await waiter.wait();
  if (!outcome) co_return std::unexpected(std::string("config reload ended without reporting an outcome"));
  co_return *outcome;
}

}  // namespace vexo::engine::lib
