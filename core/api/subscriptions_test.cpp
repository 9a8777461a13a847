// The two subscription fetches as API functions, against nginx and the
// script server on loopback (HTTPS with the test CA the process trusts):
// the headers sent, the device identity rule, answers outside 2xx, the
// outbound interface of the fetch past the tunnel, the one failure line,
// and the result's bytes as the bridge writes them.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/state_test_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/wire.hpp"
#include "core/bridge/wire_types.hpp"
#include "core/http/http_peers_test_support.hpp"
#include "base/log/log.hpp"
#include "core/subscription/subscription_types.hpp"
#include "engine/app/net/outbound_interface.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::bridge {
namespace subscriptions_api_test {

namespace sub = core::subscription;
using api::Impl;
namespace id = api::id;

// The test CA is trusted before main: the engine reads the system store
// once per process, and an earlier test of this binary may be the first.
[[maybe_unused]] const bool kTestCaTrusted = core::http::test::system_test_ca().has_value();

using Result = ApiResult<FetchedSubscription, WgError>;
using Fetch = Result (*)(const std::string&, std::optional<std::string>, std::optional<DeviceIdentity>);

// Runs the API coroutine to its end and returns its result, so the tests can stay plain sequential
// code.
Result fetch_direct(const std::string& url, std::optional<std::string> ua = std::nullopt,
                    std::optional<DeviceIdentity> device = std::nullopt) {
  return engine::test_support::run(Impl<id::fetch_subscription>::call(url, std::move(ua), std::move(device)));
}
Result fetch_past(const std::string& url, std::optional<std::string> ua = std::nullopt,
                  std::optional<DeviceIdentity> device = std::nullopt) {
  return engine::test_support::run(
      Impl<id::fetch_subscription_past_zavira>::call(url, std::move(ua), std::move(device)));
}

// One of the two fetches, so that a test can loop over both. The name is also the text the failure
// line shows after "path=", so changing it breaks the log test. Calls through the pointer must
// pass all three arguments, as a function pointer carries no defaults.
struct Way {
  const char* name;
  Fetch fetch;
};
constexpr std::array<Way, 2> kWays = {Way{"direct", fetch_direct}, Way{"past the tunnel", fetch_past}};

// The engine's outbound interface for the fetch past the tunnel, put back
// to none afterwards (no tunnel runs in these tests).
class OutboundInterfaceSet {
 public:
  // Without an address the interface is still set but has no IPv4, which the fetch past the tunnel
  // reports as an error of its own.
  explicit OutboundInterfaceSet(std::optional<std::array<std::uint8_t, 4>> ipv4) {
    engine::session::OutboundInterface iface;
    iface.name = "lo";
    iface.ipv4 = ipv4;
    engine::net::DEFAULT_OUTBOUND_INTERFACE.store(iface);
  }
  // Stores none and not the value found before, so a nested object would also clear the interface
  // of the outer one.
  ~OutboundInterfaceSet() { engine::net::DEFAULT_OUTBOUND_INTERFACE.store(std::nullopt); }
};
// The test peers listen on loopback, so the sockets of the fetch past the tunnel must be bound
// there to reach them.
constexpr std::array<std::uint8_t, 4> kLoopback = {127, 0, 0, 1};

// One trojan link whose name shows the request's User-Agent, x-hwid and
// x-device-os headers as nginx received them.
constexpr std::string_view kEchoLocation =
    "location = /echo { default_type text/plain; "
    "return 200 \"trojan://secret-pass@192.0.2.1:443?sni=example.test#ua=$http_user_agent;"
    "hwid=$http_x_hwid;os=$http_x_device_os\\n\"; }";

// Starts the two peers for each test: nginx, which serves the subscription over HTTP and HTTPS,
// and the script server, which records requests and answers with a chosen status. If the test CA
// or a peer is not available, the test is skipped and not failed.
class SubscriptionFetchApi : public core::http::test::HttpPeersTest {
 protected:
  SubscriptionFetchApi() : HttpPeersTest("api-subscriptions") {}

