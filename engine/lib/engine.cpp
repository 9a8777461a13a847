#include "engine/lib/engine.hpp"

#include <pthread.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/lib/run_engine.hpp"
#include "engine/stream/context_ring.hpp"
#include "engine/stream/strand.hpp"

namespace vexo::engine::lib {

namespace asio = boost::asio;

struct EngineRuntime::State {
  std::mutex mutex;
  std::condition_variable changed;
  // The control plane's strand, set while the runtime accepts work.
  std::optional<asio::any_io_executor> control;
  SharedStatePtr shared;
  bool serving = false;
  bool finished = false;
  std::optional<EngineError> error;
  inbound::StopSignal shutdown;
  EngineRuntime::ExitHandler on_exit;
  std::thread thread;
};

namespace {

// The runtime whose pool the calling thread belongs to, if any.
thread_local const EngineRuntime::State* t_runtime = nullptr;

// One loop per core, at least two; the first two (the owner's and one
// worker's) run from the start, the ring starts the others when the work
// asks for them (engine/stream/context_ring.hpp).
unsigned runtime_loops() { return std::max(2u, std::thread::hardware_concurrency()); }
constexpr unsigned kLoopsAtStart = 2;

// The runtime's io_contexts, one per thread, joined in a ring.
class Contexts {
 public:
  explicit Contexts(unsigned count) {
    for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Context>());
  }
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
  // A task waiting on one context can hold sockets and timers of another:
  // every context drops its tasks before any of them is destroyed.
  ~Contexts() {
    for (auto& context : contexts_) context->shut_down();
  }

  std::size_t size() const { return contexts_.size(); }
  std::vector<asio::io_context*> all() {
    std::vector<asio::io_context*> out;
    for (auto& context : contexts_) out.push_back(context.get());
    return out;
  }
  asio::io_context& at(std::size_t i) { return *contexts_.at(i); }

  void stop() {
    for (auto& context : contexts_) context->stop();
  }

  // With every thread but this one gone: runs what is ready on every
  // context, a few rounds, as long as something runs.
  void poll_all() {
    for (auto& context : contexts_) context->restart();
    for (int round = 0; round < 4; ++round) {
      std::size_t ran = 0;
      for (auto& context : contexts_) ran += context->poll();
      if (ran == 0) break;
    }
  }

 private:
  // An io_context run by one thread, whose shutdown can be asked for before
  // its destruction.
  class Context final : public asio::io_context {
   public:
    Context() : asio::io_context(1) {}
    void shut_down() { shutdown(); }
  };
  std::vector<std::unique_ptr<Context>> contexts_;
};

// The threads of the loops: loop 0 is run by the engine thread, each other
// one by a worker started when the ring asks for it, until the run ends.
class LoopThreads {
 public:
  LoopThreads(Contexts& contexts, const EngineRuntime::State* runtime)
      : contexts_(contexts), runtime_(runtime), clocks_(contexts.size()) {
    clockid_t own{};
    if (pthread_getcpuclockid(pthread_self(), &own) == 0) clocks_[0] = own;
  }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;
  ~LoopThreads() { join_all(); }

  // Starts the worker of loop `i`, unless the run is ending.
  bool start(std::size_t i) {
    std::lock_guard guard(mutex_);
    if (closed_ || i == 0 || i >= contexts_.size()) return false;
    try {
      keep_.push_back(asio::make_work_guard(contexts_.at(i)));
      threads_.emplace_back([this, i] {
        const std::string name = "clash-rt-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        t_runtime = runtime_;
        contexts_.at(i).run();
      });
    } catch (const std::exception&) {
      if (keep_.size() > threads_.size()) keep_.pop_back();
      return false;
    }
    clockid_t clock{};
    if (pthread_getcpuclockid(threads_.back().native_handle(), &clock) == 0) clocks_[i] = clock;
    return true;
  }

  std::optional<stream::RingGrowth::Nanos> cpu(std::size_t i) {
    std::lock_guard guard(mutex_);
    if (i >= clocks_.size() || !clocks_[i]) return std::nullopt;
    return stream::cpu_clock_nanos(*clocks_[i]);
  }

  // Once the contexts are stopped: no new worker, every one joined.
  void join_all() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
      threads.swap(threads_);
      // A thread's clock id is no use once it is joined.
      for (std::size_t i = 1; i < clocks_.size(); ++i) clocks_[i].reset();
    }
    for (auto& thread : threads) thread.join();
    std::lock_guard guard(mutex_);
    keep_.clear();
  }

 private:
  Contexts& contexts_;
  const EngineRuntime::State* runtime_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_;
  std::vector<std::optional<clockid_t>> clocks_;
};

// On the control strand: the request with its reply goes to the reload
// task; a request that never reaches it closes its slot when dropped.
asio::awaitable<void> send_reload(SharedStatePtr shared, config::ConfigSource source, ReplySender reply) {
  ReloadSender sender;
  {
    auto guard = co_await shared->lock.read();
    sender = shared->record.reload_sender;
  }
  ReloadRequest request{std::move(source), std::move(reply)};
  co_await sender.send(std::move(request));
}

