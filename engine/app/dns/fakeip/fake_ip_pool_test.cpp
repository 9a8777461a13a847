#include "engine/app/dns/fakeip/fake_ip_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using test_support::run;

session::IpNetwork net(std::string_view text) { return session::parse_ip_network(text).value(); }

// A memory store that counts its calls and, when asked, lets other tasks
// run inside each call, as a store on a file would.
class CountingStore final : public FakeIpStore {
 public:
  explicit CountingStore(bool yield = false) : yield_(yield) {}
  int calls = 0;

  asio::awaitable<std::optional<session::IpAddr>> get_by_host(std::string host) override {
    co_await step();
    auto op = inner_->get_by_host(std::move(host));
    co_return co_await std::move(op);
  }
  asio::awaitable<void> put_by_host(std::string host, session::IpAddr address) override {
    co_await step();
    auto op = inner_->put_by_host(std::move(host), address);
    co_await std::move(op);
  }
  asio::awaitable<std::optional<std::string>> get_by_ip(session::IpAddr address) override {
    co_await step();
    auto op = inner_->get_by_ip(address);
    co_return co_await std::move(op);
  }
  asio::awaitable<void> put_by_ip(session::IpAddr address, std::string host) override {
    co_await step();
    auto op = inner_->put_by_ip(address, std::move(host));
    co_await std::move(op);
  }
  asio::awaitable<void> del_by_ip(session::IpAddr address) override {
    co_await step();
    auto op = inner_->del_by_ip(address);
    co_await std::move(op);
  }
  asio::awaitable<bool> exist(session::IpAddr address) override {
    co_await step();
    auto op = inner_->exist(address);
    co_return co_await std::move(op);
  }
  asio::awaitable<void> flush() override { co_return; }

