#include "engine/lib/reload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/log.hpp"
#include "engine/app/outbound/outbound_manager.hpp"
#include "engine/app/profile/cache_file.hpp"
#include "engine/lib/load.hpp"
#include "engine/lib/run_engine.hpp"
#include "engine/lib/runners.hpp"
#include "engine/stream/strand.hpp"

namespace vexo::engine::lib {

namespace asio = boost::asio;

namespace {
constexpr log::Logger kLog("vexo_wg_core::engine");
}  // namespace

struct ReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ReloadOutcome> value;
  bool closed = false;
  bool receiver_gone = false;
  std::vector<std::function<void()>> wakers;

  // Called with the mutex held; the wakers run after it is released.
  std::vector<std::function<void()>> finish() {
    closed = true;
    changed.notify_all();
    return std::exchange(wakers, {});
  }
};

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  if (!state_) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->closed) wake = state_->finish();
  }
  for (auto& w : wake) w();
  state_.reset();
}

bool ReplySender::send(ReloadOutcome outcome) {
  if (!state_) return false;
  std::vector<std::function<void()>> wake;
  bool delivered = false;
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->closed) {
      delivered = !state_->receiver_gone;
      state_->value = std::move(outcome);
      wake = state_->finish();
    }
  }
  for (auto& w : wake) w();
  state_.reset();
  return delivered;
}

ReplyReceiver::~ReplyReceiver() {
  if (!state_) return;
  std::lock_guard guard(state_->mutex);
  state_->receiver_gone = true;
}

std::optional<ReloadOutcome> ReplyReceiver::wait_blocking() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->closed; });
  return state_->value;
}

asio::awaitable<std::optional<ReloadOutcome>> ReplyReceiver::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto fired = std::make_shared<bool>(false);
  for (;;) {
    {
      std::lock_guard guard(state_->mutex);
      if (state_->closed) co_return state_->value;
      state_->wakers.push_back([executor, timer, fired] {
        asio::post(executor, [timer, fired] {
          *fired = true;
          timer->cancel();
        });
      });
    }
    while (!*fired) {
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    *fired = false;
  }
}

