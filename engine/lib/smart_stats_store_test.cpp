#include "engine/lib/smart_stats_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;
namespace smart = proxy::group::smart;

profile::CacheStore open(asio::io_context& io, const std::string& path) {
  profile::CacheStoreOptions options;
  options.blocking_executor = io.get_executor();
  // No passes of its own: the test writes with flush().
  options.wait_for_pass = []() -> asio::awaitable<bool> { co_return false; };
  return profile::load_cache_file(io.get_executor(), path, true, std::move(options));
}

TEST(CacheSmartStatsStore, AGroupsStatisticsComeBackFromTheCacheFile) {
  test_support::ScratchDir dir("smart_stats");
  const auto path = (dir / "cache.db").string();
  smart::SmartStateData data;
  data.penalty["a"] = smart::ProxyPenalty{2.5, 1'700'000'000};
  data.site_stats["a"]["example.com"] = smart::SiteStats{{120.5, 80}, {true, false, true}, 1'700'000'001};
  data.site_stats["b"]["10.0.0.1"] = smart::SiteStats{{}, {false}, 1'700'000'002};

  asio::io_context io;
  auto first = open(io, path);
  CacheSmartStatsStore writer(first);
  EXPECT_TRUE(test_support::run(io, [&]() -> asio::awaitable<bool> {
    co_await writer.store("g", data);
    co_return co_await first.flush();
  }()));

  CacheSmartStatsStore reader(open(io, path));
  EXPECT_EQ(test_support::run(io, reader.load("g")), data) << "the file holds what the group stored";
  EXPECT_FALSE(test_support::run(io, reader.load("other")).has_value());
}

}  // namespace
}  // namespace vexo::engine::lib
