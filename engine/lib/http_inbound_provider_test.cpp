#include "engine/lib/http_inbound_provider.hpp"

#include <gtest/gtest.h>

#include "engine/services/provider/provider_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine {
namespace {

namespace asio = boost::asio;
using test_support::run;

TEST(HttpInboundProvider, LoadsThroughTheFetcherAndRefusesErrorPages) {
  test_support::ScratchDir dir("inbound_http");
  provider::test::Nginx nginx(dir.path());
  if (auto started = nginx.start(); !started) GTEST_SKIP() << started.error();
  nginx.serve("l.yaml", "listeners:\n  - name: prov-http\n    type: http\n    port: 9200\n    listen: 127.0.0.1\n");
  auto factory = http_inbound_provider_factory(nullptr);
  std::vector<std::size_t> handed;
  auto callback = [&](std::vector<config::InboundOpts> list) -> asio::awaitable<void> {
    handed.push_back(list.size());
    co_return;
  };
  const auto cache = dir / "cache" / "l.yaml";
  auto made = factory("ib", inbound::InboundHttpSource{nginx.http("l.yaml"), cache.string()}, {}, callback);
  ASSERT_TRUE(made) << made.error();
  auto count = run((*made)->initialize());
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(handed, std::vector<std::size_t>{1});
  EXPECT_TRUE(std::filesystem::exists(cache));
  // The same bytes again hand nothing on.
  ASSERT_TRUE(run((*made)->refresh()));
  EXPECT_EQ(handed.size(), 1u);

  auto missing = factory("ib2", inbound::InboundHttpSource{nginx.http("none.yaml"), (dir / "n.yaml").string()}, {},
                         callback);
  ASSERT_TRUE(missing);
  auto failed = run((*missing)->initialize());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "server answered 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(dir / "n.yaml"));
}

}  // namespace
}  // namespace vexo::engine
