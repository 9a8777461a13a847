/*
 * Checks answer_filter, lookup_one_name and plain_servers_of with scripted answers in place of a
 * network. The order of events is forced by conditions: a scripted answer can wait until another
 * lookup was asked or answered, or until the partial slot is filled. The fallback delay tells the
 * two ways into the fallback apart: with kNever only the end of DNS over HTTPS can start it, with
 * 0ms the timer does. Any key left unscripted fails at once, which many cases use as their quiet
 * default.
 */
#include "core/secure_lookup/lookup_one_name.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/doh/doh_test_support.hpp"
#include "core/doh/lookup_test_support.hpp"
#include "core/http/http_test_support.hpp"
#include "core/plain_dns/plain_dns_test_support.hpp"
#include "core/secure_lookup/scripted_prober_test_support.hpp"
#include "core/secure_lookup/secure_lookup.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::core::secure_lookup {
namespace {

using doh::test::ips;

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using doh::LookupError;
using doh::LookupErrorKind;
using engine::test_support::run;

using test::failed;
using test::kNever;
using test::ScriptedProber;
using test::server;

// One instance serves one lookup: the prober remembers every key it was asked, so reusing it would
// let an earlier call spoil asked_plain() and asked_v6(). The prober and the slot exist before the
// call, so that conditions can look at them while it runs.
struct Lookup {
  std::shared_ptr<ScriptedProber> prober = std::make_shared<ScriptedProber>();
  PartialSlot partial = std::make_shared<PartialAnswer>();

