/*
 * Checks the pin functions on literal texts, then runs pin_server_addresses against a scripted
 * prober and a real store file in a test folder. The fixture's run() drives the coroutine to its
 * end and returns the pins, so its tests read like plain calls. The store folder stays the same
 * within one test, so a later run sees what an earlier one wrote.
 */
#include "core/server_pins/server_pins.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "core/resolved_hosts/resolved_hosts.hpp"
#include "core/secure_lookup/scripted_prober_test_support.hpp"
#include "engine/schema/yaml_value.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::server_pins {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

// The lookup's clock is fixed here, and seeded store entries are dated ten seconds earlier, which
// tells old entries from new ones.
constexpr std::uint64_t kNow = 1'800'000'000;

// make_address throws on a text that is no IP address, so a mistyped literal fails the test at
// once.
std::vector<secure_lookup::Address> ips(std::initializer_list<std::string_view> texts) {
  std::vector<secure_lookup::Address> out;
  for (auto text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

// Seven texts give three keys. The two spellings of srv.example.net become one, both IP addresses
// and the empty text give none, and the name with an umlaut is kept in its ASCII form.
TEST(ServerHostKeys, OneKeyPerName) {
  const std::vector<std::string> servers = {
      " Srv.Example.NET. ", "srv.example.net", "192.0.2.1", "[2001:db8::1]", "b.example", "", "bücher.example"};
  EXPECT_THAT(server_host_keys(servers), ElementsAre("b.example", "srv.example.net", "xn--bcher-kva.example"));
}

TEST(WriteServerPins, UnderTheDnsSectionInKeyOrder) {
  // z.example is given first on purpose: the map sorts its keys, so a.example must be the first
  // entry written.
  const ServerPins pins = {{"z.example", {"192.0.2.9"}}, {"a.example", {"192.0.2.7", "2001:db8::7"}}};
  auto doc = engine::schema::parse_yaml(write_server_pins("dns: {enable: true}\nrules: []\n", pins));
  ASSERT_TRUE(doc.has_value());
  const auto* table = doc->find("dns")->find("proxy-server-pins");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->entries().size(), 2u);
  EXPECT_EQ(table->entries()[0].key.scalar_text(), "a.example");
  EXPECT_EQ(table->entries()[0].value.items()[1].scalar_text(), "2001:db8::7");
  // Each text lacks a usable section in its own way: no "dns" key, a list in its place, YAML that
  // does not parse, and a root that is a list. All must come back unchanged.
  for (const std::string text : {"rules: []\n", "dns: [a]\n", "dns: {a: [\n", "- a\n"}) {
    EXPECT_EQ(write_server_pins(text, pins), text);
  }
  // Here the section exists, but empty pins must not add an empty table to it.
  EXPECT_EQ(write_server_pins("dns: {}\n", {}), "dns: {}\n");
}

TEST(ResolveEndpointFromPins, PortAndHost) {
  const ServerPins pins = {{"wg.example", {"192.0.2.5", "2001:db8::5"}}};
  // Spaces, capitals and the trailing dot all disappear before the pin is found, and both of its
  // addresses get port 51820.
  const auto found = resolve_endpoint_from_pins(" WG.example.:51820 ", pins);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].port, 51820);
  EXPECT_EQ(records::ip_address_text((*found)[1].ip), "2001:db8::5");
  // In order: no port, a port one above the largest, a port that is no number, a host without a
  // pin, and no host at all.
  for (const std::string endpoint : {"wg.example", "wg.example:65536", "wg.example:x", "other.example:1", ":1"}) {
    EXPECT_EQ(resolve_endpoint_from_pins(endpoint, pins), std::nullopt) << endpoint;
  }
  EXPECT_THAT(*pinned_addresses(pins, "Wg.Example"), ElementsAre("192.0.2.5", "2001:db8::5"));
  EXPECT_EQ(pinned_addresses(pins, "192.0.2.5"), std::nullopt);
}

TEST(HostOfEndpoint, TextBeforeTheColon) {
  EXPECT_EQ(host_of_endpoint(" wg.example:51820 "), "wg.example");
  EXPECT_EQ(host_of_endpoint("wg.example"), std::nullopt);
  // Only the first entry counts, so the second server, t, is ignored.
  EXPECT_EQ(first_server_of_config("proxies: [{name: a, server: s.example}, {server: t}]\n"), "s.example");
  // An empty list, a server that is a number and not text, a missing "proxies" key and YAML that
  // does not parse all give none.
  for (const std::string yaml : {"proxies: []\n", "proxies: [{server: 5}]\n", "x: 1\n", "[\n"}) {
    EXPECT_EQ(first_server_of_config(yaml), std::nullopt) << yaml;
  }
}

class PinServerAddressesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = platform::testing::fresh_test_dir("server_pins", info->name()) / "vexo-wg-client";
    // Some tests write the store file themselves before any lookup runs, so the folder must
    // already exist.
    std::filesystem::create_directories(dir_);
  }

  // Each "<name> doh A" (or "<name> udp A 192.0.2.53") scripted answers;
  // anything else fails.
  ServerPins run(std::vector<std::string> names, bool want_v6,
                 std::map<std::string, std::vector<secure_lookup::Address>> answers) {
    auto prober = std::make_shared<secure_lookup::test::ScriptedProber>();
    for (auto& [key, addresses] : answers) prober->script(key, addresses);
    // Kept so that a test can ask what was looked up after run() returns. Each run makes a new
    // prober, so this one knows only the latest run.
    prober_ = prober;
    PinSeams seams;
    // The sleep is left unset, so these runs use the default timers and not a hand-driven one.
    seams.prober = prober;
    seams.state_dir = [dir = dir_]() -> std::optional<std::filesystem::path> { return dir; };
    seams.now_seconds = [] { return kNow; };
    asio::io_context io;
    auto future = asio::co_spawn(io, pin_server_addresses(std::move(names), want_v6, {"192.0.2.53"}, std::move(seams)),
                                 asio::use_future);
    // Returns once the coroutine has finished and no work is left, so the future is ready on the
    // next line. get() also rethrows an exception that left the coroutine.
    io.run();
    return future.get();
  }

  std::filesystem::path dir_;
  std::shared_ptr<secure_lookup::test::ScriptedProber> prober_;
};

TEST_F(PinServerAddressesTest, LookupFirstThenTheStore) {
  records::StoreFile old;
  old.hosts["stored.example"] = records::Entry{{"198.51.100.4", "2001:db8::4"}, kNow - 10};
  old.hosts["v6only.example"] = records::Entry{{"2001:db8::6"}, kNow - 10};
  old.hosts["doh.example"] = records::Entry{{"198.51.100.9"}, kNow - 10};
  auto text = records::write_store_file(old);
  ASSERT_TRUE(text.has_value());
  platform::testing::write_test_file(dir_ / resolved_hosts::kStoreFileName, *text);
  // The sink has to exist before the run to catch its log line.
  log::CaptureSink sink;
  const ServerPins pins = run(
      {"DoH.example", "doh.example.", "stored.example", "v6only.example", "udp.example", "gone.example", "192.0.2.1"},
      false, {{"doh.example doh A", ips({"203.0.113.1"})}, {"udp.example udp A 192.0.2.53", ips({"203.0.113.2"})}});
  EXPECT_TRUE(prober_->asked("doh A"));  // the names nothing answers
  EXPECT_EQ(pins, (ServerPins{{"doh.example", {"203.0.113.1"}},
                              {"stored.example", {"198.51.100.4"}},
                              {"udp.example", {"203.0.113.2"}}}));
  // Only the DNS-over-HTTPS answer is stored, replacing the older one.
  const auto store = resolved_hosts::read_resolved_hosts(dir_);
  EXPECT_THAT(store.hosts.at("doh.example").ips, ElementsAre("203.0.113.1"));
  EXPECT_EQ(store.hosts.at("doh.example").at, kNow);
  EXPECT_FALSE(store.hosts.contains("udp.example"));
  bool logged = false;
  for (const auto& event : sink.events()) {
    if (event.message != "server addresses pinned") continue;
    logged = true;
    // The fields are read by position, so this depends on pin_server_addresses logging "asked"
    // first and "pinned" second.
    EXPECT_EQ(event.fields.at(0).value, "5");
    EXPECT_EQ(event.fields.at(1).value, "3");
  }
  EXPECT_TRUE(logged);
}

// Nothing is scripted, so the store is the only possible source, and the two runs differ only in
// whether IPv6 is wanted.
TEST_F(PinServerAddressesTest, IPv6FromTheStoreOnlyWhenWanted) {
  resolved_hosts::write_resolved_hosts(dir_, {{"v6only.example", ips({"2001:db8::6"})}}, {}, kNow - 10);
  EXPECT_EQ(run({"v6only.example"}, true, {}), (ServerPins{{"v6only.example", {"2001:db8::6"}}}));
  EXPECT_TRUE(run({"v6only.example"}, false, {}).empty());
}

// The first run shows that an unreadable store counts as an empty one. The second gets a fresh
// answer, and the file can be read again afterwards, so the damage does not block later writes.
TEST_F(PinServerAddressesTest, ADamagedStoreIsNoAnswerAndNoFailure) {
  platform::testing::write_test_file(dir_ / resolved_hosts::kStoreFileName, "{not json");
  EXPECT_TRUE(run({"gone.example"}, false, {}).empty());
  EXPECT_EQ(run({"a.example"}, false, {{"a.example doh A", ips({"203.0.113.1"})}}),
            (ServerPins{{"a.example", {"203.0.113.1"}}}));
  EXPECT_TRUE(resolved_hosts::read_resolved_hosts(dir_).hosts.contains("a.example"));
}

// Neither text gives a key, so the lookup is skipped and the prober is never asked.
TEST_F(PinServerAddressesTest, NoHostNamesAskNothing) {
  EXPECT_TRUE(run({"192.0.2.1", " "}, false, {}).empty());
  EXPECT_FALSE(prober_->asked("doh A"));
}

}  // namespace
}  // namespace vexo::core::server_pins
