/*
 * Tests the network kinds from the pure conversions up to the real kernel source. Names, link
 * lists and channel values are checked first, then a client and a registrar talk over an
 * in-process link with a fake plugin behind them, where messages move when the manual executor is
 * run. The last test changes links in a network namespace of its own and waits for the Linux
 * plugin's notice.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <string>
#include <vector>

#include "platform/testing/test_netns.hpp"
#include "uikit/method_channel.hpp"
#include "uikit/plugins/connectivity.hpp"
#include "uikit/plugins/connectivity_client.hpp"
#include "uikit/plugins/plugin_registrar.hpp"
#include "uikit/testing/qt_test_app.hpp"

namespace vexo::uikit {
namespace {

using K = NetworkKind;

TEST(NetworkKindNames, RoundTripAndTheKindsOfLinks) {
  for (K k : {K::none, K::wifi, K::ethernet, K::mobile, K::vpn, K::bluetooth, K::satellite, K::other}) {
    EXPECT_EQ(network_kind_by_name(network_kind_name(k)), k);
  }
  EXPECT_EQ(network_kind_by_name("WiFi"), std::nullopt);
  EXPECT_EQ(network_kinds_of_links({}), (std::vector<K>{K::none}));
  EXPECT_EQ(network_kinds_of_links({{K::vpn, false}, {K::ethernet, false}}), (std::vector<K>{K::none}));
  // The input is out of enum order and has ethernet twice; the result is sorted and has it once.
  EXPECT_EQ(network_kinds_of_links({{K::vpn, true}, {K::ethernet, true}, {K::wifi, true}, {K::ethernet, true}}),
            (std::vector<K>{K::wifi, K::ethernet, K::vpn}));
}

TEST(NetworkKindValues, OnlyListsOfTextsAreRead) {
  EXPECT_EQ(network_kinds_from_value(Value(ValueList{Value("wifi"), Value("laser")})),
            (std::vector<K>{K::wifi, K::other}));
  // An empty list is a valid answer with no kinds, unlike nullopt, which means the value was no
  // list of texts.
  EXPECT_EQ(network_kinds_from_value(Value(ValueList{})), std::vector<K>{});
  EXPECT_EQ(network_kinds_from_value(Value("wifi")), std::nullopt);
  EXPECT_EQ(network_kinds_from_value(Value(ValueList{Value(std::int32_t{1})})), std::nullopt);
}

// The module's client against the program's registrar over the in-process link.
TEST(ConnectivityClient, QueriesAndFollowsTheKindsOverTheChannel) {
  ManualExecutor loop;
  MessengerLink link(loop);
  auto conn = std::make_shared<FakeConnectivity>();
  // Set before the plugin is registered, when the fake has no listener, so wifi shows up as a
  // query's answer and not among the changes.
  conn->set_kinds(std::vector<K>{K::wifi});
  std::vector<NetworkKindsResult> answers;
  std::vector<std::vector<K>> changes;
  std::vector<std::string> reachability;
  {
    // Declared before the client, so the client is destroyed first and the registrar last.
    PluginRegistrar registrar(link.host());
    registrar.register_connectivity(conn);
    ConnectivityClient client(link.app());
    client.set_kinds_listener([&](std::vector<K> k) { changes.push_back(std::move(k)); });

    client.query_kinds([&](NetworkKindsResult r) { answers.push_back(std::move(r)); });
    loop.run_all();
    conn->set_kinds(std::vector<K>{K::wifi, K::vpn});
    conn->set_kinds(std::vector<K>{K::wifi, K::vpn});  // the same: no notice
    conn->set(Reachability::online);                   // the old message still goes out, unharmed
    loop.run_all();
    // The fake announces no errors, so the failure reaches the client through the next query alone
    // and changes keeps its single entry.
    conn->set_kinds(std::unexpected(std::string("netlink socket: Permission denied")));
    client.query_kinds([&](NetworkKindsResult r) { answers.push_back(std::move(r)); });
    loop.run_all();

    MethodResultCallbacks cb;
    cb.on_success = [&](Value v) { reachability.push_back(*v.get_if<std::string>()); };
    // Calls the channel directly, since the client offers no reachability query; the answer
    // reflects the value set above.
    MethodChannel(link.app(), "vexo/connectivity").invoke_method("check", Value(), cb);
    loop.run_all();
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (std::vector<K>{K::wifi}));
  ASSERT_FALSE(answers[1]);
  // The client joins the error code and the message with ": ", and the registrar's code for a
  // failed reading is "kinds".
  EXPECT_EQ(answers[1].error(), "kinds: netlink socket: Permission denied");
  EXPECT_EQ(changes, (std::vector<std::vector<K>>{{K::wifi, K::vpn}}));
  EXPECT_EQ(reachability, (std::vector<std::string>{"online"}));
  conn->set_kinds(std::vector<K>{K::ethernet});  // the registrar is gone: no listener left
  EXPECT_EQ(loop.pending(), 0u);
}

TEST(ConnectivityClient, AQueryWithoutThePluginFails) {
  ManualExecutor loop;
  MessengerLink link(loop);
  ConnectivityClient client(link.app());
  // Two levels are told apart: an empty optional means no answer came, while a failed result
  // inside it is the answer expected here.
  std::optional<NetworkKindsResult> answer;
  client.query_kinds([&](NetworkKindsResult r) { answer = std::move(r); });
  loop.run_all();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

// The Linux plugin reads the calling thread's namespace: one veth pair up.
TEST(LinuxConnectivity, TheKindsOfANamespace) {
  if (auto reason = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  // The Qt application has to exist before LinuxConnectivity is built, and the event loop further
  // down needs it too.
  testing::qt_test_app();
  auto ns = platform::testing::NetNamespace::create("uikinds");
  ASSERT_TRUE(ns) << ns.error();
  LinuxConnectivity conn;
  std::vector<std::vector<K>> changes;
  {
    // Readings are made at the time of each call, so conn may be built outside the namespace as
    // long as the calls happen inside.
    platform::testing::EnterNamespace inside(*ns);
    ASSERT_TRUE(inside.ok()) << inside.error();
    EXPECT_EQ(conn.network_kinds(), (std::vector<K>{K::none}));
    ASSERT_TRUE(ns->ip({"link", "add", "e0", "type", "veth", "peer", "name", "e1"}));
    ASSERT_TRUE(ns->ip({"link", "set", "e0", "up"}));
    ASSERT_TRUE(ns->ip({"link", "set", "e1", "up"}));
    // t0 is created but not brought up, so the reading below must not list it.
    ASSERT_TRUE(ns->ip({"tuntap", "add", "mode", "tun", "name", "t0"}));
    EXPECT_EQ(conn.network_kinds(), (std::vector<K>{K::ethernet}));
    // The watch and the readings after it belong to the thread's namespace.
    conn.set_kinds_listener([&](std::vector<K> k) { changes.push_back(std::move(k)); });
    // Taking down one end of a veth pair takes the carrier from the other, so e0 stops counting
    // although it was not set down itself.
    ASSERT_TRUE(ns->ip({"link", "set", "e1", "down"}));
    QElapsedTimer guard;  // only a hang guard
    guard.start();
    while (changes.empty() && guard.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(changes, (std::vector<std::vector<K>>{{K::none}}));
    // conn is declared before changes and so outlives it; the listener, which holds a reference to
    // changes, is removed while both exist.
    conn.set_kinds_listener({});
  }
}

}  // namespace
}  // namespace vexo::uikit
