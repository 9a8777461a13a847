/*
 * Checks secure_lookup and lookup_one_name in two settings: with a scripted prober, a hand-driven
 * sleep and a fixed clock, and against real unbound, nginx and dnsmasq peers on loopback. The
 * scripted tests pass their doubles in through SecureLookupSeams, compare the whole
 * SecureLookupResult or its counters, and some then read the store folder back to see which
 * answers were kept. The peer tests swap the DNS-over-HTTPS endpoint list for their own servers,
 * and their teardown puts the defaults back.
 */
#include "core/secure_lookup/secure_lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/doh/lookup_test_support.hpp"
#include "core/http/http_test_support.hpp"
#include "core/resolved_hosts/resolved_hosts.hpp"
#include "core/secure_lookup/scripted_prober_test_support.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/dnsmasq_peer.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/unbound_peer.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::secure_lookup {
namespace {

using doh::test::ips;
using test::failed;
using test::ManualSleep;
using test::ScriptedProber;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::test_support::run;

// The lookup's clock stands still at this value. Entries stored beforehand are dated kNow - 60, so
// the time of a stored entry tells whether the lookup wrote it or the test did.
constexpr std::uint64_t kNow = 1700000000;

class SecureLookupTest : public ::testing::Test {
 protected:
  // Each test gets a folder named after itself, so no store entry of one test can answer a lookup
  // in another.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = platform::testing::fresh_test_dir("secure_lookup", info->name());
  }

  // The prober and the sleep stay with the fixture, so a test can script them before the run and
  // read what was asked after it.
  SecureLookupSeams seams() {
    SecureLookupSeams out;
    out.prober = prober_;
    out.state_dir = [dir = dir_] { return std::optional<fs::path>(dir); };
    out.sleep = sleep_.sleep();
    out.now_seconds = [] { return kNow; };
    return out;
  }

  // Puts one key into the store before the lookup, dated by the caller.
  void store(std::string key, std::vector<Address> addresses, std::uint64_t at) {
    resolved_hosts::write_resolved_hosts(dir_, {{std::move(key), std::move(addresses)}}, {}, at);
  }

  fs::path dir_;
  std::shared_ptr<ScriptedProber> prober_ = std::make_shared<ScriptedProber>();
  ManualSleep sleep_;
};

// Nine names shrink to five keys: the three spellings of doh.test are one key, while the IP
// address and "not a name" give none. Each key is then counted in just one of doh, udp, store and
// none, so 1 + 1 + 1 + 2 makes the five asked.
TEST_F(SecureLookupTest, CountsEachKeyOnceByWhereItsAnswerCameFrom) {
  store("stored.test", ips({"203.0.113.3"}), kNow - 60);
  store("v6stored.test", ips({"2001:db8::3"}), kNow - 60);
  prober_->script("doh.test doh A", ips({"203.0.113.1"}));
  prober_->script("udp.test udp A 192.0.2.1", ips({"203.0.113.2"}));
  // Only local and fake-IP answers: no answer.
  prober_->script("local.test doh A", ips({"10.0.0.1"}));
  prober_->script("local.test udp A 192.0.2.1", ips({"198.18.0.5"}));
  // Every other lookup fails at once: the fallback starts without the
  // timer, which never fires here.
  const std::vector<std::string> names = {"doh.test",    "DOH.test",      " doh.test. ", "203.0.113.9", "udp.test",
                                          "stored.test", "v6stored.test", "local.test",  "not a name"};
  // IPv6 is not wanted here, so the stored 2001:db8::3 cannot serve v6stored.test. That name and
  // local.test are the two counted as none.
  auto got = run(secure_lookup(names, false, {"192.0.2.1", "tls://192.0.2.2"}, 3s, seams()));

  SecureLookupResult want;
  want.addresses = {
      {"doh.test", ips({"203.0.113.1"})}, {"udp.test", ips({"203.0.113.2"})}, {"stored.test", ips({"203.0.113.3"})}};
  want.asked = 5;
  want.doh = 1;
  want.udp = 1;
  want.store = 1;
  want.none = 2;
  EXPECT_EQ(got, want);
  // Each of the five keys asks for the fallback delay once, even though no timer fires. A repeated
  // spelling looked up on its own would raise this count.
  EXPECT_EQ(std::count(sleep_.asked.begin(), sleep_.asked.end(), kUdpFallbackDelay), 5);

  // Only the answer over HTTPS is stored, with the injected time; the
  // store's own entries stay as they were.
  const auto stored = resolved_hosts::read_resolved_hosts(dir_);
  // The assertion has to come first, because at() throws for a missing key.
  ASSERT_EQ(stored.hosts.count("doh.test"), 1u);
  EXPECT_EQ(stored.hosts.at("doh.test").at, kNow);
  EXPECT_EQ(stored.hosts.count("udp.test"), 0u);
  EXPECT_EQ(stored.hosts.at("stored.test").at, kNow - 60);
}

