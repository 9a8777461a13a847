#include "engine/lib/engine.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/lib/run_engine.hpp"

namespace vexo::engine::lib {

namespace asio = boost::asio;

struct EngineRuntime::State {
  std::mutex mutex;
  std::condition_variable changed;
  // Set while the engine thread's runtime accepts work.
  asio::io_context* io = nullptr;
  SharedStatePtr shared;
  bool serving = false;
  bool finished = false;
  std::optional<EngineError> error;
  inbound::StopSignal shutdown;
  std::thread thread;
  std::thread::id thread_id;
};

namespace {

// On the engine thread: the request with its reply goes to the reload task;
// a request that never reaches it closes its slot when dropped.
asio::awaitable<void> send_reload(SharedStatePtr shared, config::ConfigSource source, ReplySender reply) {
  ReloadSender sender;
  {
    auto guard = co_await shared->lock.read();
    sender = shared->record.reload_sender;
  }
  ReloadRequest request{std::move(source), std::move(reply)};
  co_await sender.send(std::move(request));
}

void engine_thread(EngineRuntime::State* state, config::InternalConfig config, std::filesystem::path working_dir) {
  // The name the adapter and diagnostics look for (at most 15 characters).
  pthread_setname_np(pthread_self(), "clash-rt");
  {
    asio::io_context io(1);
    {
      std::lock_guard guard(state->mutex);
      state->io = &io;
    }
    RunHooks hooks;
    hooks.on_serving = [state](const SharedStatePtr& shared) {
      std::lock_guard guard(state->mutex);
      state->shared = shared;
      state->serving = true;
      state->changed.notify_all();
    };
    asio::co_spawn(io, run_engine(std::move(config), std::move(working_dir), state->shutdown, std::move(hooks)),
                   [state, &io](std::exception_ptr failure, std::expected<void, EngineError> result) {
                     std::lock_guard guard(state->mutex);
                     if (failure) {
                       state->error = EngineError::Other("the engine run failed unexpectedly");
                     } else if (!result) {
                       state->error = result.error();
                     }
                     state->finished = true;
                     // No new work from here on; what is still queued is
                     // dropped with the runtime.
                     state->io = nullptr;
                     state->changed.notify_all();
                     io.stop();
                   });
    io.run();
    // Let the stopped components write their closing lines before the runtime
    // ends every task that is still alive.
    io.restart();
    for (int i = 0; i < 4 && io.poll() > 0; ++i) {
    }
  }
  std::lock_guard guard(state->mutex);
  state->shared.reset();
}

}  // namespace

EngineRuntime::EngineRuntime(std::unique_ptr<State> state) : state_(std::move(state)) {}

EngineRuntime::~EngineRuntime() { shutdown(); }

std::expected<std::unique_ptr<EngineRuntime>, EngineError> EngineRuntime::start(
    config::InternalConfig config, std::filesystem::path working_dir) {
  auto state = std::make_unique<State>();
  State* raw = state.get();
  raw->thread = std::thread(engine_thread, raw, std::move(config), std::move(working_dir));
  raw->thread_id = raw->thread.get_id();
  std::unique_lock lock(raw->mutex);
  raw->changed.wait(lock, [&] { return raw->serving || raw->finished; });
  if (!raw->serving) {
    lock.unlock();
    raw->thread.join();
    return std::unexpected(raw->error.value_or(EngineError::Other("the engine ended during start-up")));
  }
  lock.unlock();
  return std::unique_ptr<EngineRuntime>(new EngineRuntime(std::move(state)));
}

std::expected<void, std::string> EngineRuntime::reload(config::ConfigSource source) {
  // The wait below would block the very thread that has to answer.
  if (std::this_thread::get_id() == state_->thread_id) {
    return std::unexpected(std::string("reload must not be called on the engine thread"));
  }
  auto [reply, waiter] = make_reply_slot();
  {
    std::lock_guard guard(state_->mutex);
    if (state_->io == nullptr || !state_->shared) return std::unexpected(std::string("the engine is not running"));
    asio::co_spawn(*state_->io, send_reload(state_->shared, std::move(source), std::move(reply)), asio::detached);
  }
  auto outcome = waiter.wait_blocking();
  if (!outcome) return std::unexpected(std::string("config reload ended without reporting an outcome"));
  return *outcome;
}

void EngineRuntime::shutdown() {
  if (!state_) return;
  state_->shutdown.cancel();
  if (state_->thread.joinable()) {
    if (state_->thread_id == std::this_thread::get_id()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
}

}  // namespace vexo::engine::lib
