// The tunnel tests as the API answers them: a hand-made tunnel handle
// around the binary's engine (mixed port, controller) with nginx on
// loopback, or around a fake controller that answers from a script.

#include "core/api/tests_connection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/state_test_support.hpp"
#include "core/api/zavira_handle.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/call_executor.hpp"
#include "core/bridge/wire.hpp"
#include "core/bridge/handle_registry.hpp"
#include "core/clash_adapter/checks_test_support.hpp"
#include "base/log/log.hpp"
#include "core/records/app_state.hpp"

namespace vexo::core::api {
namespace {

namespace adapter = clash_adapter;
using bridge::ConnectionTestResult;
using bridge::DownloadCheckKind;
using bridge::HandleRef;
using bridge::ReachDefaults;
using bridge::api::Impl;
using engine::test_support::run;
using records::ReachProbe;
using records::ReachVerdictKind;
using Scripted = adapter::test::FakeController::Scripted;
namespace id = bridge::api::id;

// Stores the settings the tests read in the binary's test state folder.
class StoredSettings {
 public:
  StoredSettings() : base_(testing::fresh_api_state_base()) {}
  ~StoredSettings() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  bool store(std::uint16_t mixed_port, ReachProbe probe) {
    records::AppState state;
    state.mixed_port = mixed_port;
    state.reach_probe = std::move(probe);
    return records::save_app_state(state).has_value();
  }

 private:
  std::filesystem::path base_;
};

// A tunnel handle whose run talks to `pipe` with `secret`.
HandleRef tunnel_handle(std::string pipe, std::string secret) {
  auto tunnel = std::make_shared<TunnelHandle>();
  tunnel->parts.session = std::make_shared<adapter::AsyncLocked<std::optional<adapter::RunSession>>>();
  tunnel->parts.session->value = adapter::RunSession{.endpoint = {std::move(pipe), std::move(secret)}};
  return bridge::make_handle(to_bridge_handle(std::move(tunnel)));
}

// The warnings of the connection test.
class CapturedLog : public adapter::test::CapturedLog {
 public:
  CapturedLog() : adapter::test::CapturedLog("vexo_wg_core::clash_adapter::conn_test", log::Level::Warn) {}
};

struct LimitsGuard {
  ~LimitsGuard() { set_tunnel_test_limits(TunnelTestLimits{}); }
};

TEST(TunnelTests, AHandleWithoutItsRunIsAlreadyDisconnected) {
  auto without_run = std::make_shared<TunnelHandle>();
  without_run->parts.session = std::make_shared<adapter::AsyncLocked<std::optional<adapter::RunSession>>>();
  const std::vector<std::pair<std::string, HandleRef>> handles = {
      {"run taken by the disconnect", bridge::make_handle(to_bridge_handle(without_run))},
      {"no run part at all", bridge::make_handle(to_bridge_handle(std::make_shared<TunnelHandle>()))},
      {"a handle that carries no tunnel", bridge::make_handle(bridge::ZaviraHandle{})},
  };
  StoredSettings settings;
  ASSERT_TRUE(settings.store(0, {.global = {}, .domestic = {}, .country = {}, .download_check_off = true}));
  for (const auto& [what, handle] : handles) {
    auto tested = run(Impl<id::ZaviraHandle_test_connection>::call(handle));
    ASSERT_FALSE(tested) << what;
    EXPECT_EQ(tested.error(), records::WgError::AlreadyDisconnected()) << what;
    // Switched off or not, the check needs the run first.
    auto checked = run(Impl<id::ZaviraHandle_download_check>::call(handle, "Home", false));
    ASSERT_FALSE(checked) << what;
    EXPECT_EQ(checked.error(), records::WgError::AlreadyDisconnected()) << what;
    auto verdict = run(Impl<id::ZaviraHandle_reach_verdict>::call(handle));
    ASSERT_FALSE(verdict) << what;
    EXPECT_EQ(verdict.error(), records::WgError::AlreadyDisconnected()) << what;
  }
}

class ConnectionTest : public adapter::test::EngineChecks {
 protected:
  void SetUp() override {
    EngineChecks::SetUp();
    if (IsSkipped()) return;
    nginx_.serve("big", std::string(256 * 1024, 'x'));
    nginx_.serve("empty", "");
  }