  void SetUp() override {
    // The fetches read the stored DNS settings to choose their servers; an emptied folder gives
    // them the defaults, whatever earlier tests stored.
    core::api::testing::fresh_api_state_base();
    const auto& ca = core::http::test::system_test_ca();
    // The skip macro returns from SetUp, so the steps below may rely on the CA, and the test body
    // does not run.
    if (!ca) GTEST_SKIP() << ca.error();
    std::filesystem::create_directories(dir_ / "nginx");
    // With the test CA nginx presents certificates this process accepts; the test with an
    // untrusted peer leaves this argument out.
    nginx_.emplace(dir_ / "nginx", *ca);
    nginx_->add_http_config(kEchoLocation);
    nginx_->add_https_config(kEchoLocation);
    if (auto started = nginx_->start(); !started) GTEST_SKIP() << started.error();
    plain_.emplace(dir_.path());
    if (auto started = plain_->start(); !started) GTEST_SKIP() << started.error();
    nginx_->serve("sub.txt",
                  "trojan://secret-pass@192.0.2.1:443?sni=example.test#first\n"
                  "trojan://other-pass@192.0.2.2:443?sni=example.test#second\n");
  }
};

TEST_F(SubscriptionFetchApi, FetchesOverHttpAndHttpsBothWays) {
  // Only the fetch past the tunnel needs this; the direct one works without it.
  const OutboundInterfaceSet loopback(kLoopback);
  for (const Way& way : kWays) {
    for (const std::string& url : {nginx_->http("sub.txt"), nginx_->https("sub.txt")}) {
      const Result got = way.fetch(url, std::nullopt, std::nullopt);
      // The text after the check is evaluated only when the check fails, so error() is not read
      // from a success.
      ASSERT_TRUE(got.has_value()) << way.name << " " << url << ": " << got.error().display();
      EXPECT_EQ(got->format, sub::SubscriptionFormat::uriList);
      ASSERT_EQ(got->entries.size(), 2u) << way.name << " " << url;
      EXPECT_EQ(got->entries[0].name, "first");
      EXPECT_EQ(got->entries[1].name, "second");
      // No device identity was sent, so there is nothing to report about one.
      EXPECT_EQ(got->device_notice, sub::DeviceNotice::none);
    }
  }
}

TEST_F(SubscriptionFetchApi, ACertificateOfAnotherCaIsRefusedBothWays) {
  const OutboundInterfaceSet loopback(kLoopback);
  // Without certificates of its own the peer makes a CA nobody trusts.
  std::filesystem::create_directories(dir_ / "untrusted");
  engine::test_support::Nginx untrusted(dir_ / "untrusted");
  if (auto started = untrusted.start(); !started) GTEST_SKIP() << started.error();
  untrusted.serve("sub.txt", "trojan://secret-pass@192.0.2.1:443?sni=example.test#first\n");
  for (const Way& way : kWays) {
    const Result got = way.fetch(untrusted.https("sub.txt"), std::nullopt, std::nullopt);
    ASSERT_FALSE(got.has_value()) << way.name;
    // The handshake fails before there is an answer, so the error is a failed fetch and not an
    // HTTP status. Only the kind is compared, not the text.
    EXPECT_EQ(got.error().kind(), core::records::WgErrorKind::SubscriptionFetch) << way.name;
  }
}

TEST_F(SubscriptionFetchApi, SendsTheUserAgentAndTheIdentity) {
  const OutboundInterfaceSet loopback(kLoopback);
  struct Case {
    std::optional<std::string> ua;
    std::optional<DeviceIdentity> device;
    const char* name;
  };
  // The expected name is the link's fragment as nginx filled it in. A missing header leaves its
  // place empty, so "hwid=;os=" stands for a request without identity. Without a user agent the
  // default is sent; an empty one must not be replaced by that default.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ua=v2rayNG/1.9.5;hwid=;os="},
      {std::string(), std::nullopt, "ua=;hwid=;os="},  // an empty text is sent unchanged
      {std::string("Happ/2.0"), DeviceIdentity{"Dev1ce-ID=0123", "Windows"},
       "ua=Happ/2.0;hwid=Dev1ce-ID=0123;os=Windows"},
  };
  for (const Way& way : kWays) {
    for (const Case& c : cases) {
      for (const std::string& url : {nginx_->http("echo"), nginx_->https("echo")}) {
        const Result got = way.fetch(url, c.ua, c.device);
        ASSERT_TRUE(got.has_value()) << way.name << " " << url << ": " << got.error().display();
        ASSERT_EQ(got->entries.size(), 1u) << way.name << " " << url;
        EXPECT_EQ(got->entries[0].name, c.name) << way.name << " " << url;
      }
    }
  }
}

