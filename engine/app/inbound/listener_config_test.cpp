#include "engine/app/inbound/listener_config.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "platform/fake/fake_network_interfaces.hpp"
#include "engine/app/inbound/fake_inbounds_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::inbound {
namespace {

namespace asio = boost::asio;
using namespace testing;
using test_support::run;

struct ApiFixture {
  std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
  StopSignal run_signal;
  config::RunMode mode = config::RunMode::Rule;
  bool ipv6 = false;
  ListenerApiState state;

  asio::awaitable<void> setup(const std::vector<InboundOpts>& defs) {
    auto executor = co_await asio::this_coro::executor;
    state.inbound_manager = InboundManager::create(executor, defs, nullptr, nullptr, run_signal,
                                                   fake_factories(record));
    state.run_mode = [this] { return mode; };
    state.set_run_mode = [this](config::RunMode m) { mode = m; };
    state.general = std::make_shared<GeneralSettings>(config::LogLevel::Info);
    state.ipv6 = [this] { return ipv6; };
    state.set_ipv6 = [this](bool on) { ipv6 = on; };
    state.lan_ips = [] { return std::vector<std::string>{"192.0.2.10"}; };
    co_await state.inbound_manager->start_all_listeners();
    co_await settle();
  }
};

PatchConfigRequest patch(const char* json) {
  auto r = read_patch_config_request(nlohmann::json::parse(json));
  EXPECT_TRUE(r) << json;
  return r.value_or(PatchConfigRequest{});
}

// GCC 12 at -O3 reads the table's destruction as a read of an unset
// text; every entry's answer is set by its initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(ApplyListenerConfig, EdgeCases) {
  struct Case {
    const char* body;
    bool allow_lan;  // of the first listener before the request
    ApiAnswer answer;
    bool restart;
    session::BindAddress bind;
    std::uint16_t mixed;
    config::RunMode mode;
  };
  const auto any = session::BindAddress::localhost();
  const Case cases[] = {
      {R"({"bind-address": "localhost"})",
       false,
       {202, ""},
       true,
       session::BindAddress::localhost(),
       7890,
       config::RunMode::Rule},
      {R"({"bind-address": "*"})", false, {202, ""}, true, session::BindAddress::any_v4(), 7890, config::RunMode::Rule},
      {R"({"bind-address": "[::]"})",
       false,
       {202, ""},
       true,
       session::BindAddress::any_v6(),
       7890,
       config::RunMode::Rule},
      {R"({"bind-address": "lan", "mode": "global", "mixed-port": 7000})",
       false,
       {400, "invalid bind address: lan"},
       false,
       any,
       7890,
       config::RunMode::Rule},
      {R"({"allow-lan": true})", true, {202, ""}, false, any, 7890, config::RunMode::Rule},
      {R"({"allow-lan": true})", false, {202, ""}, true, any, 7890, config::RunMode::Rule},
      {R"({"mixed-port": 7891})", false, {202, ""}, true, any, 7891, config::RunMode::Rule},
      {R"({"mixed-port": 7890})", false, {202, ""}, false, any, 7890, config::RunMode::Rule},
      {R"({"redir-port": 1, "tproxy-port": 2})", false, {202, ""}, false, any, 7890, config::RunMode::Rule},
      {R"({"mode": "direct"})", false, {202, ""}, false, any, 7890, config::RunMode::Direct},
  };
  for (const auto& c : cases) {
    ApiFixture f;
    log::CaptureSink sink;
    const std::vector<InboundOpts> defs{mixed_def("MIXED-IN", 7890, c.allow_lan),
                                        http_def("HTTP-IN", 7891, c.allow_lan)};
    PatchConfigRequest request = patch(c.body);
    run([&]() -> asio::awaitable<void> {
      co_await f.setup(defs);
      auto answer = co_await apply_listener_config(f.state, request);
      EXPECT_EQ(answer, c.answer) << c.body;
      co_await settle();
      EXPECT_EQ(co_await f.state.inbound_manager->get_bind_address(), c.bind) << c.body;
      EXPECT_EQ((co_await f.state.inbound_manager->get_ports()).mixed_port, c.mixed) << c.body;
      EXPECT_EQ(f.mode, c.mode) << c.body;
      for (const auto& e : co_await f.state.inbound_manager->get_listeners()) EXPECT_TRUE(e.active) << c.body;
      f.state.inbound_manager->stop_all_listeners();
      co_await settle();
    }());
    EXPECT_EQ(sink.contains("Shutting down inbound handler: MIXED-IN"), c.restart) << c.body;
    EXPECT_EQ(f.record->built, c.restart ? 4 : 2) << c.body;
  }
}
#pragma GCC diagnostic pop

