// Proxy selection, delay probes and the subscription delay tests through
// the API: a running engine on loopback whose servers are Debian's v2ray
// (VMess) and trojan, probes against nginx's 204 answer, and the throw-away
// engine over seven servers against a local 204 server that counts what it
// holds at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/api/tunnel_test_support.hpp"
#include "core/clash_adapter/check_endpoints.hpp"
#include "core/clash_adapter/delay_target_test_support.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/proxy/trojan/trojan_test_support.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "platform/fake/fake_route_table.hpp"
#include "platform/testing/env_var.hpp"

namespace vexo::core::api {
namespace {

using namespace test;
namespace ca = clash_adapter;
namespace ts = engine::test_support;
using bridge::SubscriptionDelay;
using bridge::TextPair;
using records::WgErrorKind;

std::string vmess_proxy(std::string_view name, std::uint16_t port) {
  return fmt::format(
      "{{name: {}, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, cipher: aes-128-gcm}}", name, port,
      engine::proxy::vmess::v2ray_test::kUserId);
}
std::string trojan_proxy(std::string_view name, std::uint16_t port) {
  return fmt::format(
      "{{name: {}, type: trojan, server: 127.0.0.1, port: {}, password: {}, sni: localhost, skip-cert-verify: true}}",
      name, port, engine::proxy::trojan::trojan_test::kPassword);
}
std::string entry_yaml(const std::string& proxy) { return "proxies:\n  - " + proxy + "\n"; }

std::size_t line_count(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A stream message: the result it carries, or "error: <text>", or "end".
struct StreamItem {
  std::optional<SubscriptionDelay> delay;
  std::string other;
};
std::vector<StreamItem> stream_items(const std::vector<bridge::Bytes>& messages) {
  std::vector<StreamItem> out;
  for (const auto& m : messages) {
    bridge::WireReader r(std::span<const std::uint8_t>(m).subspan(1));
    if (m.at(0) == static_cast<std::uint8_t>(bridge::ReplyTag::Success)) {
      out.push_back({bridge::wire_read<SubscriptionDelay>(r), {}});
    } else if (m.at(0) == static_cast<std::uint8_t>(bridge::ReplyTag::Error)) {
      out.push_back({std::nullopt, "error: " + r.read_text()});
    } else {
      out.push_back({std::nullopt, "end"});
    }
  }
  return out;
}

class DelaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No default route: the outbound pin leaves the engine's sockets
    // unbound, so they reach the loopback peers.
    platform::set_route_table(std::make_shared<platform::FakeRouteTable>());
    save_settings([](records::AppState& s) {
      s.mixed_port = ts::free_loopback_port();
      s.default_dns.direct_mode = records::DirectMode::Custom;
      s.default_dns.direct = {"127.0.0.1"};
      s.default_dns.remote = {"127.0.0.1"};
    });
  }
  void TearDown() override {
    if (handle_) (void)calls_.disconnect(*handle_);
    ca::set_check_endpoints(ca::default_check_endpoints());
    platform::set_route_table(nullptr);
  }

  // Both servers, or the reason to skip.
  std::string start_servers() {
    if (auto why = v2ray_.start(0, false); !why.empty()) return why;
    return trojan_.start(ts::free_loopback_port());
  }

  // A tunnel over both servers with two select groups, the second's name
  // holding a blank and Cyrillic letters; its events go to `events_port_`.
  void connect() {
    const std::string yaml = fmt::format(
        "mixed-port: {}\nmode: rule\nproxies:\n  - {}\n  - {}\n"
        "proxy-groups:\n  - {{name: PROXY, type: select, proxies: [vm, tj]}}\n"
        "  - {{name: \"{}\", type: select, proxies: [tj, vm]}}\nrules:\n  - MATCH,PROXY\n",
        ts::free_loopback_port(), vmess_proxy("vm", v2ray_.port()), trojan_proxy("tj", trojan_.port()), kOtherGroup);
    auto handle = rt_.run(bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash>::call({yaml}));
    ASSERT_TRUE(handle.has_value()) << handle.error().display();
    handle_ = *handle;
    auto sink = Inbox::get().new_sink();
    events_port_ = sink->port();
    ASSERT_TRUE(calls_.events(*handle_, std::move(sink)).has_value());
    ASSERT_TRUE(Inbox::get().wait_for(events_port_, "connected"))
        << fmt::format("{}", fmt::join(Inbox::get().lines(events_port_), ", "));
  }

