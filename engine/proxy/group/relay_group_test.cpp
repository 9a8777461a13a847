/*
 * Checks the relay group with fake handlers that record which connect was called and with which
 * connector. The chain is inspected by walking the recorded connector from the last member back to
 * the direct one, without dialling the earlier hops. Further tests cover groups of one and no
 * member and the order in which members decide UDP support.
 */
#include "engine/proxy/group/relay_group.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "engine/proxy/group/group_test_support.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"

namespace vexo::engine::proxy::group {
namespace {

using namespace test;  // NOLINT

class RelayGroupTest : public ::testing::Test {
 protected:
  // Handlers run on the executor of io_, so run() must be given the same context for their work to
  // go on.
  std::shared_ptr<PipeHandler> handler(std::string name) {
    return std::make_shared<PipeHandler>(io_.get_executor(), std::move(name));
  }
  // The group is named "r", which is the name the chain and log expectations look for, and has udp
  // on.
  RelayGroup make(std::vector<OutboundHandlerPtr> members) {
    return RelayGroup({"r", true, std::nullopt, std::nullopt}, {std::make_shared<ListProvider>(std::move(members))});
  }
  asio::io_context io_;
};

TEST_F(RelayGroupTest, LastMemberReachesItsServerThroughTheEarlierOnes) {
  // The hop lines are logged at debug level, so the level has to be raised before the connect for
  // the sink to catch them.
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  auto a = handler("a"), b = handler("b"), c = handler("c");
  auto group = make({a, b, c});
  auto stream = run(io_, group.connect_stream(session::Session{}, nullptr));
  ASSERT_TRUE(stream);
  // Only the last member and the group appear; the earlier hops a and b leave no name in the
  // chain.
  EXPECT_EQ(chain_of(**stream), (std::vector<std::string>{"c", "r"}));
  ASSERT_EQ(c->calls, std::vector<std::string>{"connect_stream_with_connector"});
  // c through b, b through a, a directly.
  auto via_b = std::dynamic_pointer_cast<const utils::ProxyConnector>(c->last_connector);
  ASSERT_TRUE(via_b);
  EXPECT_EQ(via_b->proxy(), b);
  auto via_a = std::dynamic_pointer_cast<const utils::ProxyConnector>(via_b->connector());
  ASSERT_TRUE(via_a);
  EXPECT_EQ(via_a->proxy(), a);
  // The innermost connector was built from nullptr, and ProxyConnector puts the direct connector
  // in its place.
  ASSERT_TRUE(via_a->connector());
  EXPECT_EQ(via_a->connector()->debug_text(), "DirectConnector");
  EXPECT_TRUE(a->calls.empty() && b->calls.empty()) << "earlier hops are dialled when the last one connects";
  for (const char* line : {"tcp relay `r` via proxy `a`", "tcp relay `r` via proxy `b`", "relay `r` via proxy `c`"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
  EXPECT_FALSE(run(io_, group.current_member()));
  EXPECT_FALSE(run(io_, group.group_as_map()).contains("now"));
}

TEST_F(RelayGroupTest, OneMemberIsItsOwnPlainConnectionAndNoneFails) {
  auto a = handler("a");
  auto one = make({a});
  auto stream = run(io_, one.connect_stream(session::Session{}, nullptr));
  ASSERT_TRUE(stream);
  // The group's name r is absent, unlike in a chain of several members.
  EXPECT_EQ(chain_of(**stream), std::vector<std::string>{"a"});
  EXPECT_EQ(a->calls, std::vector<std::string>{"connect_stream"});

  auto none = make({});
  EXPECT_EQ(run(io_, none.connect_stream(session::Session{}, nullptr)).error().message(), "no proxy available");
  EXPECT_EQ(run(io_, none.connect_datagram(session::Session{}, nullptr)).error().message(), "no proxy available");
  EXPECT_EQ(run(io_, one.connect_stream_with_connector(session::Session{}, nullptr, nullptr)).error().message(),
            "tcp relay not supported for Relay");
  EXPECT_EQ(run(io_, one.support_connector()), stream::ConnectorSupport::None);
}

TEST_F(RelayGroupTest, UdpSupportStopsAtTheFirstDecidingMember) {
  using S = stream::ConnectorSupport;
  // In the second case the first member cannot pass datagrams over a connector and has no UDP, so
  // the answer is false before the second member, which could do both, is asked. In the third no
  // member decides, and the loop runs out to true.
  const struct {
    std::vector<std::pair<S, bool>> members;  // connector kind, UDP
    bool udp;
  } cases[] = {
      {{{S::All, false}, {S::None, false}}, true},     // carries datagrams over a connector
      {{{S::TcpOnly, false}, {S::All, true}}, false},  // no UDP before it
      {{{S::TcpOnly, true}, {S::None, true}}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    std::vector<OutboundHandlerPtr> members;
    for (auto [support, udp] : c.members) {
      // All members may share one name, because support_udp() reads only their two capabilities.
      auto h = handler("m");
      h->support = support;
      h->udp = udp;
      members.push_back(h);
    }
    EXPECT_EQ(run(io_, make(members).support_udp()), c.udp) << members.size();
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::group