TEST_F(SubscriptionFetchApi, TheIdentityRuleFailsBeforeAnyRequest) {
  const OutboundInterfaceSet loopback(kLoopback);
  // The script server is used because it records its requests, which lets the test show that a
  // refused identity sent none.
  const std::string plain_url = plain_->url("/ok");
  struct Case {
    std::string device_id;
    std::string os;
    bool passes;
  };
  // The limits from both sides: an id of 9 or 65 characters is refused, one of 10 or 64 passes.
  // "_" and "+" are refused in ids of 11 characters, so the length is not the cause. An empty
  // system name and one with a space are refused too.
  const Case cases[] = {
      {std::string(9, 'a'), "Windows", false}, {std::string(65, 'a'), "Windows", false},
      {"abcdefghij_", "Windows", false},       {"abcdefghij+", "Windows", false},
      {std::string(10, 'a'), "", false},       {std::string(10, 'a'), "Win dows", false},
      {std::string(10, 'a'), "Windows", true}, {std::string(64, 'Z'), "Windows", true},
  };
  for (const Way& way : kWays) {
    for (const Case& c : cases) {
      // The server's list grows over the whole test, so each case compares with the count just
      // before it: one more for an accepted identity, the same for a refused one.
      const std::size_t before = plain_->requests().size();
      const Result got = way.fetch(plain_url, std::nullopt, DeviceIdentity{c.device_id, c.os});
      if (c.passes) {
        EXPECT_TRUE(got.has_value()) << way.name << " " << c.device_id << ": " << got.error().display();
        EXPECT_EQ(plain_->requests().size(), before + 1) << way.name << " " << c.device_id;
      } else {
        ASSERT_FALSE(got.has_value()) << way.name << " " << c.device_id;
        EXPECT_EQ(got.error(), WgError::SubscriptionFetch("invalid device id header"));
        EXPECT_EQ(plain_->requests().size(), before) << way.name << " " << c.device_id;
      }
    }
  }
}

TEST_F(SubscriptionFetchApi, AnAnswerOutside2xxIsItsStatusAndOneMaskedLine) {
  const OutboundInterfaceSet loopback(kLoopback);
  log::CaptureSink logs;
  for (const Way& way : kWays) {
    // 304 is neither a client nor a server error, yet it lies outside 2xx and must be reported
    // like the other two.
    for (std::uint16_t status : {304, 404, 500}) {
      // Emptied for each fetch, so that the count of one below belongs to this fetch alone.
      logs.clear();
      // The token in the query, the host and the device id must not reach the log; they are
      // searched for below.
      const std::string url = plain_->url("/status/" + std::to_string(status)) + "?token=SeCrEt-T0ken";
      const Result got = way.fetch(url, std::nullopt, DeviceIdentity{"Dev1ce-ID-0123456789", "Windows"});
      ASSERT_FALSE(got.has_value()) << way.name << " " << status;
      EXPECT_EQ(got.error(), WgError::SubscriptionHttpStatus(status)) << way.name;
      std::vector<log::Event> lines;
      for (const auto& e : logs.events())
        if (e.target == sub::kLogTarget) lines.push_back(e);
      // Exactly one line: a second log call on the failure path would fail here as much as a
      // missing one.
      ASSERT_EQ(lines.size(), 1u) << way.name << " " << status;
      EXPECT_EQ(lines[0].level, log::Level::Warn);
      // For the second way and 404 the line starts with "subscription fetch failed: path=past the
      // tunnel kind=http 404".
      EXPECT_TRUE(lines[0].message.starts_with(std::string("subscription fetch failed: path=") + way.name +
                                               " kind=http " + std::to_string(status)))
          << lines[0].message;
      for (std::string_view secret : {"SeCrEt-T0ken", "127.0.0.1", "Dev1ce-ID-0123456789"}) {
        EXPECT_EQ(lines[0].message.find(secret), std::string::npos) << lines[0].message;
      }
    }
  }
  // A success leaves no line.
  logs.clear();
  ASSERT_TRUE(fetch_direct(nginx_->http("sub.txt")).has_value());
  for (const auto& e : logs.events()) {
    // Only warnings under the subscription target count; other events of the fetch are allowed.
    EXPECT_FALSE(e.target == sub::kLogTarget && e.level == log::Level::Warn) << e.message;
  }
}

