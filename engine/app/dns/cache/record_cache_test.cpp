#include "engine/app/dns/cache/record_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::engine::dns {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using Clock = RecordCache::Clock;
using std::chrono::seconds;

DnsName name(std::string_view text) { return DnsName::parse(text).value(); }
DnsQuestion question(std::string_view text, std::uint16_t type = rtype::A) { return {name(text), type, rclass::IN}; }
DnsRecord a(std::string_view owner, const char* address, std::uint32_t ttl = 30) {
  return DnsRecord::make_a(name(owner), ttl, make_address_v4(address));
}
DnsRecord cname(std::string_view owner, std::string_view target, std::uint32_t ttl = 30) {
  return DnsRecord::make_name(rtype::CNAME, name(owner), ttl, name(target));
}

std::vector<std::string> texts(const std::optional<std::vector<DnsRecord>>& records) {
  std::vector<std::string> out;
  for (const auto& r : records.value_or(std::vector<DnsRecord>{})) {
    std::string t = normalise_dns_name(r.name.to_string()) + " " + std::to_string(r.ttl) + " ";
    if (r.a()) t += r.a()->to_string();
    else if (r.aaaa()) t += r.aaaa()->to_string();
    else if (r.target()) t += "-> " + r.target()->to_string();
    else t += "type " + std::to_string(r.type);
    out.push_back(t);
  }
  return out;
}

class RecordCacheTest : public ::testing::Test {
 protected:
  Clock::time_point t0 = Clock::now();
  RecordCache cache;
};

TEST_F(RecordCacheTest, StoresTheQuestionsChainAndNothingBesideIt) {
  const std::vector<DnsRecord> answer{
      cname("www.example.org", "web.cdn.net"), a("web.cdn.net", "192.0.2.7", 20),
      a("bank.example.com", "203.0.113.66"),  // not on the chain: must never be served
      a("www.example.org", "198.51.100.1"),   // the question's own name, another group
  };
  cache.store_answer(question("www.example.org"), answer, t0);
  EXPECT_EQ(cache.size(), 3u);  // www CNAME, www A, web A

  EXPECT_FALSE(cache.cached_records(question("bank.example.com"), t0));
  EXPECT_EQ(texts(cache.cached_records(question("web.cdn.net"), t0 + seconds(5))),
            (std::vector<std::string>{"web.cdn.net 15 192.0.2.7"}));
  EXPECT_EQ(texts(cache.cached_records(question("www.example.org", rtype::CNAME), t0)),
            (std::vector<std::string>{"www.example.org 30 -> web.cdn.net."}));
  EXPECT_EQ(texts(cache.cached_records(question("WWW.Example.ORG"), t0)),
            (std::vector<std::string>{"www.example.org 30 198.51.100.1"}));
}

TEST_F(RecordCacheTest, FollowsAliasesToTheAskedType) {
  cache.store_answer(question("a.example"),
                     std::vector{cname("a.example", "b.example"), cname("b.example", "c.example"),
                                 a("c.example", "192.0.2.1"), a("c.example", "192.0.2.2", 10)},
                     t0);
  EXPECT_EQ(texts(cache.cached_records(question("a.example"), t0 + seconds(4))),
            (std::vector<std::string>{"a.example 26 -> b.example.", "b.example 26 -> c.example.",
                                      "c.example 6 192.0.2.1", "c.example 6 192.0.2.2"}));
  // An address question needs its address: the alias alone is no answer.
  EXPECT_FALSE(cache.cached_records(question("a.example", rtype::AAAA), t0));
  EXPECT_FALSE(cache.cached_records(question("a.example"), t0 + seconds(10)));
  EXPECT_TRUE(cache.cached_records(question("a.example", rtype::CNAME), t0 + seconds(10)));
}