 private:
  asio::awaitable<void> step() {
    ++calls;
    if (yield_) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  bool yield_;
  FakeIpStorePtr inner_ = make_memory_fake_ip_store();
};

struct Counted {
  CountingStore* store;
  FakeIpPoolPtr pool;
};
Counted counted_pool(std::string_view range, bool yield = false) {
  auto store = std::make_unique<CountingStore>(yield);
  auto* raw = store.get();
  return {raw, FakeIpPool::create(std::move(store), net(range)).value()};
}

asio::awaitable<std::vector<std::string>> lookups(FakeIpPool& pool, std::vector<std::string> names) {
  std::vector<std::string> out;
  for (auto& name : names) {
    auto op = pool.lookup(name);
    out.push_back((co_await std::move(op)).to_string());
  }
  co_return out;
}

TEST(FakeIpPool, HandsOutAddressesFromTheThirdOfTheNetworkAndKeepsThem) {
  auto [store, pool] = counted_pool("198.18.0.1/16");
  EXPECT_EQ(run(lookups(*pool, {"a.example", "b.example"})), (std::vector<std::string>{"198.18.0.2", "198.18.0.3"}));
  const int before = store->calls;
  EXPECT_EQ(run(lookups(*pool, {"a.example"})), std::vector<std::string>{"198.18.0.2"});
  EXPECT_EQ(store->calls, before + 1);  // one read, no allocation
  EXPECT_EQ(pool->range(), net("198.18.0.1/16"));
}

TEST(FakeIpPool, AFullCycleTakesTheAddressAfterTheLastOne) {
  auto pool = FakeIpPool::create(make_memory_fake_ip_store(), net("10.0.0.8/29")).value();
  EXPECT_EQ(run(lookups(*pool, {"n1", "n2", "n3", "n4", "n5"})),
            (std::vector<std::string>{"10.0.0.10", "10.0.0.11", "10.0.0.12", "10.0.0.13", "10.0.0.9"}));
  EXPECT_EQ(run(lookups(*pool, {"n6"})), std::vector<std::string>{"10.0.0.10"});
  EXPECT_EQ(run(pool->reverse_lookup(make_address("10.0.0.10"))), "n6");
  // n1's pair went with its address: asked again it takes the next one.
  EXPECT_EQ(run(lookups(*pool, {"n1"})), std::vector<std::string>{"10.0.0.11"});
  EXPECT_EQ(run(pool->reverse_lookup(make_address("10.0.0.11"))), "n1");
}

TEST(FakeIpPool, ASlashThirtyHasOnePosition) {
  auto pool = FakeIpPool::create(make_memory_fake_ip_store(), net("192.168.7.0/30")).value();
  EXPECT_EQ(run(lookups(*pool, {"one", "two", "three"})),
            (std::vector<std::string>{"192.168.7.1", "192.168.7.1", "192.168.7.1"}));
  EXPECT_EQ(run(pool->reverse_lookup(make_address("192.168.7.1"))), "three");
  EXPECT_EQ(run(lookups(*pool, {"three"})), std::vector<std::string>{"192.168.7.1"});
}

TEST(FakeIpPool, ContainsOnlyLiveAddressesOfItsRange) {
  auto [store, pool] = counted_pool("198.18.0.1/16");
  run(lookups(*pool, {"a.example"}));
  const int before = store->calls;
  for (const char* outside :
       {"255.255.255.255", "224.0.0.1", "239.1.2.3", "198.19.0.2", "10.0.0.1", "::1", "2001:db8::2"}) {
    EXPECT_FALSE(run(pool->contains(make_address(outside)))) << outside;
  }
  EXPECT_EQ(run(pool->reverse_lookup(make_address("::ffff:198.18.0.2"))), std::nullopt);
  EXPECT_EQ(store->calls, before);  // decided without the store
  EXPECT_TRUE(run(pool->contains(make_address("198.18.0.2"))));
  EXPECT_FALSE(run(pool->contains(make_address("198.18.0.3"))));
  // The reverse side has no range check of its own.
  EXPECT_EQ(run(pool->reverse_lookup(make_address("198.18.0.2"))), "a.example");
}

TEST(FakeIpPool, TheThousandAndFirstNameEvictsTheLeastRecentlyUsedPair) {
  auto pool = FakeIpPool::create(make_memory_fake_ip_store(), net("198.18.0.1/16")).value();
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(std::string("n").append(std::to_string(i)).append(".example"));
  const auto first = run(lookups(*pool, names));
  ASSERT_EQ(first[0], "198.18.0.2");
  ASSERT_EQ(first[1], "198.18.0.3");
  run(lookups(*pool, {"n0.example"}));  // n1 is now the least recently used, in both maps
  EXPECT_EQ(run(lookups(*pool, {"new.example"})), std::vector<std::string>{"198.18.3.234"});
  EXPECT_FALSE(run(pool->contains(make_address("198.18.0.3"))));
  EXPECT_EQ(run(pool->reverse_lookup(make_address("198.18.0.2"))), "n0.example");
  // n1 lost its pair: asked again it gets the next position of the cycle.
  EXPECT_EQ(run(lookups(*pool, {"n0.example", "n1.example"})),
            (std::vector<std::string>{"198.18.0.2", "198.18.3.235"}));
}

TEST(FakeIpPool, ConcurrentLookupsAreServedOneAtATime) {
  // Each store call lets the other tasks run: only the pool's lock keeps
  // two lookups of one name from both allocating.
  asio::io_context io;  // outlives the pool, whose lock parks its waiters here
  auto [store, pool] = counted_pool("198.18.0.1/16", /*yield=*/true);
  std::vector<std::future<asio::ip::address_v4>> same;
  std::vector<std::future<asio::ip::address_v4>> distinct;
  for (int i = 0; i < 4; ++i) {
    same.push_back(asio::co_spawn(io, pool->lookup("same.example"), asio::use_future));
    distinct.push_back(asio::co_spawn(io, pool->lookup("d" + std::to_string(i)), asio::use_future));
  }
  io.run();
  std::set<std::string> seen;
  for (auto& r : same) seen.insert(r.get().to_string());
  EXPECT_EQ(seen, std::set<std::string>{"198.18.0.2"});
  for (auto& r : distinct) seen.insert(r.get().to_string());
  EXPECT_EQ(seen.size(), 5u);
}

TEST(FakeIpPool, RefusesRangesWithoutACycle) {
  for (const char* bad : {"2001:db8::/64", "10.0.0.0/0", "10.0.0.0/31", "10.0.0.1/32"}) {
    const auto pool = FakeIpPool::create(make_memory_fake_ip_store(), net(bad));
    ASSERT_FALSE(pool) << bad;
    EXPECT_NE(pool.error().find(std::string("fake-ip range ") + bad), std::string::npos) << pool.error();
    EXPECT_FALSE(memory_fake_ip_pool(net(bad)));
  }
  EXPECT_EQ(FakeIpPool::create(make_memory_fake_ip_store(), net("10.0.0.0/31")).error(),
            "fake-ip range 10.0.0.0/31 has prefix length 31; it must be 1 to 30");
  EXPECT_FALSE(FakeIpPool::create(nullptr, net("10.0.0.0/8")));
  for (const char* good : {"128.0.0.0/1", "10.0.0.0/30"}) {
    EXPECT_TRUE(FakeIpPool::create(make_memory_fake_ip_store(), net(good))) << good;
  }
}

TEST(FakeIpPool, TheProcessKeepsOneMemoryPoolPerNetwork) {
  const auto a = memory_fake_ip_pool(net("198.18.0.1/16")).value();
  const auto b = memory_fake_ip_pool(net("198.18.77.77/16")).value();
  auto c = memory_fake_ip_pool(net("198.18.0.1/17")).value();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  const auto address = run(a->lookup("registry.example"));
  EXPECT_EQ(run(b->lookup("registry.example")), address);
  const auto next = run(c->lookup("other.example"));
  c = nullptr;
  // Built again once the others are gone: the pairs and the cycle go on.
  const auto again = memory_fake_ip_pool(net("198.18.0.1/17")).value();
  EXPECT_EQ(run(again->lookup("other.example")), next);
  EXPECT_EQ(run(again->lookup("third.example")).to_uint(), next.to_uint() + 1);
}

class FileFakeIpStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<profile::CacheStore> open_cache(std::string_view text) {
    const auto path = dir_.write("cache.db", text);
    // Without the remember switch nothing is written back: the maps are
    // still read and kept in memory.
    return std::make_shared<profile::CacheStore>(profile::load_cache_file(io_.get_executor(), path.string(), false));
  }
  asio::io_context io_;
  test_support::ScratchDir dir_{"fake-ip-file"};
};