  ConnectionTestResult test(std::string reach_url, std::string file_url, std::uint16_t mixed_port) {
    adapter::CheckEndpoints endpoints = adapter::default_check_endpoints();
    endpoints.second_connectivity_url = std::move(reach_url);
    endpoints.large_file_url = std::move(file_url);
    adapter::set_check_endpoints(endpoints);
    EXPECT_TRUE(settings_.store(mixed_port, {}));
    auto tested = run(Impl<id::ZaviraHandle_test_connection>::call(tunnel_handle(pipe_, secret_)));
    EXPECT_TRUE(tested) << tested.error().display();
    return tested.value_or(ConnectionTestResult{});
  }

  StoredSettings settings_;
  LimitsGuard limits_;
};

TEST_F(ConnectionTest, BothLegsMeasureThroughTheTunnel) {
  CapturedLog log;
  const auto result = test(nginx_.http("generate_204"), nginx_.http("big"), mixed_port_);
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.delay_ms.has_value());
  ASSERT_TRUE(result.mbps.has_value()) << result.error.value_or("");
  EXPECT_GT(*result.mbps, 0.0);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConnectionTest, EachLegFailsOnItsOwnAndSaysWhy) {
  struct Case {
    std::string what;
    std::string reach_url;
    std::string file_url;
    bool with_port;
    bool ok;
    std::optional<std::string> error;  // none: the download leg measured
    std::vector<std::string> log;
  };
  const std::string reach = nginx_.http("generate_204");
  const std::vector<Case> cases = {
      {"no mixed port", reach, nginx_.http("big"), false, true, "no mixed-port (local proxy not listening)", {}},
      {"a speed file answering 404",
       reach,
       nginx_.http("missing"),
       true,
       true,
       "clash runtime error: download target returned HTTP 404",
       {"connection test: download leg failed error=clash runtime error: download target returned HTTP 404"}},
      {"an empty body",
       reach,
       nginx_.http("empty"),
       true,
       true,
       "clash runtime error: download produced no bytes",
       {"connection test: download leg failed error=clash runtime error: download produced no bytes"}},
      {"a reachability leg that fails", dead_url(), nginx_.http("big"), true, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    const auto result = test(c.reach_url, c.file_url, c.with_port ? mixed_port_ : 0);
    EXPECT_EQ(result.ok, c.ok) << c.what;
    EXPECT_EQ(result.delay_ms.has_value(), c.ok) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_EQ(result.mbps.has_value(), !c.error.has_value()) << c.what;
    if (c.ok) {
      EXPECT_EQ(log.lines(), c.log) << c.what;
    } else {
      // The failure is logged, its text stays out of the answer.
      ASSERT_EQ(log.lines().size(), 1u) << c.what;
      EXPECT_TRUE(log.lines()[0].starts_with("connection test: google reachability leg failed error=clash delay"))
          << log.lines()[0];
    }
  }
}

// The leg's TLS checks the speed file's certificate: nginx's test CA is
// not trusted.
TEST_F(ConnectionTest, TheSpeedFilesCertificateIsChecked) {
  const auto result = test(nginx_.http("generate_204"), nginx_.https("big"), mixed_port_);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_TRUE(result.error->starts_with("clash runtime error: download request: TLS handshake failed: "))
      << *result.error;
}

// A destination that takes the connection and never answers: sending the
// request and waiting for the head end within the leg's window, in plain
// HTTP (no head) as in HTTPS (no handshake).
TEST_F(ConnectionTest, ASilentServerEndsTheLegWithinItsWindow) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor silent(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));  // listens, never accepts
  const std::uint16_t port = silent.local_endpoint().port();
  TunnelTestLimits limits;
  limits.download_leg.reading = std::chrono::milliseconds(300);
  set_tunnel_test_limits(limits);
  for (const char* scheme : {"http", "https"}) {
    const auto result = test(nginx_.http("generate_204"), fmt::format("{}://127.0.0.1:{}/1Gb.dat", scheme, port),
                             mixed_port_);
    EXPECT_TRUE(result.ok) << scheme;
    EXPECT_EQ(result.error, "clash runtime error: download request: no answer head within the measuring window")
        << scheme;
  }
}

// ---- Download check ----

Scripted answer(std::string outcome, std::uint64_t bytes, bool paused = false) {
  nlohmann::json body = {{"outcome", outcome}, {"body_bytes", bytes}, {"paused", paused}, {"member", "m1"}};
  return Scripted{200, body.dump()};
}

