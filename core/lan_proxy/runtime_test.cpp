// The LAN proxy runtime against a controller of the test's own on the run's
// local pipe (the engine adapter's real client talks to it), the firewall
// and packet-filter fakes, and a watcher the test drives. Periods are
// shortened; nothing waits for a time to pass, only for events.

#include "core/lan_proxy/runtime.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/clash_adapter/neighbours.hpp"
#include "core/kill_switch/kill_switch.hpp"
#include "core/lan_proxy/firewall.hpp"
#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "platform/fake/fake_lan_firewall.hpp"
#include "platform/fake/fake_packet_filter.hpp"
#include "platform/local_pipe.hpp"
#include "platform/packet_filter.hpp"

namespace vexo::core::lan_proxy {
namespace {

namespace asio = boost::asio;
using kill_switch::NlmChanged;
using records::AllowLanMode;
using records::LanProxyMode;
using records::NetworkProfile;
using std::chrono::milliseconds;

// Generous: only a broken runtime ever waits this long.
constexpr auto kLanEventWait = std::chrono::seconds(30);

// An engine controller stand-in on a local pipe: reads one HTTP request per
// connection and answers as scripted (or never).
class LanFakeController {
 public:
  struct Reply {
    bool silent = false;
    unsigned status = 200;
    std::string body;
  };
  static Reply hang() { return Reply{true, 0, ""}; }
  struct Seen {
    std::string head;
    std::string body;
  };

  explicit LanFakeController(std::string pipe) : pipe_(std::move(pipe)) {
    auto made = platform::local_pipes()->create(pipe_);
    if (!made) return;
    listener_ = std::move(*made);
    ::listen(listener_->native_handle(), 16);
    if (::pipe(wake_) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~LanFakeController() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : held_) ::close(fd);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return thread_.joinable(); }
  const std::string& pipe() const { return pipe_; }

  // Replies in order; `fallback` once they are used up.
  void script(std::deque<Reply> replies, Reply fallback) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
    fallback_ = std::move(fallback);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLanEventWait, [&] { return seen_.size() >= n; });
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_->native_handle(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int conn = ::accept(listener_->native_handle(), nullptr, nullptr);
      if (conn >= 0) answer(conn);
    }
  }
  void answer(int conn) {
    std::string data;
    char buf[2048];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      const auto end = data.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        const auto at = data.find("content-length: ");
        if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
        need = end + 4 + length;
      }
    }
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      const auto end = data.find("\r\n\r\n");
      seen_.push_back({data.substr(0, end), end == std::string::npos ? "" : data.substr(end + 4)});
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else {
        reply = fallback_;
      }
    }
    changed_.notify_all();
    if (reply.silent) {
      held_.push_back(conn);
      return;
    }
    const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                            " X\r\ncontent-length: " + std::to_string(reply.body.size()) +
                            "\r\nconnection: close\r\n\r\n" + reply.body;
    (void)!::write(conn, out.data(), out.size());
    ::close(conn);
  }

  std::string pipe_;
  std::unique_ptr<platform::PipeListener> listener_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::vector<int> held_;  // silent connections, touched by the server thread only
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Reply> replies_;
  Reply fallback_;
  std::vector<Seen> seen_;
};

