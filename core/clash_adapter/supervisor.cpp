#include "core/clash_adapter/supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/auto_group/blocking.hpp"
#include "core/clash_adapter/controller_client.hpp"
#include "core/clash_adapter/neighbours.hpp"
#include "core/clash_adapter/run_parts.hpp"
#include "base/log/log.hpp"
#include "core/records/app_state.hpp"
#include "engine/app/api/records/controller_answers.hpp"
#include "core/records/wg_error.hpp"
#include "core/records/preset_selection.hpp"
#include "engine/app/net/outbound_interface.hpp"
#include "engine/lib/engine.hpp"
#include "engine/stream/async_queue.hpp"

namespace vexo::core::clash_adapter {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::clash_adapter::supervisor"};

// ---- The default engine: EngineRuntime on "clash-rt" ----

class RuntimeThread final : public EngineThread {
 public:
  explicit RuntimeThread(std::unique_ptr<engine::lib::EngineRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::optional<std::string> join() override {
    // The stop signal has fired by now; this only waits for the threads.
    runtime_->shutdown();
    return std::nullopt;
  }

 private:
  std::unique_ptr<engine::lib::EngineRuntime> runtime_;
};

class RuntimeLauncher final : public EngineLauncher {
 public:
  std::expected<std::unique_ptr<EngineThread>, std::string> launch(EngineStart start,
                                                                   EngineExitHandler on_exit) override {
    apply_connection_pool_switch();
    try {
      auto runtime = engine::lib::EngineRuntime::launch(
          std::move(start.config), start.working_dir, start.stop,
          [on_exit = std::move(on_exit)](std::expected<void, engine::EngineError> result) {
            if (result) {
              on_exit({});
            } else {
              on_exit(std::unexpected(result.error().display()));
            }
          });
      return std::make_unique<RuntimeThread>(std::move(runtime));
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("clash runtime build: ") + e.what());
    }
  }
};

std::mutex g_seams_mutex;
std::shared_ptr<EngineLauncher> g_launcher;
SupervisorTimings g_timings;

// ---- The exit channel ----

using ExitQueue = engine::stream::AsyncQueue<EngineExit>;

// The engine thread's end of the exit channel: one value at most, and the
// channel closes when the sender goes, sent or not.
class ExitSender {
 public:
  explicit ExitSender(std::shared_ptr<ExitQueue> queue) : queue_(std::move(queue)) {}
  ExitSender(const ExitSender&) = delete;
  ExitSender& operator=(const ExitSender&) = delete;
  ~ExitSender() { queue_->close(); }
  void send(EngineExit exit) {
    queue_->try_push(exit);
    queue_->close();
  }