class DownloadCheckApi : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::CheckEndpoints endpoints = adapter::default_check_endpoints();
    endpoints.download_targets = {"http://a.test/1mb.test", "http://b.test/100MB.zip", "https://c.test/files/1Mb.dat"};
    adapter::set_check_endpoints(endpoints);
    ASSERT_TRUE(settings_.store(0, {}));
  }

  DownloadCheckKind check(const std::string& pipe) {
    auto checked = run(Impl<id::ZaviraHandle_download_check>::call(tunnel_handle(pipe, "s"), "Home", true));
    EXPECT_TRUE(checked);
    return checked.value_or(DownloadCheckKind::Passed);
  }

  adapter::test::EndpointsGuard endpoints_;
  StoredSettings settings_;
  LimitsGuard limits_;
};

TEST_F(DownloadCheckApi, TheCheckFoldsIntoItsKind) {
  struct Case {
    std::string what;
    std::vector<Scripted> script;
    DownloadCheckKind kind;
  };
  const std::vector<Case> cases = {
      {"passed", {answer("passed", 65536)}, DownloadCheckKind::Passed},
      {"slow counts as passed", {answer("says_nothing", 0), answer("slow", 4000)}, DownloadCheckKind::Passed},
      {"two cuts without a byte", {answer("cut", 0), answer("cut", 0)}, DownloadCheckKind::CutSilent},
      {"two cuts, one with bytes", {answer("cut", 0), answer("cut", 1200)}, DownloadCheckKind::Cut},
      {"a cut with the member paused", {answer("cut", 1200, true)}, DownloadCheckKind::CutPaused},
      {"a silent cut with the member paused", {answer("cut", 0, true)}, DownloadCheckKind::CutPausedSilent},
      {"nothing answers", {}, DownloadCheckKind::Unmeasured},
  };
  for (const auto& c : cases) {
    adapter::test::FakeController controller(c.script);
    ASSERT_TRUE(controller.ready());
    EXPECT_EQ(check(controller.pipe()), c.kind) << c.what;
  }
}

TEST_F(DownloadCheckApi, SwitchedOffItAsksNothing) {
  ASSERT_TRUE(settings_.store(0, {.global = {}, .domestic = {}, .country = {}, .download_check_off = true}));
  adapter::test::FakeController controller({answer("passed", 65536)});
  ASSERT_TRUE(controller.ready());
  EXPECT_EQ(check(controller.pipe()), DownloadCheckKind::Off);
  EXPECT_TRUE(controller.bodies().empty());
  // Not even a controller is needed.
  EXPECT_EQ(check(adapter::test::unique_pipe("nobody")), DownloadCheckKind::Off);
}

TEST_F(DownloadCheckApi, ACheckPastItsDeadlineIsUnmeasured) {
  TunnelTestLimits limits;
  limits.download_check = std::chrono::milliseconds(100);
  set_tunnel_test_limits(limits);
  adapter::test::FakeController controller(
      {Scripted{200, answer("passed", 65536).body, std::chrono::milliseconds(400)}});
  ASSERT_TRUE(controller.ready());
  EXPECT_EQ(check(controller.pipe()), DownloadCheckKind::Unmeasured);
}

// ---- Reach verdict and defaults ----

std::string delay_ok() { return R"({"delay": 12})"; }

class ReachVerdictApi : public ::testing::Test {
 protected:
  ReachVerdictKind verdict(const std::string& pipe, ReachProbe probe) {
    EXPECT_TRUE(settings_.store(0, std::move(probe)));
    auto got = run(Impl<id::ZaviraHandle_reach_verdict>::call(tunnel_handle(pipe, "s")));
    EXPECT_TRUE(got);
    return got.value_or(ReachVerdictKind::Servers);
  }
  static std::string probe_of(std::string_view url) {
    return adapter::delay_query_path("DIRECT", url, adapter::kProbeTimeLimitMs, 1);
  }

  StoredSettings settings_;
};

// The stored entries as the check takes them: blanks trimmed, URLs as
// written, bare names made URLs, the rest dropped; two attempts each.
TEST_F(ReachVerdictApi, TheStoredListsAreNormalisedAndEachTargetTriedTwice) {
  adapter::test::FakeController controller({});
  ASSERT_TRUE(controller.ready());
  const ReachProbe probe{
      .global = {"  HTTP://Up.Test/generate_204 ", "http://a b.test/", "Bare.test", "-dash.test", "dot.test."},
      .domestic = {"nodot", "under_score.test", "дом.test"},
      .country = "RU",
      .download_check_off = false};
  EXPECT_EQ(verdict(controller.pipe(), probe), ReachVerdictKind::NoInternet);
  const std::vector<std::string> tried = {
      probe_of("HTTP://Up.Test/generate_204"), probe_of("HTTP://Up.Test/generate_204"), probe_of("https://Bare.test/"),
      probe_of("https://Bare.test/"),          probe_of("https://дом.test/"),           probe_of("https://дом.test/"),
  };
  EXPECT_EQ(controller.targets(), tried);
}