std::string lan_test_pipe() {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\vexo-lan-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class LanRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_max_level(log::Level::Debug);
    reset_lan_firewall_state_for_tests();
    platform::set_lan_firewall(firewall_);
    platform::set_packet_filters(filters_);
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    params_.shutdown.cancel();
    if (done_.valid()) (void)done_.wait_for(kLanEventWait);
    work_.reset();
    io_.stop();
    io_thread_.join();
    pool_.join();
    platform::set_lan_firewall(nullptr);
    platform::set_packet_filters(nullptr);
    reset_lan_firewall_state_for_tests();
    log::set_max_level(log::Level::Info);
  }

  // Params for the controller and the fake watcher, with short periods.
  LanRuntimeParams params_for(const LanFakeController& controller, LanProxyMode mode,
                              std::optional<AllowLanMode> allow_lan_mode = std::nullopt) {
    LanRuntimeParams p;
    p.pipe_name = controller.pipe();
    p.secret = "sekrit";
    p.port = 7890;
    p.mode = mode;
    p.allow_lan_mode = allow_lan_mode;
    p.controller = clash_adapter::lan_proxy_controller_call();
    p.blocking = pool_.get_executor();
    p.switch_limit = milliseconds(100);
    p.retry_period = std::chrono::hours(1);  // no retries unless a test wants them
    p.start_watcher = [this](std::shared_ptr<kill_switch::NlmWatchQueue> queue, bool skip_given,
                             std::uint64_t luid) -> std::expected<kill_switch::NlmWatcher, std::string> {
      watch_skip_given_ = skip_given;
      watch_luid_ = luid;
      watch_queue_ = queue;
      auto stop = std::make_shared<std::atomic<bool>>(false);
      std::thread thread([this, stop] {
        while (!stop->load()) std::this_thread::sleep_for(milliseconds(1));
        rules_when_watcher_stopped_ = static_cast<int>(firewall_->rules().size());
      });
      watcher_started_.set_value();
      return kill_switch::NlmWatcher{stop, std::move(thread)};
    };
    return p;
  }

  void start(LanRuntimeParams params) {
    params_ = params;
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future();
    asio::co_spawn(asio::make_strand(io_), run_lan_proxy_runtime(std::move(params)),
                   [done](std::exception_ptr) { done->set_value(); });
  }
  bool finished() { return done_.wait_for(kLanEventWait) == std::future_status::ready; }

  // Installs a kill switch on the fake backend into a fresh holder.
  kill_switch::KillSwitchHolder kill_switch_holder() {
    auto holder = std::make_shared<kill_switch::KillSwitchSlot>();
    auto ks = kill_switch::kill_switch_phase1(filters_->make_backend(), false);
    if (ks) holder->value.emplace(std::move(*ks));
    return holder;
  }
  // Counts of the kill switch's installed LAN proxy permits and LAN
  // outbound permits, read while nobody holds its lock.
  std::optional<std::pair<int, int>> permit_counts(const kill_switch::KillSwitchHolder& holder) {
    auto guard = holder->lock.try_write();
    if (!guard || !holder->value) return std::nullopt;
    int in = 0, out = 0;
    for (const auto& [name, id] : holder->value->installed()) {
      if (records::is_lan_in_permit_name(name)) ++in;
      else if (records::is_lan_permit_name(name)) ++out;
    }
    return std::pair{in, out};
  }
  template <class Pred>
  bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + kLanEventWait;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }
  void send_profile(NetworkProfile profile) {
    ASSERT_EQ(watcher_started_future_.wait_for(kLanEventWait), std::future_status::ready);
    kill_switch::NlmWatchEvent event = NlmChanged{profile};
    ASSERT_TRUE(eventually([&] { return watch_queue_->try_push(event); }));
  }
  std::size_t count(std::string_view message, std::optional<log::Level> level = std::nullopt) {
    std::size_t n = 0;
    for (const auto& e : log::testing::events_with(logs_, message)) n += !level || e.level == *level;
    return n;
  }

  log::CaptureSink logs_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread io_thread_;
  asio::thread_pool pool_{2};
  std::shared_ptr<platform::FakeLanFirewall> firewall_ = std::make_shared<platform::FakeLanFirewall>();
  std::shared_ptr<platform::FakePacketFilters> filters_ = std::make_shared<platform::FakePacketFilters>();
  LanRuntimeParams params_;
  std::future<void> done_;
  std::promise<void> watcher_started_;
  std::shared_future<void> watcher_started_future_ = watcher_started_.get_future().share();
  std::shared_ptr<kill_switch::NlmWatchQueue> watch_queue_;
  std::atomic<int> rules_when_watcher_stopped_{-1};
  bool watch_skip_given_ = true;
  std::uint64_t watch_luid_ = 99;
};

TEST(LanAllowLanRequest, IsAPatchOfConfigsWithTheFlag) {
  for (bool value : {true, false}) {
    const std::string body = value ? R"({"allow-lan":true})" : R"({"allow-lan":false})";
    const ControllerRequest expected{
        "PATCH",
        "/configs",
        {{"host", "localhost"}, {"content-type", "application/json"}, {"content-length", std::to_string(body.size())}},
        body};
    EXPECT_EQ(allow_lan_request(value), expected);
  }
}

TEST(LanSwitchAllowLan, AnswersBecomeOutcomes) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {200, "", std::nullopt},
      {204, "", std::nullopt},
      {409, "busy", "clash rejected allow-lan (409): busy"},
      {500, " \n oops \r\n", "clash rejected allow-lan (500): oops"},
      {301, "", "clash rejected allow-lan (301): "},
  };
  for (const Case& c : cases) {
    LanFakeController controller(lan_test_pipe());
    ASSERT_TRUE(controller.ok());
    controller.script({}, {false, c.status, c.body});
    auto outcome = engine::test_support::run(
        switch_allow_lan(clash_adapter::lan_proxy_controller_call(), true, controller.pipe(), "sekrit"));
    EXPECT_EQ(outcome ? std::nullopt : std::optional(outcome.error()), c.error) << c.status;
    ASSERT_EQ(controller.seen().size(), 1u);
    const auto seen = controller.seen()[0];
    EXPECT_TRUE(seen.head.starts_with("PATCH /configs HTTP/1.1\r\n")) << seen.head;
    EXPECT_NE(seen.head.find("Bearer sekrit"), std::string::npos) << seen.head;
    EXPECT_EQ(seen.body, R"({"allow-lan":true})");
  }
  auto gone = engine::test_support::run(
      switch_allow_lan(clash_adapter::lan_proxy_controller_call(), false, lan_test_pipe(), "sekrit"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("ipc: ")) << gone.error();
}