std::pair<ReplySender, ReplyReceiver> make_reply_slot() {
  auto state = std::make_shared<ReplyState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

struct ReloadSender::Shared {
  explicit Shared(std::shared_ptr<ReloadQueue> q) : queue(std::move(q)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  std::shared_ptr<ReloadQueue> queue;
  ~Shared() {
    if (queue) queue->close();
  }
};

ReloadSender::ReloadSender(std::shared_ptr<ReloadQueue> queue) : shared_(std::make_shared<Shared>(std::move(queue))) {}

asio::awaitable<bool> ReloadSender::send(ReloadRequest request) const {
  if (!shared_) co_return false;
  auto queue = shared_->queue;
  co_return co_await queue->push(std::move(request));
}

asio::awaitable<std::optional<ReloadRequest>> ReloadReceiver::receive() { co_return co_await queue_->pop(); }

void ReloadReceiver::close() { queue_->close(); }

std::pair<ReloadSender, ReloadReceiver> make_reload_channel(const asio::any_io_executor& executor) {
  auto queue = std::make_shared<ReloadQueue>(executor, 1);
  return {ReloadSender(queue), ReloadReceiver(queue)};
}

namespace {

// Weak: the shared state holds the server, whose state holds this hook.
asio::awaitable<ReloadOutcome> reload_through(std::weak_ptr<SharedState> weak, config::ConfigSource source,
                                              bool force) {
  auto shared = weak.lock();
  if (!shared) co_return std::unexpected(std::string(api::kReloadNotSignalled));
  co_return co_await request_reload(std::move(shared), std::move(source), force);
}

}  // namespace

api::ApiStatePtr make_api_state(const ComponentSet& set, const std::filesystem::path& working_dir,
                                const SharedStatePtr& shared) {
  auto state = std::make_shared<api::ApiState>();
  state->statistics = set.statistics;
  state->outbound_manager = set.outbound_manager;
  state->router = set.router;
  state->dispatcher = set.dispatcher;
  state->inbound_manager = set.inbound_manager;
  state->resolver = set.resolver;
  state->cache_store = set.cache_store;
  state->proxy_manager = set.proxy_manager;
  state->general = set.general;
  state->working_dir = working_dir;
  std::weak_ptr<SharedState> weak = shared;
  state->reload = [weak](config::ConfigSource source, bool force) {
    return reload_through(weak, std::move(source), force);
  };
  return state;
}

ComponentRunnerPtr make_api_server(const asio::any_io_executor& executor, const api::ApiSettings& settings,
                                   const ComponentSet& set, const std::filesystem::path& working_dir,
                                   const SharedStatePtr& shared, const inbound::StopSignal& cancel) {
  return std::make_shared<ApiServer>(executor, settings, make_api_state(set, working_dir, shared), cancel.child());
}

namespace {

// Closes the channel when the engine shuts down, so the task ends.
asio::awaitable<void> close_on_cancel(inbound::StopSignal cancel, std::shared_ptr<ReloadReceiver> receiver) {
  co_await cancel.wait();
  receiver->close();
}

// The stopped listeners (those the new set did not keep) give up their
// ports before the new set binds the same ones; connections they accepted
// are not waited for. Bounded, so a listener that hangs cannot hold up the
// switch-over for long.
asio::awaitable<void> wait_listeners_closed(const inbound::InboundManagerPtr& manager) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (int i = 0; i < 400; ++i) {
    auto listeners = co_await manager->get_listeners();
    bool any_active = false;
    for (const auto& l : listeners) any_active |= l.active;
    if (!any_active) co_return;
    timer.expires_after(std::chrono::milliseconds(5));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

asio::awaitable<std::expected<std::string, EngineError>> read_off_strand(std::filesystem::path path) {
  co_return config::read_config_file(path);
}

// Choices made on the running set while the new one was assembled (its
// store was read at the start of the assembly) carry over, as every earlier
// choice did through the file.
asio::awaitable<void> carry_selections(const ComponentSet& running, const ComponentSet& next) {
  if (!running.cache_store->remember_selections() || !next.cache_store->remember_selections()) co_return;
  const profile::Db was = co_await running.cache_store->snapshot();
  const profile::Db now = co_await next.cache_store->snapshot();
  for (const auto& [group, member] : was.selected) {
    auto same = now.selected.find(group);
    if (same != now.selected.end() && same->second == member) continue;
    auto selector = next.outbound_manager->selector_control(group);
    if (!selector) continue;
    auto selected = co_await selector->select(member);
    if (!selected) continue;
    co_await next.cache_store->remember_selection(group, member);
  }
}

void stop_set(const ComponentSet& set) {
  set.tun_runner->stop();
  set.dns_listener->stop();
  set.inbound_manager->stop_all_listeners();
}

}  // namespace

asio::awaitable<void> reload_config(ReloadTaskState state) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, close_on_cancel(state.cancel, state.receiver), asio::detached);

  for (;;) {
    auto next = co_await state.receiver->receive();
    // A request still queued at shutdown is dropped: its slot closes.
    if (!next || state.cancel.is_cancelled()) break;
    ReloadRequest request = std::move(*next);

    kLog.info("reloading config");
    if (const auto* file = std::get_if<config::ConfigFile>(&request.source)) {
      // Read on a worker of the pool, not on the control strand that serves
      // the control API and the listeners' tasks.
      std::filesystem::path path = file->path;
      auto pool = stream::new_strand(executor);
      // Named before the co_await (GCC 12).
      auto reading = read_off_strand(std::move(path));
      auto read = co_await asio::co_spawn(pool, std::move(reading), asio::use_awaitable);
      if (!read) {
        std::string text = read.error().display();
        kLog.error(fmt::format("failed to reload config: {}", text));
        request.reply.send(std::unexpected(std::move(text)));
        continue;
      }
      request.source = config::ConfigText{std::move(*read)};
    }
    auto loaded = lib::load_config(std::move(request.source));
    if (!loaded) {
      // The display text never quotes the configuration (it holds secrets).
      std::string text = loaded.error().display();
      kLog.error(fmt::format("failed to reload config: {}", text));
      request.reply.send(std::unexpected(std::move(text)));
      continue;
    }
    api::ApiSettings controller = api_settings_of(loaded->general);
    loaded->data_folders = state.data_folders;
    // Without its control socket the engine could be reached by nothing but
    // a signal: a configuration that drops it is not applied.
    if (state.controller.external_controller_ipc && !controller.external_controller_ipc) {
      std::string text = "the new configuration has no external-controller-ipc: the control socket would be gone";
      kLog.error(fmt::format("failed to reload config: {}", text));
      request.reply.send(std::unexpected(std::move(text)));
      continue;
    }

    auto assembled = co_await create_components(std::move(*loaded), state.working_dir);
    if (!assembled) {
      std::string text = assembled.error().display();
      kLog.error(fmt::format("failed to apply the new config: {}", text));
      // The failed assembly's store took the file over when it opened; the
      // running store takes it back and writes its own content now.
      state.running.cache_store->reclaim_file();
      co_await state.running.cache_store->flush();
      request.reply.send(std::unexpected(std::move(text)));
      continue;
    }
    ComponentSet next_set = std::move(*assembled);

    // A listener that cannot bind fails the reload, before anything of the
    // running set is touched: its old listener serves on.
    auto unbindable = co_await next_set.inbound_manager->unbindable_listeners(*state.running.inbound_manager,
                                                                              !request.force);
    if (!unbindable.empty()) {
      std::string text = fmt::format("listen failed: {}", fmt::join(unbindable, "; "));
      kLog.error(fmt::format("failed to apply the new config: {}", text));
      next_set.inbound_manager->stop_all_listeners();
      co_await next_set.cache_store->close();
      state.running.cache_store->reclaim_file();
      co_await state.running.cache_store->flush();
      request.reply.send(std::unexpected(std::move(text)));
      continue;
    }

    publish_corporate_layer(*state.slot, next_set.corporate_layer);
    // Listeners whose definitions did not change stay open: the new manager
    // takes them over before the old set stops, so their ports never close,
    // and from here on they hand connections to the new components. Done
    // before the reply, so that a connection made once the reload has
    // answered follows the new rules.
    if (!request.force) co_await next_set.inbound_manager->keep_listeners_of(*state.running.inbound_manager);
    request.reply.send(ReloadOutcome{});

    stop_set(state.running);
    auto stopped_manager = state.running.inbound_manager;
    co_await wait_listeners_closed(stopped_manager);
    // The old runner lets go of the adapter before the new one opens it
    // (the kernel gives a TUN device to one owner at a time); the join is
    // bounded, so a runner that hangs cannot hold the reload.
    co_await state.running.tun_runner->join();

    next_set.tun_runner->start();
    next_set.dns_listener->start();
    next_set.inbound_manager->spawn_start_all_listeners();

    ComponentRunnerPtr api_server;

    bool shut_down = false;
    {
      auto guard = co_await state.shared->lock.write();
      auto& record = state.shared->record;
      shut_down = record.shut_down;
      if (!shut_down) {
        record.tun_runner = next_set.tun_runner;
        record.dns_listener = next_set.dns_listener;
        record.inbound_manager = next_set.inbound_manager;
        record.cache_store = next_set.cache_store;
        // Last before the control API serves the new set, so that no choice
        // falls between the two.
        co_await carry_selections(state.running, next_set);
        // The same endpoint stays open and serves the new set from the next
        // request on: a client never finds it missing between two sets.
        auto running_api = std::dynamic_pointer_cast<ApiServer>(state.api_server);
        if (running_api &&
            running_api->replace(controller, make_api_state(next_set, state.working_dir, state.shared))) {
          api_server = state.api_server;
        } else {
          api_server = make_api_server(executor, controller, next_set, state.working_dir, state.shared, state.cancel);
          state.api_server->stop();
          co_await state.api_server->join();
          api_server->start();
        }
        record.api_server = api_server;
      }
    }
    // The replaced store no longer owns the file; closing ends its save task.
    auto replaced_store = state.running.cache_store;
    co_await replaced_store->close();
    state.running = std::move(next_set);
    state.api_server = std::move(api_server);
    state.controller = std::move(controller);
    if (shut_down) {
      // The teardown ran during the switch-over and saw the replaced set.
      stop_set(state.running);
      co_await state.running.cache_store->close();
      break;
    }
  }
}

}  // namespace vexo::engine::lib