TEST_F(ReachVerdictApi, TheFirstAnswerDecides) {
  struct Case {
    std::string what;
    std::vector<Scripted> script;
    ReachVerdictKind verdict;
    std::size_t requests;
  };
  const Scripted failed{400, R"({"message": "timeout"})"};
  const Scripted answered{200, delay_ok()};
  const std::vector<Case> cases = {
      {"a global target on its second attempt", {failed, answered}, ReachVerdictKind::Servers, 2},
      {"only a domestic target", {failed, failed, failed, failed, answered}, ReachVerdictKind::Whitelist, 5},
      {"nothing", {}, ReachVerdictKind::NoInternet, 6},
  };
  for (const auto& c : cases) {
    adapter::test::FakeController controller(c.script);
    ASSERT_TRUE(controller.ready());
    const ReachProbe probe{
        .global = {"g1.test", "g2.test"}, .domestic = {"d1.test"}, .country = {}, .download_check_off = false};
    EXPECT_EQ(verdict(controller.pipe(), probe), c.verdict) << c.what;
    EXPECT_EQ(controller.targets().size(), c.requests) << c.what;
  }
  // Nothing left to probe: no request at all.
  adapter::test::FakeController controller({answered});
  ASSERT_TRUE(controller.ready());
  EXPECT_EQ(verdict(controller.pipe(),
                    {.global = {"nodot"}, .domestic = {"-x.test"}, .country = {}, .download_check_off = false}),
            ReachVerdictKind::NoInternet);
  EXPECT_TRUE(controller.targets().empty());
}

TEST(ReachDefaultsApi, TwoGlobalUrlsAndTheCountrysSitesAsStored) {
  adapter::test::EndpointsGuard guard;
  adapter::CheckEndpoints endpoints = adapter::default_check_endpoints();
  endpoints.connectivity_url = "http://probe.test/generate_204";
  endpoints.second_connectivity_url = "http://other.test/generate_204";
  adapter::set_check_endpoints(endpoints);
  const std::vector<std::string> global = {"http://probe.test/generate_204", "http://other.test/generate_204"};
  const std::vector<std::string> russian = {"ya.ru", "vk.com"};
  struct Case {
    std::string country;
    std::vector<std::string> domestic;
  };
  for (const Case& c : {Case{"ru", russian}, Case{"RU", russian}, Case{"RUS", {}}, Case{"", {}}, Case{"XX", {}}}) {
    EXPECT_EQ(Impl<id::reach_defaults>::call(c.country), (ReachDefaults{global, c.domestic})) << c.country;
  }
}

// The answers as the bridge writes them: presence flags before optional
// values, a count before each list.
TEST(TunnelTestWire, ResultsInTheirLayout) {
  bridge::WireWriter result;
  bridge::wire_write(result, ConnectionTestResult{.ok = true, .delay_ms = 7, .mbps = std::nullopt, .error = "x"});
  EXPECT_EQ(result.take(), engine::test_support::hex("01 01 07000000 00 01 01000000 78"));

  adapter::test::EndpointsGuard guard;
  adapter::CheckEndpoints endpoints = adapter::default_check_endpoints();
  endpoints.connectivity_url = "a";
  endpoints.second_connectivity_url = "b";
  adapter::set_check_endpoints(endpoints);
  bridge::WireWriter args;
  bridge::wire_write(args, std::string("XX"));
  const bridge::Bytes bytes = args.take();
  const auto len = static_cast<std::int32_t>(bytes.size());
  const auto reply = bridge::dispatch_sync_with_table(
      bridge::api_functions(), id::reach_defaults, bridge::ArgBuffer{bridge::copy_to_bridge_buffer(bytes), len, len});
  ASSERT_TRUE(reply.has_value());
  // Ok, two globals ("a", "b"), no domestic site.
  EXPECT_EQ(*reply, engine::test_support::hex("00 02000000 01000000 61 01000000 62 00000000"));
}

}  // namespace
}  // namespace vexo::core::api