TEST_F(LanRuntime, ARejectedSwitchIsAWarningWithTheControllersAnswer) {
  LanFakeController controller(lan_test_pipe());
  ASSERT_TRUE(controller.ok());
  controller.script({}, {false, 409, "busy\n"});
  start(params_for(controller, LanProxyMode::Auto));
  send_profile(NetworkProfile::Private);
  ASSERT_TRUE(eventually([&] { return count("lan proxy: allow-lan PATCH failed; will retry") == 1; }));
  const auto failed = log::testing::events_with(logs_, "lan proxy: allow-lan PATCH failed; will retry")[0];
  EXPECT_EQ(failed.level, log::Level::Warn);
  EXPECT_EQ(log::testing::field_value(failed, "error"), "clash rejected allow-lan (409): busy");
  EXPECT_EQ(log::testing::field_value(failed, "open"), "true");
  EXPECT_FALSE(watch_skip_given_);
  EXPECT_EQ(watch_luid_, 0u);
  // The firewall rule of mode auto: domain and private profiles.
  ASSERT_EQ(firewall_->rules().size(), 1u);
  EXPECT_EQ(firewall_->rules()[0].profiles, kDomainPrivateProfiles);
  EXPECT_EQ(count("lan proxy: firewall rule installed"), 1u);
}

TEST_F(LanRuntime, ASilentControllerWarnsOnceThenRetriesAtDebugUntilItAnswers) {
  LanFakeController controller(lan_test_pipe());
  ASSERT_TRUE(controller.ok());
  controller.script({LanFakeController::hang(), LanFakeController::hang(), LanFakeController::hang()},
                    {false, 200, ""});
  auto params = params_for(controller, LanProxyMode::Auto);
  params.switch_limit = milliseconds(30);
  params.retry_period = milliseconds(10);
  start(params);
  send_profile(NetworkProfile::Private);
  ASSERT_TRUE(eventually([&] { return count("lan proxy: allow-lan switched") == 1; }));
  const std::string timed_out = "lan proxy: allow-lan PATCH timed out; will retry";
  EXPECT_EQ(count(timed_out), 3u);
  EXPECT_EQ(count(timed_out, log::Level::Warn), 1u);
  EXPECT_EQ(count(timed_out, log::Level::Debug), 2u);
  EXPECT_EQ(log::testing::events_with(logs_, timed_out)[0].level, log::Level::Warn);
  EXPECT_EQ(controller.seen().size(), 4u);
}

TEST_F(LanRuntime, AProfileThatMatchesTheCurrentStateSendsNothing) {
  LanFakeController controller(lan_test_pipe());
  ASSERT_TRUE(controller.ok());
  controller.script({}, {false, 200, ""});
  auto params = params_for(controller, LanProxyMode::Auto);
  params.initial_allow_lan = true;
  start(params);
  send_profile(NetworkProfile::Private);  // already open: nothing to do, nothing pending
  send_profile(NetworkProfile::Domain);
  send_profile(NetworkProfile::Public);
  ASSERT_TRUE(controller.wait_for_requests(1));
  ASSERT_TRUE(eventually([&] { return count("lan proxy: allow-lan switched") == 1; }));
  EXPECT_EQ(count("lan proxy: network profile"), 3u);
  ASSERT_EQ(controller.seen().size(), 1u);
  EXPECT_EQ(controller.seen()[0].body, R"({"allow-lan":false})");
}

TEST_F(LanRuntime, AfterAFailedSwitchEveryChangeSendsAtOnce) {
  LanFakeController controller(lan_test_pipe());
  ASSERT_TRUE(controller.ok());
  controller.script({}, {false, 409, "busy"});
  start(params_for(controller, LanProxyMode::Auto));
  const NetworkProfile profiles[] = {NetworkProfile::Private, NetworkProfile::Public, NetworkProfile::Public,
                                     NetworkProfile::Unknown};
  for (std::size_t i = 0; i < std::size(profiles); ++i) {
    send_profile(profiles[i]);
    ASSERT_TRUE(controller.wait_for_requests(i + 1));
  }
  const auto seen = controller.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, R"({"allow-lan":true})");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(seen[i].body, R"({"allow-lan":false})");
  ASSERT_TRUE(eventually([&] { return count("lan proxy: allow-lan PATCH failed; will retry") == 4; }));
  // One warning per value: true, then false; the repeat of false is debug.
  EXPECT_EQ(count("lan proxy: allow-lan PATCH failed; will retry", log::Level::Warn), 2u);
}