 private:
  std::shared_ptr<ExitQueue> queue_;
};

// ---- Races ----

struct Cancelled {};
struct TimedOut {};
template <typename T>
using Raced = std::variant<Cancelled, TimedOut, T>;

// `work` raced against the run's cancellation (which wins a tie) and the
// deadline.
template <typename T>
asio::awaitable<Raced<T>> race(RunToken cancel, Clock::time_point deadline, asio::awaitable<T> work) {
  if (cancel.is_cancelled()) co_return Cancelled{};
  if (Clock::now() >= deadline) co_return TimedOut{};
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto contest = (cancel.wait() || timer.async_wait(asio::use_awaitable)) || std::move(work);
  auto winner = co_await std::move(contest);
  if (cancel.is_cancelled() || winner.index() == 0) co_return Cancelled{};
  if (winner.index() == 1) co_return TimedOut{};
  co_return Raced<T>(std::in_place_index<2>, std::move(std::get<2>(winner)));
}

// The exit channel has a value or is closed; nothing is taken from it.
asio::awaitable<bool> exit_readable(std::shared_ptr<ExitQueue> exit) {
  co_await exit->wait_readable();
  co_return true;
}

asio::awaitable<bool> sleep_for(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

// A pause that the cancellation (first) or the deadline cuts short.
asio::awaitable<Raced<bool>> pause(RunToken cancel, Clock::time_point deadline, std::chrono::milliseconds length) {
  auto sleeping = sleep_for(length);
  auto raced = race(std::move(cancel), deadline, std::move(sleeping));
  co_return co_await std::move(raced);
}

using IpcAnswer = std::expected<IpcResponse, IpcError>;

// A failure thrown by the exchange is a transport error like any other.
asio::awaitable<IpcAnswer> guarded_request(std::string pipe, std::string secret, IpcRequest request) {
  try {
    auto exchange = ipc_request(std::move(pipe), std::move(secret), std::move(request));
    co_return co_await std::move(exchange);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(IpcError{e.code().message()});
  }
}

asio::awaitable<Raced<IpcAnswer>> raced_request(RunToken cancel, Clock::time_point deadline, std::string pipe,
                                                std::string secret, IpcRequest request) {
  auto exchange = guarded_request(std::move(pipe), std::move(secret), std::move(request));
  auto raced = race(std::move(cancel), deadline, std::move(exchange));
  co_return co_await std::move(raced);
}

bool success_status(unsigned status) { return status >= 200 && status < 300; }

// ---- The run ----

enum class Readiness { Ready, TimedOut, Cancelled };

enum class VerdictKind { Registered, NotRegistered, Unverified, Cancelled };
struct Verdict {
  VerdictKind kind = VerdictKind::Unverified;
  std::string reason;
};

// What came of the wait for a WireGuard tunnel's first handshake.
enum class HandshakeKind { Done, NotWireguard, Unasked, Failed, Cancelled };
struct HandshakeWait {
  HandshakeKind kind = HandshakeKind::Unasked;
  std::string text;  // the failure, or why the engine could not be asked
};

// What the engine's end of the run looked like: a status, none (the
// channel closed without one), or no sign within the limit.
struct NoStatus {};
using ExitSeen = std::variant<EngineExit, NoStatus, TimedOut>;

class Supervisor {
 public:
  Supervisor(ClashWorkerConfig worker, std::string secret, AdapterRuntime runtime)
      : worker_(std::move(worker)),
        secret_(std::move(secret)),
        runtime_(std::move(runtime)),
        timings_(supervisor_timings()),
        full_tunnel_(worker_.failure_flag.has_value()),
        failure_(full_tunnel_ ? *worker_.failure_flag : std::make_shared<std::atomic<bool>>(false)) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<Readiness> probe_ready();
  asio::awaitable<Verdict> verify_outbound();
  asio::awaitable<HandshakeWait> await_handshake();
  asio::awaitable<ExitSeen> await_exit();
  asio::awaitable<void> join_thread();
  asio::awaitable<void> shutdown_thread() {
    co_await await_exit();
    co_await join_thread();
  }
  asio::awaitable<void> apply_system_proxy();
  asio::awaitable<void> restore_system_proxy();
  void start_side_tasks();
  asio::awaitable<void> clear_outbound_interface();
  asio::awaitable<void> send_disconnected();
  asio::awaitable<void> finish();

  ClashWorkerConfig worker_;
  std::string secret_;
  AdapterRuntime runtime_;
  SupervisorTimings timings_;
  bool full_tunnel_;
  FailureFlag failure_;
  RunToken engine_stop_;
  std::shared_ptr<ExitQueue> exit_;
  std::unique_ptr<EngineThread> thread_;
  engine::inbound::TaskHandle pin_;
  engine::inbound::TaskHandle stream_;
  engine::inbound::TaskHandle refresher_;
  // The snapshot this run answers for (fault-tolerant restore when the
  // stored copy could not be written).
  std::optional<records::SystemProxySnapshot> proxy_snapshot_;
};

asio::awaitable<Readiness> Supervisor::probe_ready() {
  const auto deadline = Clock::now() + timings_.readiness;
  for (;;) {
    if (worker_.cancel.is_cancelled()) co_return Readiness::Cancelled;
    if (Clock::now() >= deadline) co_return Readiness::TimedOut;
    auto asking = raced_request(worker_.cancel, deadline, worker_.pipe_name, secret_, get_version_request());
    auto answer = co_await std::move(asking);
    if (std::holds_alternative<Cancelled>(answer)) co_return Readiness::Cancelled;
    if (std::holds_alternative<TimedOut>(answer)) co_return Readiness::TimedOut;
    const auto& response = std::get<2>(answer);
    if (response && success_status(response->status)) co_return Readiness::Ready;
    auto waiting = pause(worker_.cancel, deadline, timings_.readiness_retry);
    auto waited = co_await std::move(waiting);
    if (std::holds_alternative<Cancelled>(waited)) co_return Readiness::Cancelled;
    if (std::holds_alternative<TimedOut>(waited)) co_return Readiness::TimedOut;
  }
}

asio::awaitable<Verdict> Supervisor::verify_outbound() {
  Verdict verdict{VerdictKind::Unverified, "not asked"};
  const std::string target = "/proxies/" + records::percent_encode_all(worker_.outbound_name);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) {
      auto waiting = pause(worker_.cancel, Clock::now() + 2 * timings_.verify_pause, timings_.verify_pause);
      auto waited = co_await std::move(waiting);
      if (!std::holds_alternative<bool>(waited)) co_return Verdict{VerdictKind::Cancelled, verdict.reason};
    }
    // Each try is bounded too: a controller that stops answering must not
    // hold the run (and the slot) past a disconnect.
    const auto deadline = Clock::now() + timings_.verify_request;
    auto asking = raced_request(worker_.cancel, deadline, worker_.pipe_name, secret_, get_request(target));
    auto answer = co_await std::move(asking);
    if (std::holds_alternative<Cancelled>(answer)) co_return Verdict{VerdictKind::Cancelled, verdict.reason};
    if (std::holds_alternative<TimedOut>(answer)) {
      verdict.reason = fmt::format("ipc request timed out after {}ms", timings_.verify_request.count());
      continue;
    }
    const auto& response = std::get<2>(answer);
    if (!response) {
      verdict.reason = "ipc transport: " + response.error().text;
    } else if (success_status(response->status)) {
      co_return Verdict{VerdictKind::Registered, {}};
    } else if (response->status == 404) {
      co_return Verdict{VerdictKind::NotRegistered, {}};
    } else {
      verdict.reason = fmt::format("unexpected status {}", response->status);
    }
  }
  co_return verdict;
}

