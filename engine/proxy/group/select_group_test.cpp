#include "engine/proxy/group/select_group.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "engine/proxy/group/group_test_support.hpp"

namespace vexo::engine::proxy::group {
namespace {

using namespace test;  // NOLINT

class SelectGroupTest : public ::testing::Test {
 protected:
  std::shared_ptr<PipeHandler> handler(std::string name) {
    return std::make_shared<PipeHandler>(io_.get_executor(), std::move(name));
  }
  std::shared_ptr<SelectGroup> make(std::vector<std::shared_ptr<ListProvider>> providers,
                                    std::optional<std::string> remembered = {}, bool udp = true) {
    GroupOptions options{"sel", udp, std::nullopt, std::nullopt};
    return run(io_, SelectGroup::create(options, {providers.begin(), providers.end()}, std::move(remembered)));
  }
  std::string now(const SelectGroup& group) { return name_of(run(io_, group.current_member())); }

  asio::io_context io_;
};

// The choice is a name: a reload that moves, drops and brings back the
// chosen member never hands its place to another server.
TEST_F(SelectGroupTest, ChoiceFollowsTheNameAcrossReloads) {
  auto a = handler("a"), b = handler("b"), c = handler("c"), b2 = handler("b");
  auto list = std::make_shared<ListProvider>(std::vector<OutboundHandlerPtr>{a, b, c});
  auto group = make({list});
  ASSERT_TRUE(run(io_, group->select("b")));
  log::CaptureSink logs;

  list->replace({c, a, b2});  // moved, and a new handler of the same name
  EXPECT_EQ(run(io_, group->current_member()), b2);
  EXPECT_FALSE(logs.contains("selected proxy `<unknown>` not found"));

  list->replace({c, a});  // gone: the first member, with the warning
  auto stream = run(io_, group->connect_stream(session::Session{}, nullptr));
  ASSERT_TRUE(stream);
  EXPECT_EQ(chain_of(**stream), (std::vector<std::string>{"c", "sel"}));
  EXPECT_TRUE(logs.contains("selected proxy `<unknown>` not found"));

  list->replace({a, c, b});  // back: the choice applies again
  EXPECT_EQ(now(*group), "b");
}

TEST_F(SelectGroupTest, StartsOnTheRememberedNameWhenAMemberHasIt) {
  auto first = std::make_shared<ListProvider>(std::vector<OutboundHandlerPtr>{handler("a"), handler("b")});
  auto second = std::make_shared<ListProvider>(std::vector<OutboundHandlerPtr>{handler("c")});
  const struct {
    std::optional<std::string> remembered;
    std::string now;
  } cases[] = {{std::nullopt, "a"}, {"b", "b"}, {"c", "c"}, {"gone", "a"}};
  for (const auto& c : cases) {
    log::CaptureSink logs;
    auto group = make({first, second}, c.remembered);
    EXPECT_EQ(now(*group), c.now) << c.remembered.value_or("(none)");
    // A remembered name that is gone is dropped at the start, not warned
    // about at every use.
    EXPECT_FALSE(logs.contains("selected proxy `<unknown>` not found"));
  }
}

TEST_F(SelectGroupTest, UnknownNameIsRefusedAndTheChoiceStays) {
  auto x1 = handler("x"), x2 = handler("x");
  auto group = make({std::make_shared<ListProvider>(std::vector<OutboundHandlerPtr>{handler("a"), x1, x2})});
  ASSERT_TRUE(run(io_, group->select("x")));
  EXPECT_EQ(run(io_, group->current_member()), x1) << "the first of that name";
  auto refused = run(io_, group->select("nope"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "operation error: proxy nope not found");
  EXPECT_EQ(run(io_, group->current_member()), x1);
}

TEST_F(SelectGroupTest, ConnectsTouchThePlainViewDoesNotAndConnectorConnectsKeepTheChain) {
  auto a = handler("a");
  auto list = std::make_shared<ListProvider>(std::vector<OutboundHandlerPtr>{a});
  auto group = make({list});
  (void)run(io_, group->current_member());
  (void)run(io_, group->group_members());
  EXPECT_EQ(list->touches(), 0);
  auto over = run(io_, group->connect_stream_with_connector(session::Session{}, nullptr, nullptr));
  ASSERT_TRUE(over);
  EXPECT_EQ(chain_of(**over), std::vector<std::string>{"a"});
  EXPECT_EQ(a->calls.back(), "connect_stream_with_connector");
  EXPECT_EQ(list->touches(), 1);
  EXPECT_EQ(run(io_, group->support_connector()), stream::ConnectorSupport::TcpOnly);
}

TEST_F(SelectGroupTest, UdpOptionFalseHidesTheMembersUdp) {
  auto list = std::make_shared<ListProvider>(std::vector<OutboundHandlerPtr>{handler("a")});
  EXPECT_TRUE(run(io_, make({list}, std::nullopt, true)->support_udp()));
  EXPECT_FALSE(run(io_, make({list}, std::nullopt, false)->support_udp()));
}

TEST_F(SelectGroupTest, EmptyMemberListFailsTheConnectAndDescribesWithoutNow) {
  auto group = make({std::make_shared<ListProvider>()});
  auto stream = run(io_, group->connect_stream(session::Session{}, nullptr));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "no proxy found for sel");
  EXPECT_FALSE(run(io_, group->connect_datagram(session::Session{}, nullptr)));
  EXPECT_FALSE(run(io_, group->support_udp()));
  EXPECT_EQ(run(io_, group->group_as_map()).dump(), R"({"icon":"","hidden":false,"testUrl":"","all":[]})");
  EXPECT_EQ(group->debug_text(), R"(Selector { name: "sel" })");
}

}  // namespace
}  // namespace vexo::engine::proxy::group