TEST_F(SubscriptionFetchApi, PastTheTunnelNeedsTheOutboundInterface) {
  const std::string url = nginx_->http("sub.txt");
  // Set here explicitly, so the test does not depend on what ran before it. The URL itself can be
  // fetched, as the last check shows, so the failures in between come from the interface.
  engine::net::DEFAULT_OUTBOUND_INTERFACE.store(std::nullopt);
  const Result none = fetch_past(url);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), WgError::SubscriptionFetch("no outbound interface"));
  {
    // The block ends before the next fetch, and the destructor then stores none again, which that
    // fetch relies on.
    const OutboundInterfaceSet without_ipv4(std::nullopt);
    const Result got = fetch_past(url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), WgError::SubscriptionFetch("the outbound interface has no IPv4 address"));
  }
  // The interface is read before the identity: no interface wins.
  const Result both = fetch_past(url, std::nullopt, DeviceIdentity{"short", "Windows"});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), WgError::SubscriptionFetch("no outbound interface"));
  // The direct fetch does not need it.
  EXPECT_TRUE(fetch_direct(url).has_value());
}

// The table's own path: arguments decoded from bytes, the answer written
// as the reply the UI reads.
TEST_F(SubscriptionFetchApi, ThroughTheFunctionTable) {
  const FunctionEntry* entry = nullptr;
  for (const auto& e : api_functions())
    if (e.name == "fetch_subscription") entry = &e;
  ASSERT_NE(entry, nullptr);
  WireWriter args;
  // The arguments go in the order of the function's parameters: URL, user agent, device. The
  // decoder reads them by position, and an absent optional must still be written.
  wire_write(args, nginx_->https("sub.txt"));
  wire_write(args, std::optional<std::string>());
  wire_write(args, std::optional<DeviceIdentity>(DeviceIdentity{"Dev1ce-ID-0123456789", "Windows"}));
  const Bytes arg_bytes = args.take();
  // The reader works on bytes it does not own, so they stay in a named variable while it is used.
  WireReader reader(arg_bytes);
  Work work = entry->decode(reader);
  // The fetch is a coroutine, so the table must hand back the asynchronous form; this is checked
  // before it is called.
  ASSERT_TRUE(work.run_async);
  const Bytes reply = engine::test_support::run(work.run_async());
  ASSERT_FALSE(reply.empty());
  // The first byte tells the outcome, 0 for success, and the result's own bytes follow it.
  ASSERT_EQ(reply[0], 0) << "not a success reply";
  const Bytes payload(reply.begin() + 1, reply.end());
  WireReader back(payload);
  const FetchedSubscription got = wire_read<FetchedSubscription>(back);
  // Nothing may be left over; a field that is written but not read would show here.
  EXPECT_EQ(back.remaining(), 0u);
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[1].name, "second");
}