// The engine bounds the wait by the handshake limit; the exchange gets the
// request limit on top before it counts as unanswered.
asio::awaitable<HandshakeWait> Supervisor::await_handshake() {
  const auto limit = static_cast<std::uint32_t>(timings_.handshake.count());
  auto body = records::write_handshake_request(records::HandshakeRequest{worker_.outbound_name, limit});
  if (!body) co_return HandshakeWait{HandshakeKind::Unasked, "build request: " + body.error()};
  const auto deadline = Clock::now() + timings_.handshake + timings_.verify_request;
  auto asking = raced_request(worker_.cancel, deadline, worker_.pipe_name, secret_,
                              json_request("POST", "/vexo/handshake", std::move(*body)));
  auto answer = co_await std::move(asking);
  if (std::holds_alternative<Cancelled>(answer)) co_return HandshakeWait{HandshakeKind::Cancelled, {}};
  if (std::holds_alternative<TimedOut>(answer)) {
    co_return HandshakeWait{HandshakeKind::Unasked, "the engine did not answer the handshake wait"};
  }
  const auto& response = std::get<2>(answer);
  if (!response) co_return HandshakeWait{HandshakeKind::Unasked, "ipc transport: " + response.error().text};
  if (!success_status(response->status)) {
    co_return HandshakeWait{HandshakeKind::Unasked, fmt::format("unexpected status {}", response->status)};
  }
  auto read = records::read_handshake_answer(response->body);
  if (!read) co_return HandshakeWait{HandshakeKind::Unasked, "the answer does not read: " + read.error()};
  if (!read->wireguard) co_return HandshakeWait{HandshakeKind::NotWireguard, {}};
  if (!read->error) co_return HandshakeWait{HandshakeKind::Done, {}};
  // The user-facing form of a handshake that never came; the engine's
  // detail goes to the log.
  kLog.warn("no handshake from the WireGuard server", {{"error", *read->error}});
  if (read->timed_out) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timings_.handshake).count();
    co_return HandshakeWait{HandshakeKind::Failed,
                            records::WgError::HandshakeTimeout(static_cast<std::uint64_t>(secs)).display()};
  }
  co_return HandshakeWait{HandshakeKind::Failed, *read->error};
}

