// Health checks over members behind Debian's dante SOCKS5 server and a
// port where nothing listens, with a loopback HTTP server as the target.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "engine/services/http/http_test_support.hpp"
#include "engine/services/proxy_manager/proxy_manager_test_support.hpp"
#include "engine/services/proxy_manager/health_checker.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"

namespace vexo::engine::proxy_manager {
namespace {

namespace asio = boost::asio;
using http::test::TestServer;
using http::test::response;
using proxy::socks::dante_test::DanteServer;
using test_support::run;
using ::vexo::engine::proxy_manager::test::until;

OutboundHandlerPtr socks(std::string name, std::uint16_t port) {
  return proxy::socks::dante_test::loopback_socks5(std::move(name), port);
}


// Holds the checker by reference, so the checker must outlive the run call that drives this.
asio::awaitable<bool> on_demand(const HealthChecker& checker) {
  co_await checker.run_health_check();
  co_return true;
}

// Member order matters: url_ is built from server_.base(), so server_ has to be declared before
// it. The two handlers stay null until SetUp, which skips the test when dante cannot start.
class HealthCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = dante_.start(DanteServer::Auth::None); !why.empty()) {
      GTEST_SKIP() << "SOCKS5 server not available: " << why;
    }
    alive_ = socks("alive", dante_.port());
    dead_ = socks("dead", test_support::free_loopback_port());
  }
  std::uint64_t tests(const std::string& name) const { return proxy_manager::test::tests_of(manager_, name); }
  bool runs_out() { return proxy_manager::test::runs_out(io_); }

  DanteServer dante_;
  asio::io_context io_;
  TestServer server_{[](const std::string&) { return response("204 No Content", ""); }};
  ProxyManager manager_ = *ProxyManager::create(std::nullopt, nullptr);
  OutboundHandlerPtr alive_;
  OutboundHandlerPtr dead_;
  std::string url_ = server_.base() + "/generate_204";
};

TEST_F(HealthCheckerTest, KickOffMarksTheServerAliveAndTheDeadPortDead) {
  // With an hour between ticks only the kick-off and the on-demand run can test, so the counts of
  // exactly 2 below hold.
  HealthChecker checker({alive_, dead_}, url_, 3600, true, manager_);
  checker.kick_off(io_.get_executor());
  run(io_, until([&] { return tests("alive") && tests("dead"); }));
  EXPECT_TRUE(manager_.proxy_state("alive"));
  EXPECT_FALSE(manager_.proxy_state("dead"));
  // On demand, too.
  run(io_, on_demand(checker));
  EXPECT_EQ(tests("alive"), 2u);
  EXPECT_EQ(tests("dead"), 2u);
}

TEST_F(HealthCheckerTest, EachTickTestsTheMembersOfThatMoment) {
  HealthChecker checker({alive_}, url_, 1, false, manager_);
  checker.kick_off(io_.get_executor());
  run(io_, until([&] { return tests("alive") == 1; }));
  // A reload after the kick-off: the next tick tests the new member.
  checker.update_proxies({dead_});
  // The kick-off tested alive once. The tick one second later takes the member list afresh, so
  // dead gets its first test and alive stays at 1.
  run(io_, until([&] { return tests("dead") == 1; }));
  EXPECT_FALSE(manager_.proxy_state("dead"));
  EXPECT_EQ(tests("alive"), 1u);
}

TEST_F(HealthCheckerTest, NoTaskOutlivesItsChecker) {
  {
    // The inner scope destroys the checker while its periodic task is still waiting. Its stop only
    // posts the cancellation to io_, so the context has to run once more before the task can end.
    HealthChecker checker({alive_, dead_}, url_, 1, false, manager_);
    // A second kick-off (a reload) replaces the first task.
    checker.kick_off(io_.get_executor());
    checker.kick_off(io_.get_executor());
    run(io_, until([&] { return tests("alive") >= 1; }));
  }
  EXPECT_TRUE(runs_out()) << "a periodic task is still scheduled";
  // The checker's state and a check under way hold handlers too, so a count of 1 means only the
  // fixture's own pointer is left.
  EXPECT_EQ(alive_.use_count(), 1) << "a task still holds the member list";
}

TEST_F(HealthCheckerTest, ZeroIntervalTestsOnlyOnDemand) {
  // With a zero interval kick_off returns before it spawns a task, so io_ runs out of work at once
  // and no test is recorded.
  HealthChecker checker({alive_}, url_, 0, false, manager_);
  checker.kick_off(io_.get_executor());
  EXPECT_TRUE(runs_out());
  EXPECT_EQ(tests("alive"), 0u);
  run(io_, on_demand(checker));
  EXPECT_EQ(tests("alive"), 1u);
}

}  // namespace
}  // namespace vexo::engine::proxy_manager
