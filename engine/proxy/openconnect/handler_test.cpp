#include "engine/proxy/openconnect/handler.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::openconnect {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// A scripted gateway on a clock that only moves when the loop waits or a
// step says so.
struct FakeGateway {
  struct Step {
    // The request's answer: none succeeds with `address`.
    std::optional<ZaviraRequestError> error;
    const char* address = "10.10.0.2";
    seconds cost{0};
    // The packet loop's verdict after the link lived `lifetime`.
    LoopVerdict verdict{LoopVerdictKind::LinkDown, {}};
    seconds lifetime{0};
  };
  std::deque<Step> steps;
  LoopInstant now{};
  const LoopInstant start{};
  std::vector<long> attempt_times;
  std::vector<std::optional<long>> limits;
  std::vector<std::string> statuses_seen;  // at each request and loop
  int stacks_built = 0;
  std::vector<bool> closes;  // polite or not
  int sign_outs = 0;
  std::shared_ptr<OpenConnect> tunnel;

  long at() const { return std::chrono::duration_cast<seconds>(now - start).count(); }
  Step default_step() const { return Step{ZaviraRequestError{ZaviraRequestError::Kind::Retry, "connection refused"}}; }

  OpenConnectSettings settings(seconds window) {
    OpenConnectSettings s;
    s.name = "corp-1";
    s.server_url = "https://vpn.example.com";
    s.reconnect_window = window;
    s.clock.now = [this] { return now; };
    s.clock.sleep_until = [this](LoopInstant until, stream::StopSignal stop) -> asio::awaitable<bool> {
      now = std::max(now, until);
      co_return stop.is_cancelled();
    };
    s.driver.request = [this](std::optional<std::chrono::nanoseconds> limit) -> asio::awaitable<ZaviraRequestResult> {
      attempt_times.push_back(at());
      limits.push_back(limit ? std::optional<long>(std::chrono::duration_cast<seconds>(*limit).count()) : std::nullopt);
      statuses_seen.push_back(corp_link_status_text(tunnel->status().get()));
      Step step = steps.empty() ? default_step() : steps.front();
      if (!steps.empty()) steps.pop_front();
      now += step.cost;
      pending = step;
      ZaviraRequestResult result = std::unexpected(ZaviraRequestError{});
      if (step.error) {
        result = std::unexpected(*step.error);
      } else {
        ZaviraEstablished made;
        made.config.address = asio::ip::make_address_v4(step.address);
        made.config.mtu = 1400;
        result = std::move(made);
      }
      co_return result;
    };
    s.driver.build_stack = [this](const ZaviraConfig& config) {
      ++stacks_built;
      auto stack = std::make_shared<ZaviraStack>();
      stack->address = config.address;
      return stack;
    };
    s.driver.run_loop = [this](ZaviraLink&, stream::StopSignal,
                               CorpLinkDriver::ReplaceStack) -> asio::awaitable<LoopVerdict> {
      statuses_seen.push_back(corp_link_status_text(tunnel->status().get()));
      now += pending.lifetime;
      co_return pending.verdict;
    };
    s.driver.close = [this](ZaviraLink&, bool polite) -> asio::awaitable<void> {
      closes.push_back(polite);
      co_return;
    };
    s.driver.sign_out = [this]() -> asio::awaitable<void> {
      ++sign_outs;
      co_return;
    };
    return s;
  }

  std::string run(seconds window, stream::StopSignal stop = {}) {
    tunnel = std::make_shared<OpenConnect>(settings(window));
    test_support::run(tunnel->corporate_reconnect_loop(stop));
    return corp_link_status_text(tunnel->status().get());
  }
  Step pending;
};

ZaviraRequestError error(ZaviraRequestError::Kind kind, std::string text = {}) { return {kind, std::move(text)}; }

TEST(CorporateReconnectLoop, FirstConnectBacksOffWithinItsWindow) {
  struct Case {
    const char* label;
    seconds window;
    seconds cost;
    std::vector<long> attempts;
  } cases[] = {
      {"20 s window", seconds(20), seconds(0), {0, 1, 3, 7, 15}},
      {"a window over 30 s is cut to 30", seconds(600), seconds(0), {0, 1, 3, 7, 15}},
      {"attempts' own durations", seconds(20), seconds(1), {0, 2, 5, 10, 19}},
      {"a window shorter than the first wait", seconds(0), seconds(0), {0}},
  };
  for (const auto& c : cases) {
    FakeGateway gw;
    for (int i = 0; i < 10; ++i)
      gw.steps.push_back({error(ZaviraRequestError::Kind::Retry, "connection refused"), "", c.cost});
    EXPECT_EQ(gw.run(c.window), "failed: connection refused") << c.label;
    EXPECT_EQ(gw.attempt_times, c.attempts) << c.label;
  }
  FakeGateway limits;
  limits.run(seconds(20));
  EXPECT_EQ(limits.limits, (std::vector<std::optional<long>>{20, 19, 17, 13, 5}));
}

TEST(CorporateReconnectLoop, RequestFailuresByClass) {
  using Kind = ZaviraRequestError::Kind;
  struct Case {
    ZaviraRequestError first;
    const char* status;
    std::size_t attempts;
  } cases[] = {
      {error(Kind::SessionExpired), "session expired", 1},
      {error(Kind::Rejected, "the gateway refused the client"), "failed: the gateway refused the client", 1},
      {error(Kind::Fatal, "the gateway's certificate is not trusted"),
       "failed: the gateway's certificate is not trusted", 1},
  };
  for (const auto& c : cases) {
    FakeGateway gw;
    gw.steps.push_back({c.first});
    EXPECT_EQ(gw.run(seconds(20)), c.status);
    EXPECT_EQ(gw.attempt_times.size(), c.attempts) << c.status;
    EXPECT_EQ(gw.sign_outs, 0);
  }
}