asio::awaitable<ExitSeen> Supervisor::await_exit() {
  auto readable = exit_readable(exit_);
  auto waiting = race(RunToken(), Clock::now() + timings_.exit_wait, std::move(readable));
  auto seen = co_await std::move(waiting);
  if (std::holds_alternative<bool>(seen)) {
    auto popping = exit_->pop();
    auto value = co_await std::move(popping);
    if (value) co_return ExitSeen(std::in_place_index<0>, std::move(*value));
    kLog.warn("clash thread exit_tx dropped without send (panic?)");
    co_return NoStatus{};
  }
  kLog.warn(fmt::format(
      "clash thread did not signal exit within {}s of cancel — proceeding to join anyway; the runtime will drop and "
      "abort residual tasks when the thread eventually exits.",
      std::chrono::duration_cast<std::chrono::seconds>(timings_.exit_wait).count()));
  co_return TimedOut{};
}

asio::awaitable<void> Supervisor::join_thread() {
  if (!thread_) co_return;
  EngineThread* thread = thread_.get();
  try {
    auto joining = auto_group::run_blocking(runtime_.blocking, [thread] { return thread->join(); });
    auto payload = co_await std::move(joining);
    if (payload) {
      kLog.warn("clash thread panicked", {{"payload", *payload}});
    } else {
      kLog.debug("clash thread joined cleanly");
    }
  } catch (const std::exception& e) {
    kLog.warn("spawn_blocking for clash-thread join failed", {{"error", std::string(e.what())}});
  }
  thread_.reset();
}

asio::awaitable<void> Supervisor::apply_system_proxy() {
  const records::AppState state = records::get_app_state();
  auto applied = neighbours()->system_proxy_apply(state.system_proxy_mode, state);
  if (!applied) {
    if (const auto* text = std::get_if<std::string>(&applied.error())) {
      kLog.warn("system_proxy::apply failed; continuing", {{"error", *text}});
    } else {
      kLog.debug("system proxy control unsupported on this platform");
    }
    co_return;
  }
  // A snapshot still stored by an earlier run that ended without restoring
  // holds the user's own settings; the one just taken may already be ours.
  std::optional<records::SystemProxySnapshot> kept;
  auto saved = records::update_app_state([&](records::AppState& stored) {
    if (!stored.system_proxy_snapshot) stored.system_proxy_snapshot = applied->snapshot;
    kept = stored.system_proxy_snapshot;
  });
  if (saved) {
    proxy_snapshot_ = kept;
  } else {
    kLog.warn("failed to persist system_proxy_snapshot", {{"error", saved.error().text}});
    proxy_snapshot_ = state.system_proxy_snapshot ? state.system_proxy_snapshot : applied->snapshot;
  }
  const auto mode = state.system_proxy_mode;
  auto exempting = auto_group::run_blocking(runtime_.blocking, [mode] {
    neighbours()->add_loopback_exemptions(mode);
    return true;
  });
  co_await std::move(exempting);
}

asio::awaitable<void> Supervisor::restore_system_proxy() {
  const records::AppState state = records::get_app_state();
  // The stored copy when there is one; the run's own when it could not be
  // written.
  const auto snapshot = state.system_proxy_snapshot ? state.system_proxy_snapshot : proxy_snapshot_;
  if (snapshot) {
    auto restored = neighbours()->system_proxy_restore(*snapshot);
    if (!restored) kLog.warn("system_proxy::restore failed", {{"error", restored.error()}});
  }
  auto cleared = records::update_app_state([](records::AppState& stored) { stored.system_proxy_snapshot.reset(); });
  if (!cleared) kLog.warn("failed to clear system_proxy_snapshot", {{"error", cleared.error().text}});
  auto rolling_back = auto_group::run_blocking(runtime_.blocking, [] {
    neighbours()->add_loopback_exemptions(records::SystemProxyMode::DoNotChange);
    return true;
  });
  co_await std::move(rolling_back);
}