  // Waits for a proxies update in which `group` has `current` chosen.
  bool proxies_show(const std::string& group, const std::string& current) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& event : Inbox::get().events(events_port_)) {
        const auto* update = std::get_if<bridge::ZaviraProxiesUpdated>(&event.value);
        if (!update) continue;
        for (const auto& g : update->field0.groups) {
          if (g.name == group && g.current == current) return true;
        }
      }
      (void)Inbox::get().wait_for(events_port_, "never", 200ms);
    }
    return false;
  }

  bridge::ApiResult<void, records::WgError> select(const std::string& group, const std::string& proxy) {
    return rt_.run(bapi::Impl<bapi::id::ZaviraHandle_select_proxy>::call(*handle_, group, proxy));
  }
  bridge::ApiResult<std::uint32_t, records::WgError> proxy_delay(const std::string& proxy) {
    return rt_.run(bapi::Impl<bapi::id::ZaviraHandle_test_proxy_delay>::call(*handle_, proxy));
  }
  bridge::ApiResult<std::uint32_t, records::WgError> member_delay(const std::string& member) {
    return rt_.run(bapi::Impl<bapi::id::ZaviraHandle_test_member_delay>::call(*handle_, member));
  }
  bridge::ApiResult<std::vector<SubscriptionDelay>, records::WgError> tunnel_delays(std::vector<TextPair> entries) {
    return rt_.run(bapi::Impl<bapi::id::ZaviraHandle_test_subscription_delays>::call(*handle_, std::move(entries)));
  }
  bridge::ApiResult<std::vector<SubscriptionDelay>, records::WgError> delays(std::vector<TextPair> entries) {
    return rt_.run(bapi::Impl<bapi::id::test_subscription_delays>::call(std::move(entries)));
  }
  // The stream's messages once it has ended.
  std::vector<StreamItem> streamed(std::vector<TextPair> entries) {
    auto sink = Inbox::get().new_sink();
    const std::int64_t port = sink->port();
    auto done = rt_.run(
        bapi::Impl<bapi::id::test_subscription_delays_stream>::call(std::move(entries), std::move(sink)));
    EXPECT_TRUE(done.has_value());
    // The items are no events, so the inbox's line view cannot read them.
    const auto ended = [&] {
      const auto messages = Inbox::get().messages(port);
      return !messages.empty() && messages.back().at(0) == static_cast<std::uint8_t>(bridge::ReplyTag::CloseStream);
    };
    for (int i = 0; i < 3000 && !ended(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended());
    return stream_items(Inbox::get().messages(port));
  }

  static constexpr const char* kOtherGroup = "Мой выбор";
  ts::ScratchDir dir_{"api-delays"};
  engine::proxy::vmess::v2ray_test::V2rayServer v2ray_;
  engine::proxy::trojan::trojan_test::TrojanServer trojan_;
  TunnelRuntime rt_;
  Calls calls_{rt_};
  std::optional<bridge::HandleRef> handle_;
  std::int64_t events_port_ = 0;
};

TEST_F(DelaysTest, SelectionInASelectGroupShowsInTheNextProxiesUpdate) {
  if (auto why = start_servers(); !why.empty()) GTEST_SKIP() << why;
  connect();
  ASSERT_TRUE(handle_);
  ASSERT_TRUE(select("PROXY", "tj").has_value());
  EXPECT_TRUE(proxies_show("PROXY", "tj"));
  // The group's name goes percent-encoded; the engine finds the group.
  ASSERT_TRUE(select(kOtherGroup, "vm").has_value());
  EXPECT_TRUE(proxies_show(kOtherGroup, "vm"));

  auto refused = select("PROXY", "no such server");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), WgErrorKind::Clash);
  EXPECT_TRUE(refused.error().display().starts_with("clash runtime error: clash rejected select (400): "))
      << refused.error().display();
  auto no_group = select("no such group", "vm");
  ASSERT_FALSE(no_group.has_value());
  EXPECT_TRUE(no_group.error().display().starts_with("clash runtime error: clash rejected select ("))
      << no_group.error().display();

  // After the disconnect every method says so.
  ASSERT_TRUE(calls_.disconnect(*handle_).has_value());
  EXPECT_EQ(select("PROXY", "vm").error().kind(), WgErrorKind::AlreadyDisconnected);
  EXPECT_EQ(proxy_delay("vm").error().kind(), WgErrorKind::AlreadyDisconnected);
  EXPECT_EQ(member_delay("vm").error().kind(), WgErrorKind::AlreadyDisconnected);
  EXPECT_EQ(tunnel_delays({{"a", entry_yaml(vmess_proxy("x", 1))}}).error().kind(), WgErrorKind::AlreadyDisconnected);
  handle_.reset();
}