// One name is answered over UDP and the other by nobody, and neither result belongs in the store.
// The folder starts without a store file, so finding one afterwards would prove a write.
TEST_F(SecureLookupTest, NothingFreshWritesNothing) {
  prober_->script("udp.test udp A 192.0.2.1", ips({"203.0.113.2"}));
  auto got = run(secure_lookup({"udp.test", "gone.test"}, true, {"192.0.2.1"}, 3s, seams()));
  EXPECT_EQ(got.udp, 1u);
  EXPECT_EQ(got.none, 1u);
  EXPECT_FALSE(fs::exists(dir_ / resolved_hosts::kStoreFileName));
}

TEST_F(SecureLookupTest, AtTheDeadlineAHeldIpv6AnswerIsUsedAndStored) {
  store("slow.test", ips({"203.0.113.8"}), kNow - 60);
  auto* p = prober_.get();
  prober_->script("held.test doh AAAA", ips({"2001:db8::7"}));
  // An answer scripted with this condition is held back for the whole test, which leaves the
  // lookup pending until the budget ends.
  const auto never = [] { return false; };
  prober_->script("held.test doh A", ips({"203.0.113.7"}), never);
  prober_->script("slow.test doh A", ips({"203.0.113.9"}), never);
  prober_->script("slow.test doh AAAA", ips({"2001:db8::9"}), never);
  // The budget ends once the IPv6 answer of held.test has come.
  sleep_.until[3s] = [p] { return p->answered("held.test doh AAAA"); };
  auto got = run(secure_lookup({"held.test", "slow.test"}, true, {}, 3s, seams()));

  SecureLookupResult want;
  want.addresses = {{"held.test", ips({"2001:db8::7"})}, {"slow.test", ips({"203.0.113.8"})}};
  want.asked = 2;
  want.doh = 1;
  want.store = 1;
  EXPECT_EQ(got, want);
  EXPECT_EQ(resolved_hosts::read_resolved_hosts(dir_).hosts.at("held.test").at, kNow);
}

// The same stored entry is looked up twice. It counts as store when IPv6 is wanted and as none
// when it is not, so an unwanted family is treated like a missing answer.
TEST_F(SecureLookupTest, TheStoreGivesIpv6OnlyWhenItIsWanted) {
  store("v6.test", ips({"2001:db8::3"}), kNow - 60);
  for (bool want_v6 : {false, true}) {
    auto got = run(secure_lookup({"v6.test"}, want_v6, {}, 3s, seams()));
    EXPECT_EQ(got.store, want_v6 ? 1u : 0u) << want_v6;
    EXPECT_EQ(got.none, want_v6 ? 0u : 1u) << want_v6;
  }
}