void Supervisor::start_side_tasks() {
  const auto strand = [this] { return asio::make_strand(runtime_.runtime); };
  stream_ = engine::inbound::TaskHandle::spawn(
      strand(), run_connections_stream(StreamInputs{worker_.pipe_name, secret_, worker_.events, worker_.traffic,
                                                    worker_.cancel.child(), worker_.refresh_tx}));
  refresher_ = engine::inbound::TaskHandle::spawn(
      strand(), run_proxies_refresher(RefresherInputs{worker_.pipe_name, secret_, worker_.events,
                                                      worker_.cancel.child(), worker_.refresh_rx}));
}

// The engine-wide outbound interface goes with the run, whatever ended it:
// a fetch after the disconnect must not bind to an adapter of this run's
// network. The pin clears it when it sees the cancellation, but the engine's
// own start (which sets it when TUN is on) may store it after that, so it
// is cleared again once the pin has ended.
asio::awaitable<void> Supervisor::clear_outbound_interface() {
  auto pin_done = pin_.wait_finished(timings_.exit_wait);
  co_await std::move(pin_done);
  engine::net::DEFAULT_OUTBOUND_INTERFACE.store(std::nullopt);
}

asio::awaitable<void> Supervisor::send_disconnected() {
  co_await clear_outbound_interface();
  send_event(worker_.events, StateChanged{ZaviraState::Disconnected});
}

// The end of every path: the slot goes, and the run's values with the
// supervisor. The engine thread is joined by now, so nothing of this run
// sets the outbound interface any more.
asio::awaitable<void> Supervisor::finish() {
  engine::net::DEFAULT_OUTBOUND_INTERFACE.store(std::nullopt);
  worker_.slot.release();
  co_return;
}