TEST_F(FileFakeIpStoreTest, TextsThatAreNoAddressOfTheRangeGiveAFreshAddress) {
  auto cache = open_cache(
      "ip_to_host: {198.18.0.2: kept.example, 198.18.0.4: bad.example}\n"
      "host_to_ip: {kept.example: 198.18.0.2, bad.example: not-an-address, six.example: '2001:db8::5', "
      "other.example: 10.9.9.9}\n");
  auto pool = FakeIpPool::create(make_file_fake_ip_store(cache), net("198.18.0.1/16")).value();
  EXPECT_EQ(run(lookups(*pool, {"kept.example", "bad.example", "six.example", "other.example"})),
            (std::vector<std::string>{"198.18.0.2", "198.18.0.3", "198.18.0.5", "198.18.0.6"}));
  EXPECT_EQ(run(cache->lookup_fake_ip("198.18.0.3")), "bad.example");
  EXPECT_EQ(run(cache->lookup_fake_ip("six.example")), "198.18.0.5");
  EXPECT_TRUE(run(pool->contains(make_address("198.18.0.4"))));

  // A pool built again over the same file (a restart) keeps the pairs.
  auto again = FakeIpPool::create(make_file_fake_ip_store(cache), net("198.18.0.1/16")).value();
  EXPECT_EQ(run(lookups(*again, {"other.example", "fresh.example"})),
            (std::vector<std::string>{"198.18.0.6", "198.18.0.7"}));
  EXPECT_EQ(run(again->reverse_lookup(make_address("198.18.0.7"))), "fresh.example");
}

TEST_F(FileFakeIpStoreTest, RemovingAPairRemovesBothDirections) {
  auto cache = open_cache("ip_to_host: {198.18.0.2: a.example}\nhost_to_ip: {a.example: 198.18.0.2}\n");
  auto store = make_file_fake_ip_store(cache);
  EXPECT_TRUE(run(store->exist(make_address("198.18.0.2"))));
  EXPECT_EQ(run(store->get_by_host("a.example")), make_address("198.18.0.2"));
  run(store->del_by_ip(make_address("198.18.0.2")));
  EXPECT_FALSE(run(store->exist(make_address("198.18.0.2"))));
  EXPECT_EQ(run(store->get_by_host("a.example")), std::nullopt);
  run(store->del_by_ip(make_address("198.18.0.9")));  // nothing there: nothing happens
  run(store->flush());
}

}  // namespace
}  // namespace vexo::engine::dns