// The result's layout on the core side: the same byte table the UI's
// decoder test reads.
TEST(SubscriptionWire, FetchedSubscriptionByteTable) {
  // Written by hand, field by field, as the UI's decoder test reads it.
  WireWriter p;
  // Enumerations are written as their position in an i32, so reordering the values of one changes
  // the format.
  p.write_i32(2);  // body_kind singBoxJson
  // A list is its length followed by its elements, here one entry of four texts.
  p.write_i32(1);  // entries
  for (std::string_view t : {"vless://a@h:1#n", "n", "type: vless", "0123abcd"}) p.write_text(t);
  // An optional is a flag, followed by the value only if the flag is true. The quota's first three
  // numbers have no flags; its fourth has one of its own.
  p.write_bool(true);  // usage
  for (std::uint64_t n : {10, 20, 1000}) p.write_u64(n);
  p.write_bool(true);
  p.write_u64(1700000000);
  p.write_bool(true);  // title
  p.write_text("Provider");
  p.write_bool(true);  // update_interval
  p.write_u32(12);
  // An absent value is the flag alone, so the next field follows at once.
  p.write_bool(false);  // web_page_url
  p.write_i32(1);       // skipped
  for (std::string_view t : {"x", "bad", "unsupported_scheme", "ftp"}) p.write_text(t);
  // The first 1 is the length of the list, the second the kind of its only proxy.
  p.write_i32(1);  // telegram_proxies: socks
  p.write_i32(1);
  p.write_text("198.51.100.7");
  p.write_u16(1080);
  p.write_text("tg");
  p.write_text("tg://socks?server=198.51.100.7&port=1080");
  p.write_i32(2);  // device_limit limitReached
  p.write_bool(true);
  p.write_text("too many devices");
  // After the flag the profile's fields follow directly, with no length or mark of their own. Two
  // of them are optional: the number 1700000001 is present, the one before the final 3 is not.
  p.write_bool(true);  // routing
  p.write_text("Routing");
  p.write_text("name: Routing\n");
  p.write_bool(true);
  p.write_u64(1700000001);
  p.write_text(std::string(64, 'f'));
  p.write_text("https://geo.example/geosite.dat");
  p.write_bool(false);
  p.write_u32(3);
  p.write_bool(false);  // routing_disabled
  p.write_bool(true);   // notice
  p.write_text("1 entry skipped");
  p.write_i32(3);  // body_note unreadable
  // A group holds a list inside a list: one group with its id and name, then the length 1 and the
  // link of its only member.
  p.write_i32(1);  // server_groups
  p.write_text("g0000abcd");
  p.write_text("Fast");
  p.write_i32(1);
  p.write_text("vless://a@h:1#n");
  p.write_i32(1);  // server_groups_source header
  const Bytes table = p.take();

  // The same values as in the table, set by field. What is not set here, such as the web page and
  // the disabled routing, must match the false flags above.
  FetchedSubscription f;
  f.format = sub::SubscriptionFormat::singBoxJson;
  f.entries = {{"vless://a@h:1#n", "n", "type: vless", "0123abcd"}};
  f.quota = sub::SubscriptionQuota{10, 20, 1000, 1700000000};
  f.title = "Provider";
  f.update_interval_hours = 12;
  f.skipped = {{"x", "bad", "unsupported_scheme", "ftp"}};
  f.telegram_proxies = {
      {TelegramProxyKind::socks, "198.51.100.7", 1080, "tg", "tg://socks?server=198.51.100.7&port=1080"}};
  f.device_notice = sub::DeviceNotice::limitReached;
  f.announce = "too many devices";
  f.routing_profile = sub::OfferedRoutingProfile{
      "Routing", "name: Routing\n", 1700000001, std::string(64, 'f'), "https://geo.example/geosite.dat", std::nullopt,
      3};
  f.message = "1 entry skipped";
  f.body_notice = sub::BodyNotice::unreadable;
  f.groups = {{"g0000abcd", "Fast", {"vless://a@h:1#n"}}};
  f.groups_source = sub::GroupsSource::header;

  WireWriter w;
  wire_write(w, f);
  // Writer and reader are each checked against the table. A mere round trip would not notice if
  // both changed in the same way, but the UI's decoder would.
  EXPECT_EQ(w.take(), table);
  WireReader r(table);
  EXPECT_EQ(wire_read<FetchedSubscription>(r), f);
  // Enumeration positions past the last value are refused.
  Bytes bad = table;
  // The format comes first in the bytes, so this spoils only that field; the reader must throw and
  // not return an unknown value.
  bad[0] = 5;
  WireReader refused(bad);
  EXPECT_THROW(wire_read<FetchedSubscription>(refused), WireError);
}

}  // namespace subscriptions_api_test
}  // namespace vexo::bridge