asio::awaitable<void> Supervisor::run() {
  // ---- Start of the run ----
  worker_.traffic->run_started_at.set(Clock::now());
  send_event(worker_.events, StateChanged{ZaviraState::Connecting});
  kLog.info(fmt::format("clash supervisor started (IPC: {})", worker_.pipe_name));
  neighbours()->seed_geo_cache();
  const auto strand = asio::make_strand(runtime_.runtime);
  pin_ = engine::inbound::TaskHandle::spawn(strand, run_outbound_pin(worker_.cancel));
  // The engine stops with the run.
  engine_stop_ = worker_.cancel.child();
  exit_ = std::make_shared<ExitQueue>(co_await asio::this_coro::executor, 1);
  clear_load_errors();
  {
    auto sender = std::make_shared<ExitSender>(exit_);
    auto launched = engine_launcher()->launch(
        EngineStart{std::move(worker_.config), worker_.working_dir, worker_.pipe_name, secret_, engine_stop_},
        [sender](EngineExit exit) { sender->send(std::move(exit)); });
    if (!launched) {
      // No engine thread: the run ends as if the engine had failed at once.
      report_zavira_error(worker_.events, failure_, "clash runtime: " + launched.error());
      kLog.error("clash runtime exited during readiness probe", {{"error", launched.error()}});
      worker_.cancel.cancel();
      co_await send_disconnected();
      co_await finish();
      co_return;
    }
    thread_ = std::move(*launched);
  }

  // ---- Readiness race: cancellation, engine exit, probe ----
  auto readiness = probe_ready();
  // The engine's end is only looked at here and taken below, so that a
  // race lost never swallows it.
  auto contest = (worker_.cancel.wait() || exit_->wait_readable()) || std::move(readiness);
  auto winner = co_await std::move(contest);
  if (worker_.cancel.is_cancelled() || winner.index() == 0 ||
      (winner.index() == 2 && std::get<2>(winner) == Readiness::Cancelled)) {
    kLog.info("clash supervisor cancelled during readiness probe");
    co_await shutdown_thread();
    co_await send_disconnected();
    co_await finish();
    co_return;
  }
  if (winner.index() == 1) {
    auto popping = exit_->pop();
    const auto exit = co_await std::move(popping);
    if (!exit || *exit) {
      failure_->store(true);
      kLog.warn("clash runtime exited cleanly before readiness probe — unusual");
    } else {
      report_zavira_error(worker_.events, failure_, "clash runtime: " + exit->error());
      kLog.error("clash runtime exited during readiness probe", {{"error", exit->error()}});
    }
    worker_.cancel.cancel();
    co_await send_disconnected();
    co_await join_thread();
    co_await finish();
    co_return;
  }
  if (std::get<2>(winner) == Readiness::TimedOut) {
    report_zavira_error(worker_.events, failure_,
                        fmt::format("clash IPC controller unreachable (timeout {}ms)", timings_.readiness.count()));
    kLog.error("readiness probe timed out");
    worker_.cancel.cancel();
    co_await shutdown_thread();
    co_await send_disconnected();
    co_await finish();
    co_return;
  }

  // ---- Outbound verification ----
  auto verifying = verify_outbound();
  const Verdict verdict = co_await std::move(verifying);
  if (verdict.kind == VerdictKind::Cancelled) {
    // A disconnect while checking: the run was never connected.
    kLog.info("clash supervisor cancelled during outbound verification");
    co_await shutdown_thread();
    co_await send_disconnected();
    co_await finish();
    co_return;
  }
  if (verdict.kind == VerdictKind::NotRegistered) {
    const std::string refusal = outbound_failure_text(worker_.outbound_name,
                                                      outbound_load_error(worker_.outbound_name));
    kLog.error(refusal, {{"outbound", worker_.outbound_name}});
    report_zavira_error(worker_.events, failure_, refusal);
    worker_.cancel.cancel();
    co_await shutdown_thread();
    co_await send_disconnected();
    co_await finish();
    co_return;
  }
  if (verdict.kind == VerdictKind::Unverified) {
    kLog.warn("could not verify the outbound is registered; reporting connected unverified",
              {{"outbound", worker_.outbound_name}, {"reason", verdict.reason}});
  }

  // ---- A WireGuard tunnel's first handshake ----
  // The engine builds the tunnel only for a connection; without this wait
  // a server that never answers would count as connected.
  bool handshake_seen = false;
  if (worker_.wireguard) {
    auto waiting = await_handshake();
    const HandshakeWait wait = co_await std::move(waiting);
    if (wait.kind == HandshakeKind::Cancelled || worker_.cancel.is_cancelled()) {
      kLog.info("clash supervisor cancelled during the handshake wait");
      co_await shutdown_thread();
      co_await send_disconnected();
      co_await finish();
      co_return;
    }
    if (wait.kind == HandshakeKind::Failed) {
      kLog.error("the WireGuard server did not answer the handshake", {{"outbound", worker_.outbound_name}});
      report_zavira_error(worker_.events, failure_, wait.text);
      worker_.cancel.cancel();
      co_await shutdown_thread();
      co_await send_disconnected();
      co_await finish();
      co_return;
    }
    if (wait.kind == HandshakeKind::Unasked) {
      kLog.warn("could not wait for the handshake; reporting connected without it",
                {{"outbound", worker_.outbound_name}, {"reason", wait.text}});
    }
    if (wait.kind == HandshakeKind::Done) {
      worker_.traffic->handshake_at.set(Clock::now());
      handshake_seen = true;
    }
  }

  // ---- Connected moment ----
  if (full_tunnel_) co_await apply_system_proxy();
  // The handshake goes first, so that the connected state arrives with its
  // time: a UI that draws between two events never shows it without one.
  if (handshake_seen) {
    // Milliseconds from the run's start, as for the first traffic.
    const auto started = worker_.traffic->run_started_at.get();
    const auto at = worker_.traffic->handshake_at.get();
    std::uint64_t ms = 0;
    if (started && at && *at > *started) {
      ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*at - *started).count());
    }
    send_event(worker_.events, HandshakeCompleted{ms});
  }
  send_event(worker_.events, StateChanged{ZaviraState::Connected});
  kLog.info("clash supervisor: Connected");
  if (worker_.tun_enabled) neighbours()->corporate_redial_after_connect();
  start_side_tasks();

  // ---- Main wait ----
  std::optional<EngineExit> status;
  {
    auto main_wait = worker_.cancel.wait() || exit_->wait_readable();
    auto ended = co_await std::move(main_wait);
    if (ended.index() == 1) {
      if (!worker_.cancel.is_cancelled()) failure_->store(true);
      auto popping = exit_->pop();
      auto exit = co_await std::move(popping);
      status = exit.value_or(EngineExit{});
    } else {
      auto seen = await_exit();
      const ExitSeen exit = co_await std::move(seen);
      status = std::holds_alternative<EngineExit>(exit) ? std::get<EngineExit>(exit) : EngineExit{};
    }
  }

  // ---- Teardown ----
  if (status && !*status) {
    report_zavira_error(worker_.events, failure_, "clash runtime: " + status->error());
    kLog.error("clash runtime exited with error", {{"error", status->error()}});
  }
  if (worker_.tun_enabled) neighbours()->corporate_end_of_run();
  worker_.cancel.cancel();
  {
    auto stream_done = stream_.wait_finished(timings_.exit_wait);
    co_await std::move(stream_done);
    auto refresher_done = refresher_.wait_finished(timings_.exit_wait);
    co_await std::move(refresher_done);
  }
  if (full_tunnel_) co_await restore_system_proxy();
  co_await join_thread();
  co_await send_disconnected();
  kLog.info("clash supervisor exited");
  co_await finish();
}

}  // namespace

