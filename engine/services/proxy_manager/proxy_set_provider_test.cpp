// Provider documents and the proxy-set provider over a file vehicle, with
// members that count their connects (no server needed: the check URL has
// a dead port, so a check shows up as a recorded failure).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/services/http/http_test_support.hpp"
#include "engine/services/proxy_manager/proxy_manager_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/services/provider/vehicle.hpp"
#include "engine/services/proxy_manager/proxy_set_provider.hpp"

namespace vexo::engine::proxy_manager {
namespace {

namespace asio = boost::asio;
using http::test::CountingOutbound;
using test_support::run;

// One member per entry with a text "name".
std::expected<std::vector<OutboundHandlerPtr>, std::string> convert(std::span<const schema::YamlValue> entries) {
  std::vector<OutboundHandlerPtr> out;
  for (const auto& entry : entries) {
    const auto* name = entry.is_mapping() ? entry.find("name") : nullptr;
    if (!name || !name->is_scalar()) continue;
    if (name->scalar_text() == "broken") return std::unexpected(std::string("cannot convert broken"));
    out.push_back(std::make_shared<CountingOutbound>(name->scalar_text()));
  }
  return out;
}

TEST(ProxyDocument, Table) {
  struct Case {
    const char* text;
    std::size_t members;
    const char* error;
  };
  const Case cases[] = {
      {"proxies: []\n", 0, ""},
      {"proxies:\n  - {name: a}\n  - {type: socks5}\n  - {name: b}\n", 2, ""},
      {"other: 1\n", 0, "subs: proxies is empty"},
      {"- a\n", 0, "subs: proxies is empty"},
      {"proxies:\n  - {name: broken}\n", 0, "cannot convert broken"},
      {"proxies: [a\n", 0, "proxy provider parse error subs: "},
  };
  for (const auto& c : cases) {
    auto parsed = parse_proxy_document("subs", c.text, convert);
    if (*c.error == '\0') {
      ASSERT_TRUE(parsed) << c.text << parsed.error();
      EXPECT_EQ(parsed->size(), c.members) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << parsed.error();
    }
  }
}

class ProxySetProviderTest : public ::testing::Test {
 protected:
  stream::ProxyProviderPtr make(std::uint64_t check_interval) {
    auto checker = std::make_shared<HealthChecker>(std::vector<OutboundHandlerPtr>{}, dead_url_, check_interval, false,
                                                   manager_);
    return create_proxy_set_provider("subs", std::chrono::seconds(0),
                                     std::make_shared<provider::FileVehicle>(dir_ / "subs.yaml"), checker, convert);
  }
  bool runs_out() { return proxy_manager::test::runs_out(io_); }
  std::uint64_t tests(const std::string& name) const { return proxy_manager::test::tests_of(manager_, name); }

  test_support::ScratchDir dir_{"proxy_set"};
  asio::io_context io_;
  ProxyManager manager_ = *ProxyManager::create(std::nullopt, nullptr);
  std::string dead_url_ = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/";
};

TEST_F(ProxySetProviderTest, SameBytesKeepTheMembersAndStartNoCheck) {
  dir_.write("subs.yaml", "proxies:\n  - {name: a}\n");
  auto provider = make(0);
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  ASSERT_TRUE(run(io_, provider->initialize()));
  EXPECT_TRUE(logs.contains("subs initialized with 1 proxies"));
  auto first = run(io_, provider->proxies());
  ASSERT_TRUE(runs_out());
  EXPECT_EQ(tests("a"), 1u) << "a load is followed by one check";

  ASSERT_TRUE(run(io_, provider->refresh()));
  EXPECT_TRUE(logs.contains("subs updated with 1 proxies, same? true"));
  EXPECT_EQ(run(io_, provider->proxies()), first) << "the same handlers stay";
  ASSERT_TRUE(runs_out());
  EXPECT_EQ(tests("a"), 1u) << "no check after the same bytes";

  dir_.write("subs.yaml", "proxies:\n  - {name: a}\n  - {name: b}\n");
  ASSERT_TRUE(run(io_, provider->refresh()));
  EXPECT_TRUE(logs.contains("subs updated with 2 proxies, same? false"));
  EXPECT_TRUE(logs.contains("updating 2 proxies for: subs"));
  EXPECT_EQ(run(io_, provider->proxies()).size(), 2u);
  ASSERT_TRUE(runs_out());
  EXPECT_EQ(tests("b"), 1u);
}

TEST_F(ProxySetProviderTest, FailedLoadsKeepTheMembers) {
  dir_.write("subs.yaml", "proxies:\n  - {name: a}\n");
  auto provider = make(0);
  ASSERT_TRUE(run(io_, provider->initialize()));
  dir_.write("subs.yaml", "nothing: here\n");
  auto failed = run(io_, provider->refresh());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "subs: proxies is empty");
  EXPECT_EQ(run(io_, provider->proxies()).size(), 1u);
}

TEST_F(ProxySetProviderTest, ZeroCheckIntervalTestsOnlyAfterLoadsAndOnDemand) {
  dir_.write("subs.yaml", "proxies:\n  - {name: k}\n");
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  ASSERT_TRUE(run(io_, make(60)->initialize()));
  EXPECT_TRUE(logs.contains("kicking off healthcheck for: subs"));
  logs.clear();
  dir_.write("subs.yaml", "proxies:\n  - {name: a}\n");
  auto provider = make(0);
  ASSERT_TRUE(run(io_, provider->initialize()));
  EXPECT_FALSE(logs.contains("kicking off healthcheck for: subs"));
  EXPECT_TRUE(runs_out()) << "nothing periodic runs";
  EXPECT_EQ(tests("a"), 1u) << "the load's one check";
  run(io_, [&]() -> asio::awaitable<bool> {
    co_await provider->healthcheck();
    co_return true;
  }());
  EXPECT_EQ(tests("a"), 2u);
  auto json = run(io_, provider->provider_json());
  EXPECT_EQ(json["vehicleType"], "File");
}

}  // namespace
}  // namespace vexo::engine::proxy_manager
