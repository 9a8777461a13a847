// Ranges, the owners' pool settings and the pool labels.

#include "engine/proxy/transport/h2_pool/pool_config.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vexo::engine::proxy::transport::h2_pool {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PickInRange, NarrowRangesGiveTheSmallerEndWideOnesADrawBelowTheLarger) {
  struct Case {
    UintRange range;
    std::uint64_t random;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {{1, 2}, 7, 1},         {{2, 1}, 7, 1},       {{3, 3}, 7, 3},
      {{0, 0}, 7, 0},         {{600, 900}, 0, 600}, {{600, 900}, 299, 899},
      {{600, 900}, 300, 600}, {{900, 600}, 1, 601}, {{1800, 3000}, 1199, 2999},
  };
  for (const auto& c : cases) {
    RandomSource random = [&c] { return c.random; };
    EXPECT_EQ(pick_in_range(c.range, random), c.expected) << c.range.from << "-" << c.range.to << " r=" << c.random;
  }
  RandomSource real = make_random_source();
  for (int i = 0; i < 200; ++i) {
    const auto v = pick_in_range({600, 900}, real);
    EXPECT_GE(v, 600u);
    EXPECT_LE(v, 899u);
  }
  RandomSource top = [] { return std::numeric_limits<std::uint64_t>::max(); };
  EXPECT_LT(random_unit(top), 1.0);
}

TEST(PoolConfig, OwnersFillTheirColumns) {
  const auto grpc = H2PoolConfig::grpc();
  EXPECT_EQ(grpc.receive_timeout, seconds(20));
  EXPECT_EQ(grpc.request_probe_interval, seconds(60));
  EXPECT_EQ(grpc.probe_interval, seconds(300));
  EXPECT_FALSE(grpc.keepalive);
  EXPECT_FALSE(grpc.idle_timeout);
  EXPECT_EQ(grpc.max_concurrency, 0u);
  EXPECT_EQ(grpc.max_connections, 0u);
  EXPECT_EQ(grpc.reuse_times, (UintRange{0, 0}));
  EXPECT_EQ(grpc.request_times, (UintRange{600, 900}));
  EXPECT_EQ(grpc.reusable_secs, (UintRange{1800, 3000}));
  EXPECT_TRUE(grpc.graceful_rotation);

  struct Case {
    std::int64_t period;
    std::optional<milliseconds> keepalive;
    milliseconds receive_timeout;
  };
  const Case cases[] = {
      {0, seconds(45), seconds(65)},
      {30, seconds(30), seconds(50)},
      {-1, std::nullopt, seconds(20)},
  };
  for (const auto& c : cases) {
    XhttpPoolLimits limits;
    limits.keepalive_period_secs = c.period;
    limits.max_concurrency = 8;
    limits.reuse_times = {2, 4};
    const auto x = H2PoolConfig::xhttp(limits);
    EXPECT_EQ(x.keepalive, c.keepalive) << c.period;
    EXPECT_EQ(x.receive_timeout, c.receive_timeout) << c.period;
    EXPECT_EQ(x.request_probe_interval, seconds(15));
    EXPECT_EQ(x.probe_interval, milliseconds(0));
    EXPECT_EQ(x.idle_timeout, std::optional<milliseconds>(seconds(300)));
    EXPECT_EQ(x.max_concurrency, 8u);
    EXPECT_EQ(x.max_connections, 0u);
    EXPECT_EQ(x.reuse_times, (UintRange{2, 4}));
    EXPECT_EQ(x.request_times, (UintRange{600, 900}));
    EXPECT_EQ(x.reusable_secs, (UintRange{1800, 3000}));
    EXPECT_FALSE(x.graceful_rotation);
  }
}

TEST(PoolConfig, LabelsCountPerKind) {
  const std::string a = next_pool_label(PoolKind::Grpc);
  const std::string b = next_pool_label(PoolKind::Grpc);
  const std::string x = next_pool_label(PoolKind::Xhttp);
  ASSERT_EQ(a.rfind("grpc pool #", 0), 0u);
  EXPECT_EQ(std::stoul(b.substr(11)), std::stoul(a.substr(11)) + 1);
  EXPECT_EQ(x.rfind("xhttp pool #", 0), 0u);
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::h2_pool