TEST_F(RecordCacheTest, ChainsAreBoundedAndLoopsEnd) {
  // name 0 -> 1 -> ... -> last with the address at the last name.
  const auto chain = [](std::string_view prefix, int names) {
    std::vector<DnsRecord> answer;
    for (int i = 0; i + 1 < names; ++i) {
      answer.push_back(cname(std::string(prefix) + std::to_string(i), std::string(prefix) + std::to_string(i + 1)));
    }
    answer.push_back(a(std::string(prefix) + std::to_string(names - 1), "192.0.2.9"));
    return answer;
  };
  // Nine names: nine lookups, the most that are made.
  cache.store_answer(question("x0"), chain("x", 9), t0);
  EXPECT_EQ(cache.cached_records(question("x0"), t0).value_or(std::vector<DnsRecord>{}).size(), 9u);
  // Ten names: the tenth is neither stored nor reached.
  cache.store_answer(question("y0"), chain("y", 10), t0);
  EXPECT_FALSE(cache.cached_records(question("y9"), t0));
  EXPECT_FALSE(cache.cached_records(question("y0"), t0));
  EXPECT_TRUE(cache.cached_records(question("y8", rtype::CNAME), t0));

  cache.store_answer(question("loop1", rtype::TXT), std::vector{cname("loop1", "loop2"), cname("loop2", "loop1")}, t0);
  EXPECT_TRUE(cache.cached_records(question("loop2", rtype::CNAME), t0));
  EXPECT_FALSE(cache.cached_records(question("loop1", rtype::TXT), t0));
  EXPECT_FALSE(cache.cached_records(question("loop1"), t0));
}

TEST_F(RecordCacheTest, EntriesLiveForTheirSmallestTtlWithinOneToSixtySeconds) {
  struct Case {
    std::uint32_t ttl;
    int lives;  // seconds
  } cases[] = {{0, 1}, {1, 1}, {5, 5}, {60, 60}, {86400, 60}};
  for (const auto& c : cases) {
    RecordCache fresh;
    fresh.store_answer(question("t.example"),
                       std::vector{a("t.example", "192.0.2.1", c.ttl + 100), a("t.example", "192.0.2.2", c.ttl)}, t0);
    const auto last = fresh.cached_records(question("t.example"), t0 + seconds(c.lives) - std::chrono::milliseconds(1));
    ASSERT_TRUE(last) << c.ttl;
    EXPECT_EQ(last->front().ttl, 1u) << c.ttl;  // what is left, at least 1
    EXPECT_FALSE(fresh.cached_records(question("t.example"), t0 + seconds(c.lives))) << c.ttl;
  }
}

TEST_F(RecordCacheTest, AnswersOtherTypesAndKeepsClassesApart) {
  const auto mx = DnsRecord::make_mx(name("example.org"), 30, {10, name("mail.example.org")});
  const auto v6 = DnsRecord::make_aaaa(name("example.org"), 30, make_address_v6("2001:db8::1"));
  cache.store_answer(question("example.org", rtype::MX), std::vector{mx, v6}, t0);
  EXPECT_EQ(cache.cached_records(question("example.org", rtype::MX), t0).value().size(), 1u);
  EXPECT_EQ(texts(cache.cached_records(question("example.org", rtype::AAAA), t0)),
            (std::vector<std::string>{"example.org 30 2001:db8::1"}));
  EXPECT_FALSE(cache.cached_records(DnsQuestion{name("example.org"), rtype::MX, 3}, t0));
  cache.store_answer(question("none.example"), {}, t0);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(RecordCacheCapacity, DropsTheLeastRecentlyUsedEntry) {
  const auto t0 = Clock::now();
  RecordCache cache(2);
  cache.store_answer(question("one"), std::vector{a("one", "192.0.2.1")}, t0);
  cache.store_answer(question("two"), std::vector{a("two", "192.0.2.2")}, t0);
  ASSERT_TRUE(cache.cached_records(question("one"), t0));  // "two" is now the older one
  cache.store_answer(question("three"), std::vector{a("three", "192.0.2.3")}, t0);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.cached_records(question("one"), t0));
  EXPECT_FALSE(cache.cached_records(question("two"), t0));
  EXPECT_TRUE(cache.cached_records(question("three"), t0));
}

}  // namespace
}  // namespace vexo::engine::dns