TEST(LookupOneNameTimer, ThePlainServersWaitOneAndAHalfSeconds) {
  // The timer is the only wait; the plain server is asked once it fires,
  // while DNS over HTTPS still waits for that.
  auto prober = std::make_shared<ScriptedProber>();
  ManualSleep sleep;
  // Released before the lookup starts, so the fallback delay passes without the test waiting for
  // it in real time.
  sleep.released.insert(kUdpFallbackDelay);
  auto* p = prober.get();
  // The HTTPS answer is held until the plain server has been asked, so it cannot end the lookup
  // before the fallback begins.
  prober->script("doh A", ips({"203.0.113.30"}), [p] { return p->asked("udp A 192.0.2.1"); });
  prober->script("udp A 192.0.2.1", ips({"203.0.113.31"}));
  auto got = run(lookup_one_name("name.test", false, {test::server("192.0.2.1")}, prober, nullptr, kUdpFallbackDelay,
                                 sleep.sleep()));
  EXPECT_EQ(got, (SecureAnswer{ips({"203.0.113.31"}), true}));
  // Exactly one sleep was asked for, and the literal 1500ms fixes the value of kUdpFallbackDelay:
  // changing the constant fails this line.
  EXPECT_EQ(sleep.asked, (std::vector<std::chrono::nanoseconds>{1500ms}));
}

// ---- Against real servers on loopback ----

// unbound as the DNS-over-HTTPS resolver (it speaks HTTP/2 only, so nginx
// fronts it over HTTP/1.1 with a certificate for 127.0.0.1), beside a
// resolver that answers 403; dnsmasq as the network's plain server.
class SecureLookupPeersTest : public ::testing::Test {
 protected:
  // The order matters: the nginx configuration needs unbound's port and CA file, and the endpoint
  // list needs the running nginx. A peer that cannot start skips the test instead of failing it.
  void SetUp() override {
    const auto& ca = http::test::system_test_ca();
    if (!ca) GTEST_SKIP() << ca.error();
    unbound_ = std::make_unique<engine::test_support::UnboundPeer>(engine::test_support::UnboundOptions{
        {"secure.test. 60 IN A 203.0.113.50", "both.test. 60 IN A 203.0.113.52"}, false, true, &pki_});
    if (auto why = unbound_->start(); !why.empty()) GTEST_SKIP() << why;
    const auto unbound_ca = scratch_.path() / "unbound-ca.pem";
    pki_.write_ca(unbound_ca.string());
    nginx_ = std::make_unique<engine::test_support::Nginx>(scratch_.path() / "nginx", *ca);
    // nginx passes /dns-query on to unbound and checks unbound's certificate against the CA file
    // just written, under the name test.vexo.local. The second location answers 403 by itself and
    // never reaches a resolver.
    nginx_->add_https_config(
        "  location = /dns-query { grpc_pass grpcs://127.0.0.1:" + std::to_string(unbound_->https_port()) +
        "; grpc_ssl_verify on; grpc_ssl_name " + "test.vexo.local; grpc_ssl_trusted_certificate " +
        unbound_ca.string() + "; }\n" + "  location = /forbidden/dns-query { return 403; }");
    if (auto started = nginx_->start(); !started) GTEST_SKIP() << started.error();
    auto probe = doh::make_query("plain.test", doh::Family::V4, 0x1234);
    dnsmasq_ = std::make_unique<engine::test_support::DnsmasqPeer>(
        std::vector<std::string>{"--address=/plain.test/203.0.113.60", "--address=/secure.test/203.0.113.61",
                                 "--address=/both.test/203.0.113.62"},
        probe->wire);
    if (dnsmasq_->port() == 0) GTEST_SKIP() << dnsmasq_->why();
    // The refusing resolver stands first in the list, so a lookup succeeds only if one bad
    // resolver does not end it.
    set_doh_endpoints({nginx_->https("forbidden/dns-query"), nginx_->https("dns-query")});
  }
  // The endpoint list is not part of the fixture, so it would otherwise keep pointing at servers
  // that are gone once the test ends.
  void TearDown() override { doh::set_doh_endpoints(doh::default_doh_endpoints()); }