// Proxy and member probes against nginx's 204 answer: the member probe
// takes two samples, so nginx sees two requests for it and one for the
// proxy probe. Only the proxy probe's failure is logged.
TEST_F(DelaysTest, ProxyAndMemberDelaysAgainstA204Endpoint) {
  if (auto why = start_servers(); !why.empty()) GTEST_SKIP() << why;
  ts::Nginx web(dir_.path() / "nginx");
  std::filesystem::create_directories(dir_.path() / "nginx");
  const auto probe_log = dir_.path() / "nginx" / "probe.log";
  web.add_http_config(fmt::format("location = /probe_204 {{ access_log {}; return 204; }}", probe_log.string()));
  if (auto up = web.start(); !up) GTEST_SKIP() << up.error();
  auto endpoints = ca::default_check_endpoints();
  endpoints.connectivity_url = web.http("probe_204");
  ca::set_check_endpoints(endpoints);
  connect();
  ASSERT_TRUE(handle_);

  auto through_vm = proxy_delay("vm");
  ASSERT_TRUE(through_vm.has_value()) << through_vm.error().display();
  EXPECT_EQ(line_count(probe_log), 1u);
  auto member = member_delay("tj");
  ASSERT_TRUE(member.has_value()) << member.error().display();
  EXPECT_EQ(line_count(probe_log), 3u);

  log::CaptureSink logs;
  auto failed = proxy_delay("no such proxy");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with("clash runtime error: clash delay (")) << failed.error().display();
  const auto lines = log::testing::events_with(logs, "delay probe failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "vexo_wg_core::api");
  EXPECT_EQ(log::testing::field_value(lines[0], "outbound"), "no such proxy");
  EXPECT_EQ(log::testing::field_value(lines[0], "error"), failed.error().text());
  logs.clear();
  auto member_failed = member_delay("no such proxy");
  ASSERT_FALSE(member_failed.has_value());
  EXPECT_TRUE(member_failed.error().display().starts_with("clash runtime error: clash delay ("));
  EXPECT_TRUE(log::testing::events_with(logs, "delay probe failed").empty());
}

// The running engine measures the entries aside from its own proxies; an
// entry it cannot load says so in its place.
TEST_F(DelaysTest, DelayTestThroughTheRunningTunnelKeepsTheInputOrder) {
  if (auto why = start_servers(); !why.empty()) GTEST_SKIP() << why;
  ca::test_support::NoContentServer target(0ms);
  platform::testing::EnvVar url("VEXO_TEST_DELAY_URL", target.url().c_str());
  connect();
  ASSERT_TRUE(handle_);
  auto results = tunnel_delays({{"tj entry", entry_yaml(trojan_proxy("a", trojan_.port()))},
                                {"broken", "proxies:\n  - {name: y, type: socks5, server: 127.0.0.1}\n"},
                                {"vm entry", entry_yaml(vmess_proxy("b", v2ray_.port()))}});
  ASSERT_TRUE(results.has_value()) << results.error().display();
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].name, "tj entry");
  EXPECT_TRUE((*results)[0].delay_ms.has_value()) << (*results)[0].error.value_or("");
  EXPECT_EQ((*results)[1].name, "broken");
  EXPECT_TRUE((*results)[1].error.value_or("").starts_with("the core cannot load this server: "));
  EXPECT_EQ((*results)[2].name, "vm entry");
  EXPECT_TRUE((*results)[2].delay_ms.has_value()) << (*results)[2].error.value_or("");
  // Two samples each.
  EXPECT_EQ(target.requests(), 4);
}

// While a tunnel runs the throw-away engine is refused; what needs no engine
// still answers.
TEST_F(DelaysTest, ThrowAwayTestsBesideARunningTunnel) {
  if (auto why = start_servers(); !why.empty()) GTEST_SKIP() << why;
  connect();
  ASSERT_TRUE(handle_);
  const std::vector<TextPair> one{{"vm", entry_yaml(vmess_proxy("x", v2ray_.port()))}};
  auto refused = delays(one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "clash runtime error: a tunnel is active — disconnect to test");
  const auto items = streamed(one);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].other, "error: clash runtime error: a tunnel is active — disconnect to test");
  EXPECT_EQ(items[1].other, "end");

  EXPECT_EQ(delays({}), (std::vector<SubscriptionDelay>{}));
  const auto nothing = streamed({});
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0].other, "end");
  auto unloadable = delays({{"empty", "proxies: []\n"}});
  ASSERT_TRUE(unloadable.has_value());
  EXPECT_EQ(*unloadable,
            (std::vector<SubscriptionDelay>{
                {"empty", std::nullopt, "the core cannot load this server: target empty: no proxy in yaml"}}));
}