TEST(CorporateReconnectLoop, LinkDropsKeepOneWindowAndEndInReconnectTimeout) {
  FakeGateway gw;
  // Up at 0, down after 2 s; then the gateway refuses; a Rejected answer
  // while reconnecting counts as a retry.
  gw.steps.push_back({std::nullopt, "10.10.0.2", seconds(0), {LoopVerdictKind::LinkDown, {}}, seconds(2)});
  gw.steps.push_back({error(ZaviraRequestError::Kind::Rejected, "refused")});
  EXPECT_EQ(gw.run(seconds(20)), "failed: reconnect timeout");
  EXPECT_EQ(gw.attempt_times, (std::vector<long>{0, 3, 5, 9, 17}));
  EXPECT_EQ(gw.statuses_seen[0], "starting");
  EXPECT_EQ(gw.statuses_seen[1], "up");
  EXPECT_EQ(gw.statuses_seen[2], "reconnecting");
  EXPECT_EQ(gw.closes, std::vector<bool>{false});
}

TEST(CorporateReconnectLoop, AStableLinkStartsAFreshWindow) {
  FakeGateway gw;
  gw.steps.push_back({std::nullopt, "10.10.0.2", seconds(0), {LoopVerdictKind::LinkDown, {}}, seconds(3600)});
  EXPECT_EQ(gw.run(seconds(20)), "failed: reconnect timeout");
  EXPECT_EQ(gw.attempt_times, (std::vector<long>{0, 3601, 3603, 3607, 3615}));
}

TEST(CorporateReconnectLoop, TheSameIdentityKeepsTheStack) {
  struct Case {
    const char* second_address;
    int stacks;
  } cases[] = {{"10.10.0.2", 1}, {"10.10.0.3", 2}};
  for (const auto& c : cases) {
    FakeGateway gw;
    ZaviraStackPtr first_stack;
    gw.steps.push_back({std::nullopt, "10.10.0.2", seconds(0), {LoopVerdictKind::LinkDown, {}}, seconds(40)});
    gw.steps.push_back({std::nullopt, c.second_address, seconds(0), {LoopVerdictKind::SessionEnded, {}}, seconds(1)});
    EXPECT_EQ(gw.run(seconds(20)), "session expired");
    EXPECT_EQ(gw.stacks_built, c.stacks) << c.second_address;
    EXPECT_EQ(gw.tunnel->current_stack()->address.to_string(), c.second_address);
  }
}

TEST(CorporateReconnectLoop, StopClosesPolitelyAndSignsOut) {
  FakeGateway gw;
  gw.steps.push_back({std::nullopt, "10.10.0.2", seconds(0), {LoopVerdictKind::Stopped, {}}, seconds(5)});
  EXPECT_EQ(gw.run(seconds(20)), "ended");
  EXPECT_EQ(gw.closes, std::vector<bool>{true});
  EXPECT_EQ(gw.sign_outs, 1);

  FakeGateway failing;
  failing.steps.push_back({std::nullopt, "10.10.0.2", seconds(0), {LoopVerdictKind::Failed, "bad frame"}, seconds(1)});
  EXPECT_EQ(failing.run(seconds(20)), "failed: bad frame");
  EXPECT_EQ(failing.sign_outs, 0);

  // A stop during the back-off ends quietly.
  FakeGateway waiting;
  stream::StopSignal stop;
  stop.cancel();
  waiting.steps.push_back({error(ZaviraRequestError::Kind::Retry, "refused")});
  EXPECT_EQ(waiting.run(seconds(20), stop), "ended");
  EXPECT_EQ(waiting.attempt_times.size(), 1u);
}

TEST(OpenConnectOutbound, RefusesConnectsWhileNotUpAndShowsNoSecrets) {
  FakeGateway gw;
  auto handle = make_corporate_handle(gw.settings(seconds(20)));
  gw.tunnel = handle->outbound;
  EXPECT_EQ(corp_link_status_text(handle->status.get()), "starting");
  auto out = corporate_handle_outbound(*handle);
  EXPECT_EQ(out->handler_name(), "corp-1");
  EXPECT_EQ(out->outbound_type(), stream::OutboundType::OpenConnect);
  EXPECT_TRUE(test_support::run(out->support_udp()));
  EXPECT_EQ(test_support::run(out->support_connector()), stream::ConnectorSupport::None);
  EXPECT_EQ(out->debug_text(), "OpenConnect { name: \"corp-1\", server_url: \"https://vpn.example.com\" }");
  stream::Session session;
  session.destination = session::SocksAddr(asio::ip::make_address("10.0.0.1"), 80);
  auto refused = test_support::run(out->connect_stream(session, nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), session::IoErrorKind::NotConnected);
  EXPECT_EQ(refused.error().message(), "the corporate tunnel corp-1 is not connected");
  auto refused_udp = test_support::run(out->connect_datagram(session, nullptr));
  ASSERT_FALSE(refused_udp);
  EXPECT_EQ(refused_udp.error().message(), "the corporate tunnel corp-1 is not connected");
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