  static void set_doh_endpoints(std::vector<std::string> endpoints) { doh::set_doh_endpoints(std::move(endpoints)); }

  // Members are destroyed in reverse order, so the peers go before the keys and the scratch folder
  // they were started with. Keep these two declared first.
  engine::proxy::transport::testing::TestPki pki_;
  engine::test_support::ScratchDir scratch_{"secure-lookup-peers"};
  std::unique_ptr<engine::test_support::UnboundPeer> unbound_;
  std::unique_ptr<engine::test_support::Nginx> nginx_;
  std::unique_ptr<engine::test_support::DnsmasqPeer> dnsmasq_;
};

TEST_F(SecureLookupPeersTest, HttpsWinsAndAFastFailureFallsBackAtOnce) {
  const fs::path state = scratch_.path() / "state";
  ManualSleep sleep;  // neither the fallback timer nor the budget ever fires
  // No prober is set, so the default one sends real queries to the peers.
  SecureLookupSeams seams;
  seams.state_dir = [state] { return std::optional<fs::path>(state); };
  seams.sleep = sleep.sleep();
  seams.now_seconds = [] { return kNow; };
  const std::string plain = "127.0.0.1:" + std::to_string(dnsmasq_->port());
  // secure.test: unbound answers over HTTPS (the 403 drops only that
  // resolver). plain.test: unbound refuses it and the other answers 403, so
  // DNS over HTTPS fails fast and dnsmasq answers at once.
  auto got = run(secure_lookup({"secure.test", "plain.test"}, false, {plain}, 10s, seams), 60s);
  SecureLookupResult want;
  want.addresses = {{"secure.test", ips({"203.0.113.50"})}, {"plain.test", ips({"203.0.113.60"})}};
  want.asked = 2;
  want.doh = 1;
  want.udp = 1;
  EXPECT_EQ(got, want) << unbound_->log() << nginx_->error_log();
  const auto stored = resolved_hosts::read_resolved_hosts(state);
  // The one entry is the HTTPS answer; the address dnsmasq gave for plain.test is not kept.
  EXPECT_EQ(stored.hosts.size(), 1u);
  EXPECT_EQ(stored.hosts.count("secure.test"), 1u);
}

TEST_F(SecureLookupPeersTest, DohLookupChecksTheCertificateOfTheAddress) {
  // A certificate of the trusted CA for another name than 127.0.0.1: the
  // lookup fails, it is never taken unchecked.
  auto other = http::test::other_name_certificate(scratch_.path() / "other");
  ASSERT_TRUE(other.has_value()) << other.error();
  // This server passes queries to the same unbound as the fixture's nginx. The certificate it
  // shows to the client is what the test varies.
  engine::test_support::Nginx wrong(scratch_.path() / "wrong", *other);
  wrong.add_https_config(
      "  location = /dns-query { grpc_pass grpcs://127.0.0.1:" + std::to_string(unbound_->https_port()) + "; }");
  ASSERT_TRUE(wrong.start().has_value());
  set_doh_endpoints({wrong.https("dns-query")});
  auto refused = run(doh::doh_lookup("secure.test", doh::Family::V4, 10s), 60s);
  ASSERT_FALSE(refused.has_value());
  // The error has to mention TLS, so a lookup that failed for another reason, such as an HTTP
  // status, does not pass.
  EXPECT_NE(refused.error().text.find("TLS"), std::string::npos) << refused.error().text;
  // The same question through the matching certificate succeeds, which shows that the name and the
  // resolver behind it were not the cause of the refusal.
  set_doh_endpoints({nginx_->https("dns-query")});
  EXPECT_EQ(run(doh::doh_lookup("secure.test", doh::Family::V4, 10s), 60s), doh::LookupResult(ips({"203.0.113.50"})));
}

}  // namespace
}  // namespace vexo::core::secure_lookup