std::shared_ptr<EngineLauncher> engine_launcher() {
  std::lock_guard lock(g_seams_mutex);
  if (!g_launcher) g_launcher = std::make_shared<RuntimeLauncher>();
  return g_launcher;
}

void set_engine_launcher(std::shared_ptr<EngineLauncher> launcher) {
  std::lock_guard lock(g_seams_mutex);
  g_launcher = launcher ? std::move(launcher) : std::make_shared<RuntimeLauncher>();
}

SupervisorTimings supervisor_timings() {
  std::lock_guard lock(g_seams_mutex);
  return g_timings;
}

void set_supervisor_timings(SupervisorTimings timings) {
  std::lock_guard lock(g_seams_mutex);
  g_timings = timings;
}

asio::awaitable<void> run_clash_supervisor(ClashWorkerConfig worker, std::string secret, AdapterRuntime runtime) {
  const RunToken cancel = worker.cancel;
  const EventChannel events = worker.events;
  auto supervisor = std::make_unique<Supervisor>(std::move(worker), std::move(secret), std::move(runtime));
  try {
    auto running = supervisor->run();
    co_await std::move(running);
  } catch (const std::exception& e) {
    // Nothing here is expected to throw; should it, the run still ends as
    // a run: stopped, the engine joined with the supervisor, the slot free.
    kLog.error("clash supervisor failed", {{"error", std::string(e.what())}});
    cancel.cancel();
    supervisor.reset();
    engine::net::DEFAULT_OUTBOUND_INTERFACE.store(std::nullopt);
    send_event(events, StateChanged{ZaviraState::Disconnected});
  }
}

asio::awaitable<void> forward_inbound_deaths(std::shared_ptr<InboundDeathQueue> deaths, EventChannel events,
                                             FailureFlag failure, RunToken cancel) {
  for (;;) {
    if (cancel.is_cancelled()) co_return;
    auto next = cancel.wait() || deaths->pop();
    auto got = co_await std::move(next);
    if (cancel.is_cancelled() || got.index() == 0) co_return;
    auto& notice = std::get<1>(got);
    if (!notice) co_return;
    kLog.error(*notice);
    report_zavira_error(events, failure, *notice);
  }
}

}  // namespace vexo::core::clash_adapter
