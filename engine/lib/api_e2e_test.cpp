// The control API of a running engine, configured from YAML with
// "external-controller-ipc" and driven by curl over the local socket: the
// bearer check, the version, the settings without secrets, a select group
// over dante switched by PUT and its delay through a loopback nginx.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/common/provider/provider_test_support.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/engine.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "platform/local_pipe.hpp"

namespace vexo::engine::lib {
namespace {

using proxy::socks::dante_test::DanteServer;

constexpr std::string_view kSecret = "e2e-Secret-1";

class ApiEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::find_program("curl")) GTEST_SKIP() << "curl is not installed";
    if (auto started = nginx_.start(); !started) GTEST_SKIP() << started.error();
    nginx_.serve("gen", "");
    if (auto why = dante_.start(DanteServer::Auth::None); !why.empty()) GTEST_SKIP() << why;
    pipe_ = fmt::format("\\\\.\\pipe\\vexo-api-e2e-{}", ::getpid());
    auto endpoint = platform::local_pipes()->endpoint_of(pipe_);
    ASSERT_TRUE(endpoint);
    socket_ = endpoint->string();
    controller_tcp_ = test_support::free_loopback_port();
    const std::uint16_t mixed = test_support::free_loopback_port();
    auto loaded = load_config(config::ConfigText{fmt::format(
        "mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nsecret: {}\n"
        "authentication: ['lan-user:lan-password']\n"
        "external-controller: 127.0.0.1:{}\nexternal-controller-ipc: '{}'\n"
        "proxies:\n  - {{name: dead, type: socks5, server: 127.0.0.1, port: {}}}\n"
        "  - {{name: dante, type: socks5, server: 127.0.0.1, port: {}}}\n"
        "proxy-groups:\n  - {{name: sel, type: select, proxies: [dead, dante]}}\nrules:\n  - MATCH,sel\n",
        mixed, kSecret, controller_tcp_, pipe_, test_support::free_loopback_port(), dante_.port())});
    ASSERT_TRUE(loaded) << loaded.error().display();
    auto started = EngineRuntime::start(std::move(*loaded), dir_.path());
    ASSERT_TRUE(started) << started.error().display();
    engine_ = std::move(*started);
    for (int i = 0; i < 300 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // curl over the socket; `auth` is the whole Authorization value ("" for none).
  Answer call(std::string method, std::string path, std::string auth, std::string body = {}) {
    std::vector<std::string> args{*test_support::find_program("curl"), "-sS", "--unix-socket", socket_, "-X", method,
                                  "-w", "\n%{http_code}"};
    if (!auth.empty()) {
      args.push_back("-H");
      args.push_back("Authorization: " + auth);
    }
    if (!body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
    }
    args.push_back("http://localhost" + path);
    auto ran = test_support::run_program(args, dir_.path());
    Answer out;
    const auto cut = ran.out.rfind('\n');
    if (cut == std::string::npos) return out;
    out.body = ran.out.substr(0, cut);
    out.status = std::atoi(ran.out.c_str() + cut + 1);
    return out;
  }
  std::string bearer() const { return fmt::format("Bearer {}", kSecret); }

  test_support::ScratchDir dir_{"api_e2e"};
  provider::test::Nginx nginx_{dir_.path()};
  DanteServer dante_;
  std::string pipe_;
  std::string socket_;
  std::uint16_t controller_tcp_ = 0;
  std::unique_ptr<EngineRuntime> engine_;
};

TEST_F(ApiEngine, BearerVersionAndSettingsWithoutSecrets) {
  EXPECT_EQ(call("GET", "/version", bearer()).body, R"({"version":"0.10.2","meta":false})");
  for (const std::string& wrong : {fmt::format("bearer {}", kSecret), fmt::format("Bearer  {}", kSecret),
                                   std::string("Bearer nope"), std::string()}) {
    auto refused = call("GET", "/version", wrong);
    EXPECT_EQ(refused.status, 401) << wrong;
    EXPECT_EQ(refused.body, "unauthorized") << wrong;
  }
  auto unknown = call("GET", "/no/such/route", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  auto configs = call("GET", "/configs", bearer());
  EXPECT_EQ(configs.status, 200);
  EXPECT_EQ(configs.body.find(kSecret), std::string::npos);
  EXPECT_EQ(configs.body.find("lan-password"), std::string::npos);
  // The TCP controller address is never served.
  EXPECT_FALSE(test_support::port_accepts(controller_tcp_));
}

TEST_F(ApiEngine, SelectGroupSwitchedByPutAndItsDelay) {
  const std::string delay = fmt::format("/proxies/sel/delay?url={}&timeout=3000", nginx_.http("gen"));
  EXPECT_EQ(call("GET", delay, bearer()).status, 400);  // through the dead member
  auto put = call("PUT", "/proxies/sel", bearer(), R"({"name":"dante"})");
  EXPECT_EQ(put.status, 202) << put.body;
  EXPECT_EQ(put.body, "selected proxy dante for sel");
  auto now = nlohmann::json::parse(call("GET", "/proxies/sel", bearer()).body, nullptr, false);
  ASSERT_TRUE(now.is_object());
  EXPECT_EQ(now.value("now", ""), "dante");
  auto measured = call("GET", delay, bearer());
  EXPECT_EQ(measured.status, 200) << measured.body;
  EXPECT_NE(measured.body.find("\"delay\""), std::string::npos);
}

}  // namespace
}  // namespace vexo::engine::lib
