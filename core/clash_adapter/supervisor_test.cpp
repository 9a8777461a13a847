// The supervisor of one engine run over a fake controller on the run's
// pipe (silent, slow to get ready, refusing or failing the outbound check)
// and over the real engine.

#include "core/clash_adapter/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/clash_adapter/neighbours.hpp"
#include "core/clash_adapter/run_parts.hpp"
#include "core/clash_adapter/supervisor_test_support.hpp"
#include "core/clash_adapter/zavira_start.hpp"
#include "base/log/log.hpp"
#include "core/records/app_state.hpp"
#include "engine/app/net/outbound_interface.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/lib/load.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::core::clash_adapter {
namespace {

using namespace test_support;
using std::chrono::milliseconds;

constexpr std::string_view kSecret = "supervisor-Secret-3";

// The worker of one run over a fake engine (its configuration is not read).
ClashWorkerConfig fake_worker(TestRuntime& rt, bool full_tunnel) {
  auto slot = take_zavira_slot();
  EXPECT_TRUE(slot.has_value());
  ClashWorkerConfig worker;
  worker.config.general.secret = std::string(kSecret);
  worker.events = make_event_channel(rt.strand());
  worker.traffic = std::make_shared<TrafficCell>();
  worker.pipe_name = new_controller_endpoint().pipe_name;
  worker.refresh_rx = make_refresh_channel(rt.strand());
  worker.refresh_tx = worker.refresh_rx;
  if (full_tunnel) worker.failure_flag = std::make_shared<std::atomic<bool>>(false);
  if (slot) worker.slot = std::move(*slot);
  return worker;
}

// Runs one supervisor to its end, cancelling the run once `cancel_when`
// says so (checked every 10 ms), and gives its event lines.
std::vector<std::string> supervise(TestRuntime& rt, ClashWorkerConfig worker, std::function<bool()> cancel_when = {}) {
  const RunToken cancel = worker.cancel;
  const EventChannel events = worker.events;
  SupervisorTask task = spawn_clash_supervisor(std::move(worker), rt.runtime());
  auto reading = std::async(std::launch::async, [&] { return rt.run(read_until_disconnected(events)); });
  if (cancel_when) {
    for (int i = 0; i < 3000 && !task.is_finished(); ++i) {
      if (cancel_when()) {
        cancel.cancel();
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  auto seen = event_lines(reading.get());
  for (int i = 0; i < 3000 && !task.is_finished(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(task.is_finished());
  EXPECT_FALSE(zavira_slot_taken());
  return seen;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override { test_state_base(); }
  TestRuntime rt;
};

TEST_F(Supervisor, SilentControllerTimesOutAfterEightSeconds) {
  auto engine = std::make_shared<FakeEngine>([](const std::string&) { return std::optional<Reply>(); });
  auto timings = quick_timings();
  timings.readiness = SupervisorTimings{}.readiness;
  EngineSeams seams(engine, timings);
  log::CaptureSink logs;
  const auto seen = supervise(rt, fake_worker(rt, true));
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "error: clash IPC controller unreachable (timeout 8000ms)",
                                            "disconnected"}));
  EXPECT_TRUE(logs.contains("readiness probe timed out"));
  EXPECT_EQ(engine->launches(), 1);
  EXPECT_EQ(engine->secrets(), std::vector<std::string>{std::string(kSecret)});
  // The slot is free again: a next run may start.
  EXPECT_TRUE(take_zavira_slot().has_value());
}

TEST_F(Supervisor, BecomesReadyAtTheFirstSuccessfulVersionAnswer) {
  const auto ready_at = std::chrono::steady_clock::now() + milliseconds(400);
  std::atomic<int> refused{0};
  auto engine = std::make_shared<FakeEngine>([ready_at, &refused](const std::string& target) -> std::optional<Reply> {
    if (target == "/version") {
      if (std::chrono::steady_clock::now() < ready_at) {
        ++refused;
        return Reply{503, "starting"};
      }
      return Reply{200, R"({"version":"test"})"};
    }
    return Reply{200, "{}"};
  });
  EngineSeams seams(engine, quick_timings());
  auto worker = fake_worker(rt, false);
  const auto traffic = worker.traffic;
  log::CaptureSink logs;
  const auto seen = supervise(rt, std::move(worker), [&] { return logs.contains("clash supervisor: Connected"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_TRUE(traffic->run_started_at.get().has_value());
  EXPECT_GE(refused.load(), 2);
}

// The outbound check: 404 refuses the run with the load-error text; other
// answers, an unanswered request or pipe errors five times in a row report
// it connected with a warning.
TEST_F(Supervisor, OutboundCheckDecidesBetweenRefusalAndConnectedUnverified) {
  struct Case {
    std::string name;
    std::optional<Reply> outbound;
    std::vector<std::string> events;
    std::string warn_reason;
  };
  const std::vector<Case> cases{
      {"not registered",
       Reply{404, "not found"},
       {"connecting", "error: " + outbound_failure_text("PROXY", std::nullopt), "disconnected"},
       ""},
      {"failing", Reply{500, "oops"}, {"connecting", "connected", "disconnected"}, "unexpected status 500"},
      {"unanswered", std::nullopt, {"connecting", "connected", "disconnected"}, "ipc request timed out after 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> checks{0};
    auto engine = std::make_shared<FakeEngine>([&](const std::string& target) -> std::optional<Reply> {
      if (target == "/version") return Reply{200, "{}"};
      if (target == "/proxies/PROXY") {
        ++checks;
        return c.outbound;
      }
      return Reply{200, "{}"};
    });
    EngineSeams seams(engine, quick_timings());
    log::CaptureSink logs;
    const auto seen = supervise(rt, fake_worker(rt, false),
                                [&] { return logs.contains("clash supervisor: Connected"); });
    EXPECT_EQ(seen, c.events);
    if (c.warn_reason.empty()) {
      EXPECT_EQ(checks.load(), 1);
      continue;
    }
    EXPECT_EQ(checks.load(), 5);
    bool warned = false;
    for (const auto& e : logs.events()) {
      if (e.message != "could not verify the outbound is registered; reporting connected unverified") continue;
      for (const auto& f : e.fields) warned = warned || (f.key == "reason" && f.value == c.warn_reason);
    }
    EXPECT_TRUE(warned);
  }
}

// A controller that stops answering after "/version" must not hold the run
// past a disconnect: the check is raced against the cancellation, and the
// run ends without ever being reported connected.
TEST_F(Supervisor, DisconnectDuringAHangingOutboundCheckEndsTheRun) {
  std::atomic<bool> asked{false};
  auto engine = std::make_shared<FakeEngine>([&](const std::string& target) -> std::optional<Reply> {
    if (target == "/version") return Reply{200, "{}"};
    asked = true;
    return std::nullopt;
  });
  auto timings = quick_timings();
  timings.verify_request = std::chrono::minutes(10);
  EngineSeams seams(engine, timings);
  log::CaptureSink logs;
  const auto seen = supervise(rt, fake_worker(rt, false), [&] { return asked.load(); });
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "disconnected"}));
  EXPECT_TRUE(logs.contains("clash supervisor cancelled during outbound verification"));
}

TEST_F(Supervisor, DisconnectDuringReadinessSendsNoError) {
  auto engine = std::make_shared<FakeEngine>([](const std::string&) { return std::optional<Reply>(); });
  EngineSeams seams(engine, quick_timings());
  log::CaptureSink logs;
  const auto started = std::chrono::steady_clock::now();
  const auto seen = supervise(rt, fake_worker(rt, true),
                              [&] { return std::chrono::steady_clock::now() > started + milliseconds(200); });
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "disconnected"}));
  EXPECT_TRUE(logs.contains("clash supervisor cancelled during readiness probe"));
}

// The engine-wide outbound interface goes with every run, however it ends,
// also when the engine stores it late (its start sets it when TUN is on,
// on its own thread, racing the disconnect): a fetch after the run must not
// bind to an adapter of the run's network.
TEST_F(Supervisor, EveryEndOfARunClearsTheOutboundInterface) {
  struct Case {
    std::string name;
    std::optional<Reply> version;
    std::optional<Reply> outbound;
    bool cancel;  // the user disconnects once connected, or after 200 ms
  };
  const std::vector<Case> cases{
      {"disconnect while connected", Reply{200, "{}"}, Reply{200, "{}"}, true},
      {"disconnect during readiness", std::nullopt, std::nullopt, true},
      {"outbound not registered", Reply{200, "{}"}, Reply{404, "not found"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeEngine>([&](const std::string& target) -> std::optional<Reply> {
      return target == "/version" ? c.version : c.outbound;
    });
    fake->on_stop = [] {
      // After the pin's own clearing, as a late start would.
      for (int i = 0; i < 200 && engine::net::DEFAULT_OUTBOUND_INTERFACE.load(); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      engine::session::OutboundInterface late;
      late.name = "late-eth";
      engine::net::DEFAULT_OUTBOUND_INTERFACE.store(late);
    };
    EngineSeams seams(fake, quick_timings());
    log::CaptureSink logs;
    const auto started = std::chrono::steady_clock::now();
    const auto seen = supervise(rt, fake_worker(rt, false), [&] {
      return c.cancel && (logs.contains("clash supervisor: Connected") ||
                          (!c.version && std::chrono::steady_clock::now() > started + milliseconds(200)));
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "disconnected");
    EXPECT_FALSE(engine::net::DEFAULT_OUTBOUND_INTERFACE.load()) << "left set after the run";
    engine::net::DEFAULT_OUTBOUND_INTERFACE.store(std::nullopt);
  }
}

// A dead inbound listener is a run error, as often as it is reported, until
// the run ends.
TEST_F(Supervisor, InboundDeathsBecomeRunErrors) {
  const auto strand = rt.strand();
  auto deaths = std::make_shared<InboundDeathQueue>(strand, 16);
  auto events = make_event_channel(strand);
  auto failure = std::make_shared<std::atomic<bool>>(false);
  RunToken cancel;
  auto forwarder = engine::inbound::TaskHandle::spawn(strand, forward_inbound_deaths(deaths, events, failure, cancel));
  for (std::string notice : {"mixed listener 127.0.0.1:7890 stopped", "socks listener stopped"}) {
    deaths->try_push(notice);
  }
  auto read_two = [](EventChannel channel) -> asio::awaitable<std::vector<ZaviraEvent>> {
    std::vector<ZaviraEvent> seen;
    for (int i = 0; i < 2; ++i) seen.push_back(*co_await channel->pop());
    co_return seen;
  };
  EXPECT_EQ(
      event_lines(rt.run(read_two(events))),
      (std::vector<std::string>{"error: mixed listener 127.0.0.1:7890 stopped", "error: socks listener stopped"}));
  EXPECT_TRUE(failure->load());
  cancel.cancel();
  for (int i = 0; i < 1000 && !forwarder.is_finished(); ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_TRUE(forwarder.is_finished());
}

// ---- The system proxy of a full tunnel run ----

// Records what the supervisor asks of the system proxy.
class ProxyNeighbours : public Neighbours {
 public:
  SystemProxyResult system_proxy_apply(records::SystemProxyMode, const records::AppState&) override {
    ++applied;
    return SystemProxyApplied{taken};
  }
  std::expected<void, std::string> system_proxy_restore(const records::SystemProxySnapshot& snapshot) override {
    std::lock_guard lock(mutex);
    restored.push_back(snapshot);
    return {};
  }
  void add_loopback_exemptions(records::SystemProxyMode) override {}
  std::optional<records::SystemProxySnapshot> taken;
  std::atomic<int> applied{0};
  std::mutex mutex;
  std::vector<records::SystemProxySnapshot> restored;
};

struct NeighboursGuard {
  explicit NeighboursGuard(std::shared_ptr<Neighbours> n) { set_neighbours(std::move(n)); }
  ~NeighboursGuard() { set_neighbours(nullptr); }
};

std::filesystem::path app_state_file() { return *records::app_state_path(); }

// The user's own settings survive: a snapshot an earlier run left stored is
// kept over the one taken now (which already points at our port), and a
// snapshot that could not be stored is restored from the run's own copy.
TEST_F(Supervisor, SystemProxySnapshotIsKeptAndRestored) {
  const records::SystemProxySnapshot users{0, std::string("corp.example:3128"), std::string("<local>")};
  const records::SystemProxySnapshot ours{1, std::string("127.0.0.1:7890"), std::nullopt};
  struct Case {
    std::string name;
    std::optional<records::SystemProxySnapshot> stored;  // left by an earlier run
    std::optional<records::SystemProxySnapshot> taken;
    bool store_fails;
    records::SystemProxySnapshot restored;
  };
  const std::vector<Case> cases{
      {"fresh", std::nullopt, users, false, users},
      {"earlier run crashed", users, ours, false, users},
      {"store fails", std::nullopt, users, true, users},
  };
  auto engine = std::make_shared<FakeEngine>([](const std::string&) { return std::optional<Reply>(Reply{}); });
  EngineSeams seams(engine, quick_timings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(app_state_file());
    records::AppState state;
    state.system_proxy_mode = records::SystemProxyMode::Set;
    state.system_proxy_snapshot = c.stored;
    ASSERT_TRUE(records::save_app_state(state).has_value());
    if (c.store_fails) {
      // A folder where the file goes: reading gives the defaults, writing fails.
      std::filesystem::remove(app_state_file());
      std::filesystem::create_directories(app_state_file());
    }
    auto fake = std::make_shared<ProxyNeighbours>();
    fake->taken = c.taken;
    NeighboursGuard guard(fake);
    std::optional<records::AppState> while_connected;
    log::CaptureSink logs;
    const auto seen = supervise(rt, fake_worker(rt, true), [&] {
      if (!logs.contains("clash supervisor: Connected")) return false;
      while_connected = records::get_app_state();
      return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "disconnected"}));
    EXPECT_EQ(fake->applied.load(), 1);
    ASSERT_TRUE(while_connected.has_value());
    if (!c.store_fails) {
      EXPECT_EQ(while_connected->system_proxy_snapshot, c.stored ? c.stored : c.taken);
    }
    EXPECT_EQ(logs.contains("failed to persist system_proxy_snapshot"), c.store_fails);
    EXPECT_EQ(fake->restored, std::vector<records::SystemProxySnapshot>{c.restored});
    EXPECT_FALSE(records::get_app_state().system_proxy_snapshot.has_value());
    std::filesystem::remove_all(app_state_file());
  }
}

// ---- The real engine ----

std::string engine_yaml(const std::string& pipe, std::string_view proxies) {
  return fmt::format(
      "mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nsecret: {}\n"
      "external-controller-ipc: '{}'\n{}rules:\n  - MATCH,PROXY\n",
      engine::test_support::free_loopback_port(), kSecret, pipe, proxies);
}

ClashWorkerConfig engine_worker(TestRuntime& rt, std::string_view proxies, engine::test_support::ScratchDir& dir) {
  auto worker = fake_worker(rt, true);
  auto loaded = engine::lib::load_config(engine::config::ConfigText{engine_yaml(worker.pipe_name, proxies)});
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().display());
  if (loaded) worker.config = std::move(*loaded);
  worker.working_dir = dir.path().string();
  return worker;
}

TEST_F(Supervisor, RealEngineConnectsAndDisconnects) {
  set_supervisor_timings(quick_timings());
  engine::test_support::ScratchDir dir("supervisor");
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  const auto seen = supervise(
      rt, engine_worker(rt, "proxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\n", dir),
      [&] { return logs.contains("clash supervisor: Connected"); });
  set_supervisor_timings({});
  log::set_max_level(log::Level::Info);
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_TRUE(logs.contains("clash thread joined cleanly"));
  EXPECT_TRUE(logs.contains("clash supervisor exited"));
}

// A WireGuard "PROXY" whose address the engine refuses when it loads the
// outbound: the run is refused, and the refusal says why.
TEST_F(Supervisor, RealEngineRefusalNamesTheLoadError) {
  install_engine_error_hook();
  set_supervisor_timings(quick_timings());
  engine::test_support::ScratchDir dir("supervisor-wg");
  const std::string proxies =
      "proxies:\n  - {name: PROXY, type: wireguard, server: 127.0.0.1, port: 51820, ip: not-an-address,\n"
      "     private-key: eCtXsJZ27+4PbhDkHnB923tkUn2Gj59wZw5wFA75MnU=,\n"
      "     public-key: Cr8hWlKvtDt7nrvf+f0brNQQzabAqrjfBvas9pmowjo=}\n";
  log::CaptureSink logs;
  const auto seen = supervise(rt, engine_worker(rt, proxies, dir));
  set_supervisor_timings({});
  const auto reason = outbound_load_error("PROXY");
  ASSERT_TRUE(reason.has_value());
  EXPECT_NE(reason->find("invalid ip address"), std::string::npos) << *reason;
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "error: " + outbound_failure_text("PROXY", reason),
                                            "disconnected"}));
}

}  // namespace
}  // namespace vexo::core::clash_adapter