TEST_F(LanRuntime, ClosingOnAPublicNetworkTakesTheProxyPermitsAwayFirst) {
  LanFakeController controller(lan_test_pipe());
  ASSERT_TRUE(controller.ok());
  controller.script({LanFakeController::hang()}, {false, 200, ""});  // the first request hangs until its time limit
  auto holder = kill_switch_holder();
  ASSERT_TRUE(holder->value);
  auto params = params_for(controller, LanProxyMode::Auto, AllowLanMode::Never);
  params.initial_allow_lan = true;
  params.kill_switch = holder;
  params.switch_limit = std::chrono::hours(1);
  start(params);
  ASSERT_TRUE(eventually([&] { return permit_counts(holder) == std::pair{4, 0}; }));
  send_profile(NetworkProfile::Public);
  ASSERT_TRUE(controller.wait_for_requests(1));
  // While the close is on its way, the kill switch admits no LAN client.
  EXPECT_TRUE(eventually([&] { return permit_counts(holder) == std::pair{0, 0}; }));
  EXPECT_EQ(count("lan proxy: allow-lan switched"), 0u);
}

TEST_F(LanRuntime, ModeNeverWithTheKillSwitchOnAutoOnlyFollowsItsOutboundPermits) {
  LanFakeController controller(lan_test_pipe());
  ASSERT_TRUE(controller.ok());
  auto holder = kill_switch_holder();
  ASSERT_TRUE(holder->value);
  auto params = params_for(controller, LanProxyMode::Never, AllowLanMode::Auto);
  params.kill_switch = holder;
  start(params);
  const std::pair<NetworkProfile, std::pair<int, int>> steps[] = {
      {NetworkProfile::Private, {0, 5}},
      {NetworkProfile::Public, {0, 0}},
      {NetworkProfile::Domain, {0, 0}},  // only private admits the LAN outbound
      {NetworkProfile::Private, {0, 5}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    send_profile(steps[i].first);
    ASSERT_TRUE(eventually([&] { return count("lan proxy: network profile") == i + 1; }));
    EXPECT_TRUE(eventually([&] { return permit_counts(holder) == steps[i].second; })) << i;
  }
  EXPECT_TRUE(firewall_->rules().empty());
  EXPECT_EQ(count("lan proxy: firewall rule installed"), 0u);
  EXPECT_TRUE(controller.seen().empty());
}

TEST_F(LanRuntime, ShutdownStopsTheWatcherThenRemovesTheRule) {
  LanFakeController controller(lan_test_pipe());
  ASSERT_TRUE(controller.ok());
  start(params_for(controller, LanProxyMode::Always, AllowLanMode::Auto));
  ASSERT_EQ(watcher_started_future_.wait_for(kLanEventWait), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return count("lan proxy: firewall rule installed") == 1; }));
  EXPECT_EQ(firewall_->rules()[0].profiles, platform::kFirewallAllProfiles);
  params_.shutdown.cancel();
  ASSERT_TRUE(finished());
  EXPECT_EQ(rules_when_watcher_stopped_.load(), 1);  // the rule outlived the watcher
  EXPECT_TRUE(firewall_->rules().empty());
  EXPECT_EQ(installed_rule_port(), std::nullopt);
  EXPECT_EQ(count("lan proxy: firewall rule not removed"), 0u);
}

TEST_F(LanRuntime, AFailedInstallOrWatcherIsLoggedAndTheRuntimeGoesOn) {
  LanFakeController controller(lan_test_pipe());
  ASSERT_TRUE(controller.ok());
  firewall_->fail_add("add refused");
  auto params = params_for(controller, LanProxyMode::Auto);
  params.start_watcher = [](auto, bool, std::uint64_t) -> std::expected<kill_switch::NlmWatcher, std::string> {
    return std::unexpected(std::string("thread spawn failed: no threads"));
  };
  start(params);
  ASSERT_TRUE(eventually([&] { return count("lan proxy: NLM watcher failed to start") == 1; }));
  const auto not_created = log::testing::events_with(logs_, "lan proxy: firewall rule not created");
  ASSERT_EQ(not_created.size(), 1u);
  EXPECT_EQ(log::testing::field_value(not_created[0], "error"), "add refused");
  params_.shutdown.cancel();
  ASSERT_TRUE(finished());
  EXPECT_EQ(count("lan proxy: firewall rule not removed"), 0u);  // nothing was installed
}

}  // namespace
}  // namespace vexo::core::lan_proxy
