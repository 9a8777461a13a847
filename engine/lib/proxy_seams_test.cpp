// Proxy providers feeding a select group, with members behind Debian's
// dante SOCKS5 server and at a port where nothing listens.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <nlohmann/json.hpp>

#include "engine/services/http/http_test_support.hpp"
#include "engine/services/proxy_manager/proxy_manager_test_support.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/lib/proxy_seams.hpp"
#include "engine/lib/group_factory.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;
using http::test::TestServer;
using http::test::response;
using proxy::socks::dante_test::DanteServer;
using proxy_manager::ProxyManager;
using test_support::run;
using ::vexo::engine::proxy_manager::test::until;


std::string socks_entry(const std::string& name, std::uint16_t port) {
  return "  - {name: " + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
}

class ProxyProviderGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = dante_.start(DanteServer::Auth::None); !why.empty()) {
      GTEST_SKIP() << "SOCKS5 server not available: " << why;
    }
    register_protocols();
    dead_port_ = test_support::free_loopback_port();
    // An entry without a name is left out; the others load.
    dir_.write("subs.yaml", "proxies:\n" + socks_entry("via-dante", dante_.port()) + socks_entry("dead", dead_port_) +
                                "  - {type: socks5, server: 127.0.0.1, port: 1}\n");

    config::OutboundFileProvider def;
    def.path = "subs.yaml";
    def.health_check = {true, server_.base() + "/generate_204", 3600, false};
    config::OutboundGroupSelect select;
    select.name = "sel";
    select.use = std::vector<std::string>{"subs"};

    inputs_.plain_handlers = {proxy::direct::process_direct(), proxy::direct::process_reject()};
    inputs_.groups = {select};
    inputs_.working_dir = dir_.path().string();
    inputs_.provider_defs["subs"] = def;
    inputs_.handlers = std::make_shared<stream::HandlerMap>();
    inputs_.group_factory = std::make_shared<BuiltinGroupFactory>(manager_);
    inputs_.make_connector = [](stream::OutboundHandlerPtr proxy) -> stream::ConnectorPtr {
      return std::make_shared<proxy::utils::ProxyConnector>(std::move(proxy));
    };
    inputs_.make_health_check = make_health_check_factory(io_.get_executor(), manager_);
    inputs_.make_provider = make_provider_factory(manager_, nullptr);
    inputs_.proxy_status = make_proxy_status(manager_);
  }

  std::uint64_t tests(const std::string& name) const { return proxy_manager::test::tests_of(manager_, name); }

  DanteServer dante_;
  test_support::ScratchDir dir_{"proxy_seams"};
  TestServer server_{[](const std::string&) { return response("204 No Content", ""); }};
  asio::io_context io_;
  ProxyManager manager_ = *ProxyManager::create(std::nullopt, nullptr);
  outbound::OutboundManagerInputs inputs_;
  std::uint16_t dead_port_ = 0;
};