void engine_thread(std::shared_ptr<EngineRuntime::State> state, config::InternalConfig config,
                   std::filesystem::path working_dir) {
  // The name the adapter and diagnostics look for (at most 15 characters).
  pthread_setname_np(pthread_self(), "clash-rt");
  t_runtime = state.get();
  {
    // One io_context per thread (see engine/stream/context_ring.hpp); the
    // first is run by this thread and holds the control strand.
    Contexts contexts(runtime_loops());
    LoopThreads threads(contexts, state.get());
    {
      stream::RingGrowth growth;
      growth.start_loop = [&threads](std::size_t i) { return threads.start(i); };
      growth.loop_cpu = [&threads](std::size_t i) { return threads.cpu(i); };
      const auto ring = contexts.all();
      stream::join_context_ring(ring, kLoopsAtStart, std::move(growth));
    }
    asio::io_context& io = contexts.at(0);
    const asio::any_io_executor control = asio::make_strand(io);
    {
      std::lock_guard guard(state->mutex);
      state->control = control;
    }
    RunHooks hooks;
    hooks.on_serving = [raw = state.get()](const SharedStatePtr& shared) {
      std::lock_guard guard(raw->mutex);
      raw->shared = shared;
      raw->serving = true;
      raw->changed.notify_all();
    };
    asio::co_spawn(control, run_engine(std::move(config), std::move(working_dir), state->shutdown, std::move(hooks)),
                   [raw = state.get(), &contexts](std::exception_ptr failure, std::expected<void, EngineError> result) {
                     std::lock_guard guard(raw->mutex);
                     if (failure) {
                       raw->error = EngineError::Other("the engine run failed unexpectedly");
                     } else if (!result) {
                       raw->error = result.error();
                     }
                     raw->finished = true;
                     // No new work from here on; what is still queued is
                     // dropped with the runtime.
                     raw->control.reset();
                     raw->changed.notify_all();
                     contexts.stop();
                   });
    // The workers' contexts wait for work until the run's end stops them.
    for (unsigned i = 1; i < kLoopsAtStart && i < contexts.size(); ++i) threads.start(i);
    io.run();
    threads.join_all();
    // Let the stopped components write their closing lines before the runtime
    // ends every task that is still alive (on this thread alone now).
    contexts.poll_all();
    // The components hold executors of this runtime, which must go before it.
    SharedStatePtr shared;
    {
      std::lock_guard guard(state->mutex);
      shared = std::move(state->shared);
      state->control.reset();
    }
    shared.reset();
  }
  t_runtime = nullptr;
  std::optional<EngineError> error;
  {
    std::lock_guard guard(state->mutex);
    error = state->error;
  }
  if (state->on_exit) {
    if (error) {
      state->on_exit(std::unexpected(std::move(*error)));
    } else {
      state->on_exit({});
    }
  }
}

}  // namespace

EngineRuntime::EngineRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}

EngineRuntime::~EngineRuntime() { shutdown(); }

std::unique_ptr<EngineRuntime> EngineRuntime::launch(config::InternalConfig config, std::filesystem::path working_dir,
                                                     stream::StopSignal stop, ExitHandler on_exit) {
  auto state = std::make_shared<State>();
  state->shutdown = std::move(stop);
  state->on_exit = std::move(on_exit);
  state->thread = std::thread(engine_thread, state, std::move(config), std::move(working_dir));
  return std::unique_ptr<EngineRuntime>(new EngineRuntime(std::move(state)));
}

std::expected<std::unique_ptr<EngineRuntime>, EngineError> EngineRuntime::start(config::InternalConfig config,
                                                                                std::filesystem::path working_dir) {
  auto state = std::make_shared<State>();
  State* raw = state.get();
  raw->thread = std::thread(engine_thread, state, std::move(config), std::move(working_dir));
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
  // The wait below would block a thread that may have to answer.
  if (t_runtime == state_.get()) {
    return std::unexpected(std::string("reload must not be called on the engine thread"));
  }
  auto [reply, waiter] = make_reply_slot();
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->control || !state_->shared) return std::unexpected(std::string("the engine is not running"));
    asio::co_spawn(*state_->control, send_reload(state_->shared, std::move(source), std::move(reply)), asio::detached);
  }
  auto outcome = waiter.wait_blocking();
  if (!outcome) return std::unexpected(std::string("config reload ended without reporting an outcome"));
  return *outcome;
}

void EngineRuntime::shutdown() {
  if (!state_) return;
  state_->shutdown.cancel();
  if (state_->thread.joinable()) {
    // From one of the runtime's own threads the join would wait for itself.
    if (t_runtime == state_.get()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
}

}  // namespace vexo::engine::lib