  std::optional<SecureAnswer> operator()(bool want_v6, std::vector<udp::endpoint> servers,
                                         std::chrono::nanoseconds fallback_delay) {
    // No sleep is passed, so the fallback delay runs on a real steady timer.
    return run(lookup_one_name("name.test", want_v6, std::move(servers), prober, partial, fallback_delay));
  }
};

TEST(AnswerFilter, KeepsPublicAddressesOfTheFamily) {
  const auto mixed = ips({"203.0.113.1", "2001:db8::1", "10.1.2.3", "198.18.0.5", "127.0.0.1", "100.64.1.1",
                          "::ffff:198.19.0.1", "::ffff:203.0.113.9", "fe80::1", "fd00::1", "198.51.100.2"});
  EXPECT_EQ(answer_filter(mixed, Family::V4), ips({"203.0.113.1", "198.51.100.2"}));
  EXPECT_EQ(answer_filter(mixed, Family::V6), ips({"2001:db8::1", "::ffff:203.0.113.9"}));
}

TEST(LookupOneName, TakesAnIpv4AnswerOverHttpsAndAsksNoPlainServer) {
  Lookup lookup;
  lookup.prober->script("doh A", ips({"10.0.0.1", "203.0.113.7", "198.18.0.9"}));
  EXPECT_EQ(lookup(false, {server("192.0.2.1")}, kNever), (SecureAnswer{ips({"203.0.113.7"}), false}));
  EXPECT_FALSE(lookup.prober->asked_plain());
  EXPECT_FALSE(lookup.prober->asked_v6());
}

TEST(LookupOneName, FallsBackAtOnceWhenHttpsEndsWithoutAddresses) {
  // The fallback timer would wait an hour: the plain servers must be asked
  // as soon as DNS over HTTPS has nothing.
  const std::vector<std::pair<std::string, LookupResult>> nothing = {
      {"failure", failed()},
      {"empty answer", LookupResult{}},
      {"only local and fake-IP addresses", ips({"10.1.2.3", "198.18.0.5", "192.168.1.1"})},
  };
  for (const auto& [label, doh_answer] : nothing) {
    for (bool want_v6 : {false, true}) {
      Lookup lookup;
      lookup.prober->script("doh A", doh_answer);
      lookup.prober->script("doh AAAA", doh_answer);
      lookup.prober->script("udp A 192.0.2.1", failed());
      lookup.prober->script("udp A 192.0.2.2", ips({"198.18.0.1", "203.0.113.20"}));
      EXPECT_EQ(lookup(want_v6, {server("192.0.2.1"), server("192.0.2.2")}, kNever),
                (SecureAnswer{ips({"203.0.113.20"}), true}))
          << label << (want_v6 ? " with IPv6" : "");
    }
  }
}

TEST(LookupOneName, TheTimerStartsTheFallbackWhileHttpsStillWaits) {
  Lookup lookup;
  // DNS over HTTPS answers only after the plain server was asked.
  lookup.prober->script("doh A", ips({"203.0.113.30"}),
                        [p = lookup.prober.get()] { return p->asked("udp A 192.0.2.1"); });
  lookup.prober->script("udp A 192.0.2.1", ips({"203.0.113.31"}));
  EXPECT_EQ(lookup(false, {server("192.0.2.1")}, 0ms), (SecureAnswer{ips({"203.0.113.31"}), true}));
}

TEST(LookupOneName, HttpsStillWinsWhenItAnswersFirstAfterTheTimer) {
  Lookup lookup;
  auto* p = lookup.prober.get();
  // The conditions form a chain: the timer asks the plain server, that lets DNS over HTTPS answer,
  // and only then may the plain server answer. Starting the fallback therefore does not give up
  // the HTTPS lookups.
  lookup.prober->script("doh A", ips({"203.0.113.30"}), [p] { return p->asked("udp A 192.0.2.1"); });
  lookup.prober->script("udp A 192.0.2.1", ips({"203.0.113.31"}), [p] { return p->answered("doh A"); });
  EXPECT_EQ(lookup(false, {server("192.0.2.1")}, 0ms), (SecureAnswer{ips({"203.0.113.30"}), false}));
}

TEST(LookupOneName, AHeldIpv6AnswerWaitsForIpv4Only) {
  struct Case {
    std::string label;
    LookupResult a;
    SecureAnswer want;
  };
  const Case cases[] = {
      {"A fails: the held AAAA answer", failed(), {ips({"2001:db8::1"}), false}},
      {"A empty: the held AAAA answer", LookupResult{}, {ips({"2001:db8::1"}), false}},
      {"A answers: A wins", ips({"203.0.113.40"}), {ips({"203.0.113.40"}), false}},
  };
  for (const auto& c : cases) {
    Lookup lookup;
    lookup.prober->script("doh AAAA", ips({"fd00::1", "2001:db8::1"}));
    // A comes only once the AAAA answer is held; the timer (no delay) has
    // fired by then and must not have started the fallback.
    lookup.prober->script("doh A", c.a, [slot = lookup.partial] { return slot->addresses.has_value(); });
    // These plain answers carry addresses of their own, so a fallback started by mistake would
    // change the result as well as the record of asked keys.
    lookup.prober->script("udp A 192.0.2.1", ips({"203.0.113.41"}));
    lookup.prober->script("udp AAAA 192.0.2.1", ips({"2001:db8::41"}));
    EXPECT_EQ(lookup(true, {server("192.0.2.1")}, 0ms), c.want) << c.label;
    // The slot holds the filtered list, without fd00::1, and keeps it even when the A answer wins.
    EXPECT_EQ(lookup.partial->addresses, ips({"2001:db8::1"})) << c.label;
    EXPECT_FALSE(lookup.prober->asked_plain()) << c.label;
  }
}

TEST(LookupOneName, AnIpv6AnswerAfterAnEmptyIpv4One) {
  Lookup lookup;
  auto* p = lookup.prober.get();
  lookup.prober->script("doh A", LookupResult{});
  // An empty result also counts as answered, so this condition holds once the A lookup has ended
  // with nothing. The AAAA answer then wins directly, without having been held first.
  lookup.prober->script("doh AAAA", ips({"2001:db8::2"}), [p] { return p->answered("doh A"); });
  EXPECT_EQ(lookup(true, {server("192.0.2.1")}, kNever), (SecureAnswer{ips({"2001:db8::2"}), false}));
  EXPECT_FALSE(p->asked_plain());
}

TEST(LookupOneName, TheFallbackPrefersIpv4AndTakesIpv6WhenIpv4EndedEmpty) {
  {
    // Nothing is scripted for DNS over HTTPS, so both of its lookups fail and the fallback starts
    // despite kNever. The AAAA answer comes first here and still has to give way to the later A
    // answer.
    Lookup lookup;
    auto* p = lookup.prober.get();
    lookup.prober->script("udp AAAA 192.0.2.1", ips({"2001:db8::3"}));
    lookup.prober->script("udp A 192.0.2.1", ips({"203.0.113.50"}), [p] { return p->answered("udp AAAA 192.0.2.1"); });
    EXPECT_EQ(lookup(true, {server("192.0.2.1")}, kNever), (SecureAnswer{ips({"203.0.113.50"}), true}));
  }
  {
    Lookup lookup;
    lookup.prober->script("udp A 192.0.2.1", ips({"10.9.9.9"}));
    lookup.prober->script("udp A 192.0.2.2", LookupResult{});
    lookup.prober->script("udp AAAA 192.0.2.2", ips({"2001:db8::3"}));
    EXPECT_EQ(lookup(true, {server("192.0.2.1"), server("192.0.2.2")}, kNever),
              (SecureAnswer{ips({"2001:db8::3"}), true}));
  }
}

TEST(LookupOneName, GivesNothingWhenNoSourceHasAddresses) {
  {
    Lookup lookup;
    lookup.prober->script("udp A 192.0.2.1", ips({"198.18.0.5"}));
    lookup.prober->script("udp A 192.0.2.2", LookupResult{});
    EXPECT_EQ(lookup(false, {server("192.0.2.1"), server("192.0.2.2")}, kNever), std::nullopt);
  }
  {
    Lookup lookup;
    // With no servers the fallback has nothing to wait for, and the lookup must still end instead
    // of hanging.
    EXPECT_EQ(lookup(true, {}, kNever), std::nullopt);
  }
  {
    // IPv6 not wanted: AAAA records are never asked for.
    Lookup lookup;
    lookup.prober->script("doh A", LookupResult{});
    lookup.prober->script("doh AAAA", ips({"2001:db8::9"}));
    lookup.prober->script("udp AAAA 192.0.2.1", ips({"2001:db8::9"}));
    EXPECT_EQ(lookup(false, {server("192.0.2.1")}, kNever), std::nullopt);
    EXPECT_FALSE(lookup.prober->asked_v6());
  }
}

TEST(PlainServersOf, TakesPlainAddressesOnly) {
  const std::vector<std::string> entries = {
      " udp://127.0.0.1:5353 ",     "tls://192.0.2.1",     "192.0.2.53",    "192.0.2.54#proxy",
      "https://dns.test/dns-query", "[2001:db8::53]:5300", "192.0.2.53:53", "dns.test"};
  const std::vector<udp::endpoint> want = {{asio::ip::make_address("127.0.0.1"), 5353},
                                           {asio::ip::make_address("192.0.2.53"), 53},
                                           {asio::ip::make_address("2001:db8::53"), 5300}};
  EXPECT_EQ(plain_servers_of(entries), want);
}

}  // namespace
}  // namespace vexo::core::secure_lookup