TEST_F(ProxyProviderGroupTest, LoadedMembersAreCheckedAndServeTheGroup) {
  auto built = run(io_, outbound::new_outbound_manager(inputs_));
  ASSERT_TRUE(built) << built.error().display();
  auto manager = *built;
  auto provider = manager->provider("subs");
  ASSERT_TRUE(provider);
  auto members = run(io_, provider->proxies());
  ASSERT_EQ(members.size(), 2u);
  ASSERT_EQ(members[1]->handler_name(), "dead");

  // The kick-off after the first load tests what was loaded.
  run(io_, until([&] { return tests("via-dante") && tests("dead"); }));
  EXPECT_TRUE(manager_.proxy_state("via-dante"));
  EXPECT_FALSE(manager_.proxy_state("dead"));
  auto described = run(io_, manager->describe_proxy(members[1]));
  EXPECT_EQ(described["alive"], false);
  EXPECT_EQ(described["history"].size(), 1u);
  EXPECT_EQ(described["history"][0]["delay"], 0);

  // The group's first member carries a connection through dante.
  auto group = manager->get_outbound("sel");
  ASSERT_TRUE(group);
  const auto before = server_.requests().size();
  auto through = run(io_, manager_.url_test_sampled(group, server_.base() + "/generate_204", std::nullopt, 1));
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ(server_.requests().size(), before + 1);
  EXPECT_EQ(run(io_, group->as_group()->current_member())->handler_name(), "via-dante");

  auto json = run(io_, provider->provider_json());
  EXPECT_EQ(json["name"], "subs");
  EXPECT_EQ(json["type"], "Proxy");
  EXPECT_EQ(json["vehicleType"], "File");
  EXPECT_TRUE(json.contains("updatedAt"));

  // New content: the group sees the new member and it is tested at once.
  dir_.write("subs.yaml", "proxies:\n" + socks_entry("second", dante_.port()));
  auto refreshed = run(io_, provider->refresh());
  ASSERT_TRUE(refreshed) << refreshed.error();
  run(io_, until([&] { return tests("second") == 1; }));
  EXPECT_TRUE(manager_.proxy_state("second"));
  auto selector = manager->selector_control("sel");
  ASSERT_TRUE(selector);
  EXPECT_TRUE(run(io_, selector->select("second")));
}

TEST_F(ProxyProviderGroupTest, DisabledHealthCheckTestsNothingOnItsOwn) {
  for (const std::uint64_t interval : {std::uint64_t{0}, std::uint64_t{1}}) {
    manager_ = *ProxyManager::create(std::nullopt, nullptr);
    inputs_.make_health_check = make_health_check_factory(io_.get_executor(), manager_);
    inputs_.make_provider = make_provider_factory(manager_, nullptr);
    dir_.write("subs.yaml", "proxies:\n" + socks_entry("via-dante", dante_.port()) + socks_entry("dead", dead_port_));
    auto def = std::get<config::OutboundFileProvider>(inputs_.provider_defs["subs"]);
    def.health_check = {false, server_.base() + "/generate_204", interval, false};
    inputs_.provider_defs["subs"] = def;
    auto built = run(io_, outbound::new_outbound_manager(inputs_));
    ASSERT_TRUE(built) << built.error().display();
    auto provider = (*built)->provider("subs");
    ASSERT_TRUE(provider);
    EXPECT_TRUE(proxy_manager::test::runs_out(io_)) << "no periodic check, interval " << interval;
    EXPECT_EQ(tests("via-dante") + tests("dead"), 0u) << "no check after the load, interval " << interval;

    dir_.write("subs.yaml", "proxies:\n" + socks_entry("second", dante_.port()));
    auto refreshed = run(io_, provider->refresh());
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_TRUE(proxy_manager::test::runs_out(io_));
    EXPECT_EQ(tests("second"), 0u) << "no check after an update, interval " << interval;

    // A check asked for (the control API's) still runs.
    run(io_, [&]() -> asio::awaitable<bool> {
      co_await provider->healthcheck();
      co_return true;
    }());
    EXPECT_EQ(tests("second"), 1u);
  }
}

TEST_F(ProxyProviderGroupTest, NoTaskOutlivesTheProviders) {
  inputs_.provider_defs["subs"] = [&] {
    auto def = std::get<config::OutboundFileProvider>(inputs_.provider_defs["subs"]);
    def.health_check.interval = 1;
    def.interval = 1;
    return def;
  }();
  {
    auto built = run(io_, outbound::new_outbound_manager(inputs_));
    ASSERT_TRUE(built) << built.error().display();
    run(io_, until([&] { return tests("via-dante") >= 2; }));  // a tick came after the kick-off
  }
  inputs_ = {};
  EXPECT_TRUE(proxy_manager::test::runs_out(io_)) << "a provider task is still scheduled";
}

}  // namespace
}  // namespace vexo::engine::lib