// Seven servers in the throw-away engine: never more than three requests at
// the target at once, one request per server, the list in input order and
// the stream with the pre-check's failure first.
TEST_F(DelaysTest, SevenServersInTheThrowAwayEngine) {
  if (auto why = start_servers(); !why.empty()) GTEST_SKIP() << why;
  // Each answer waits, so the requests overlap as far as the test lets them.
  ca::test_support::NoContentServer target(150ms);
  platform::testing::EnvVar url("VEXO_TEST_DELAY_URL", target.url().c_str());
  std::vector<TextPair> entries;
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) {
    const std::string name = fmt::format("server {}", i);
    const std::string proxy = i % 2 == 0 ? vmess_proxy("p", v2ray_.port()) : trojan_proxy("p", trojan_.port());
    entries.push_back({name, entry_yaml(proxy)});
    names.push_back(name);
  }
  entries.insert(entries.begin() + 3, TextPair{"broken", "proxies:\n  - {name: y, type: socks5, server: 127.0.0.1}\n"});
  names.insert(names.begin() + 3, "broken");

  auto results = delays(entries);
  ASSERT_TRUE(results.has_value()) << results.error().display();
  ASSERT_EQ(results->size(), 8u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ((*results)[i].name, names[i]);
    if (names[i] == "broken") {
      EXPECT_TRUE((*results)[i].error.value_or("").starts_with("the core cannot load this server: "));
    } else {
      EXPECT_TRUE((*results)[i].delay_ms.has_value()) << names[i] << ": " << (*results)[i].error.value_or("");
    }
  }
  EXPECT_EQ(target.requests(), 7);
  EXPECT_LE(target.most_at_once(), 3);
  EXPECT_GE(target.most_at_once(), 1);
  EXPECT_FALSE(ca::zavira_slot_taken());

  const auto items = streamed(entries);
  ASSERT_EQ(items.size(), 9u);
  ASSERT_TRUE(items[0].delay);
  EXPECT_EQ(items[0].delay->name, "broken");
  std::vector<std::string> measured;
  for (std::size_t i = 1; i < 8; ++i) {
    ASSERT_TRUE(items[i].delay);
    measured.push_back(items[i].delay->name);
  }
  std::sort(measured.begin(), measured.end());
  EXPECT_EQ(measured.size(), 7u);
  EXPECT_EQ(std::adjacent_find(measured.begin(), measured.end()), measured.end());
  EXPECT_EQ(items[8].other, "end");
  EXPECT_EQ(target.requests(), 14);
  EXPECT_LE(target.most_at_once(), 3);
}

// The stream posts each result as it is known: a server that never answers
// comes after one listed below it; the list keeps the input order.
TEST_F(DelaysTest, StreamInCompletionOrderListInInputOrder) {
  if (auto why = start_servers(); !why.empty()) GTEST_SKIP() << why;
  ca::test_support::NoContentServer target(0ms);
  platform::testing::EnvVar url("VEXO_TEST_DELAY_URL", target.url().c_str());
  // Accepts and never answers: the engine gives up at its time limit.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string hole = fmt::format("proxies:\n  - {{name: h, type: socks5, server: 127.0.0.1, port: {}}}\n",
                                       silent.local_endpoint().port());
  const std::vector<TextPair> entries{{"silent", hole}, {"vm", entry_yaml(vmess_proxy("p", v2ray_.port()))}};

  const auto items = streamed(entries);
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0].delay && items[1].delay);
  EXPECT_EQ(items[0].delay->name, "vm");
  EXPECT_TRUE(items[0].delay->delay_ms.has_value());
  EXPECT_EQ(items[1].delay->name, "silent");
  EXPECT_FALSE(items[1].delay->delay_ms.has_value());
  // An engine failure, as the UI shows it.
  EXPECT_TRUE(items[1].delay->error.value_or("").starts_with("clash runtime error: "))
      << items[1].delay->error.value_or("");

  auto results = delays(entries);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].name, "silent");
  EXPECT_EQ((*results)[1].name, "vm");
}

}  // namespace
}  // namespace vexo::core::api