TEST(ApplyListenerConfig, LogLevelIpv6AndProviderListenersAfterRestart) {
  ApiFixture f;
  const std::vector<InboundOpts> defs{mixed_def("MIXED-IN", 7890)};
  const std::vector<InboundOpts> provided{socks_def("p-socks", 7100)};
  PatchConfigRequest request = patch(R"({"mixed-port": 7999, "ipv6": true, "log-level": "warn"})");
  const std::string first = R"({"name":"MIXED-IN","type":"mixed","port":7999,"active":true})";
  const std::string second = R"({"name":"p-socks","type":"socks","port":7100,"active":false})";
  run([&]() -> asio::awaitable<void> {
    co_await f.setup(defs);
    co_await f.state.inbound_manager->update_provider_listeners(kProv, provided);
    co_await settle();
    auto answer = co_await apply_listener_config(f.state, request);
    EXPECT_EQ(answer.status, 202);
    co_await settle();
    EXPECT_TRUE(f.ipv6);
    EXPECT_EQ(f.state.general->log_level(), config::LogLevel::Warning);
    auto body = co_await get_configs(f.state);
    CO_ASSERT_EQ(body["listeners"].size(), 2u);
    EXPECT_EQ(body["listeners"][0].dump(), first);
    EXPECT_EQ(body["listeners"][1].dump(), second);
    EXPECT_EQ(body["log-level"], "warning");
    EXPECT_EQ(body["ipv6"], true);
    f.state.inbound_manager->stop_all_listeners();
    co_await settle();
  }());
}

TEST(GetConfigs, KeysInOrderAndLanIpsOnlyWithAllowLan) {
  for (bool allow_lan : {false, true}) {
    ApiFixture f;
    const std::vector<InboundOpts> defs{http_def("HTTP-IN", 7891, allow_lan), mixed_def("MIXED-IN", 7890, allow_lan)};
    std::vector<std::string> expected{"port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "bind-address",
                                      "mode", "log-level",  "ipv6",       "allow-lan",   "listeners"};
    if (allow_lan) {
      expected.push_back("lan-ips");
      expected.push_back("dns-listen");
      f.state.dns_listen = DnsListenInfo{};
      f.state.dns_listen->udp = "127.0.0.1:53";
    }
    nlohmann::ordered_json body;
    run([&]() -> asio::awaitable<void> {
      co_await f.setup(defs);
      body = co_await get_configs(f.state);
      f.state.inbound_manager->stop_all_listeners();
      co_await settle();
    }());
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(body["port"], 7891);
    EXPECT_TRUE(body["socks-port"].is_null());
    EXPECT_TRUE(body["redir-port"].is_null());
    EXPECT_TRUE(body["tproxy-port"].is_null());
    EXPECT_EQ(body["mixed-port"], 7890);
    EXPECT_EQ(body["bind-address"], "127.0.0.1");
    EXPECT_EQ(body["mode"], "rule");
    EXPECT_EQ(body["log-level"], "info");
    EXPECT_EQ(body["allow-lan"], allow_lan);
    if (allow_lan) {
      EXPECT_EQ(body["lan-ips"].dump(), R"(["192.0.2.10"])");
      EXPECT_EQ(body["dns-listen"].dump(), R"({"udp":"127.0.0.1:53"})");
    }
  }
}

TEST(ListenerConfig, RequestReadingAndBindAddress) {
  for (const char* bad : {R"([1])", R"({"port": "80"})", R"({"port": 70000})", R"({"port": -1})", R"({"allow-lan": 1})",
                          R"({"mode": "fast"})", R"({"log-level": "loud"})", R"({"bind-address": 1})"}) {
    EXPECT_FALSE(read_patch_config_request(nlohmann::json::parse(bad))) << bad;
  }
  auto r = read_patch_config_request(nlohmann::json::parse(R"({"mode": "Global", "log-level": "off", "x": 1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, config::RunMode::Global);
  EXPECT_EQ(r->log_level, config::LogLevel::Silent);

  EXPECT_EQ(parse_bind_address("::"), session::BindAddress::any_v6());
  EXPECT_EQ(parse_bind_address("192.168.1.1")->to_string(), "192.168.1.1");
  EXPECT_EQ(parse_bind_address("lan").error(), "Invalid BindAddress value lan");
  EXPECT_EQ(parse_bind_address("1.2.3.4:80").error(), "Invalid BindAddress value 1.2.3.4:80");
}

TEST(ListenerConfig, MachineLanIpsSkipLoopbackAndLinkLocal) {
  auto fake = std::make_shared<platform::FakeNetworkInterfaces>();
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return platform::AdapterAddress{platform::IpBytes::v4_of({a, b, c, d})};
  };
  platform::Adapter lo{"lo", std::nullopt, 1, {v4(127, 0, 0, 1), v4(127, 1, 2, 3)}};
  platform::Adapter eth{"eth0",
                        "02:00:00:00:00:01",
                        2,
                        {v4(192, 168, 1, 20), v4(169, 254, 3, 4),
                         platform::AdapterAddress{platform::IpBytes::v6_of({0xfe, 0x80})}, v4(10, 0, 0, 7)}};
  platform::Adapter wlan{"wlan0", "02:00:00:00:00:02", 3, {v4(172, 16, 0, 9)}};
  fake->set_adapters({lo, eth, wlan});
  platform::set_network_interfaces(fake);
  EXPECT_EQ(machine_lan_ips(), (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "172.16.0.9"}));
  fake->fail_with(platform::SocketError{"netlink unavailable", 1});
  EXPECT_TRUE(machine_lan_ips().empty());
  platform::set_network_interfaces(nullptr);
}

}  // namespace
}  // namespace vexo::engine::inbound
