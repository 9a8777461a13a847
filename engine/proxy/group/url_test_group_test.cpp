/*
 * Checks how the url-test and fallback groups choose from the same test records, and how each
 * behaves around its providers and with no members. The table test builds both groups over one
 * proxy manager and one member list, so a row shows where the two kinds differ. The single tests
 * then change the member list or a member's state on a living group and ask again, which shows
 * that choices follow the present list and records.
 */
#include "engine/proxy/group/url_test_group.hpp"

#include <gtest/gtest.h>

#include "engine/proxy/group/fallback_group.hpp"
#include "engine/proxy/group/group_test_support.hpp"

namespace vexo::engine::proxy::group {
namespace {

using namespace test;  // NOLINT
using std::chrono::milliseconds;

// What a member's URL test gives: never tested, dead, or alive after a
// delay.
struct Member {
  std::string name;
  // Empty together with dead == false means the member is left out of the test run, so the manager
  // gets no record of it.
  std::optional<int> delay_ms{};  // tested and alive
  bool dead = false;              // tested and failed
};

// One row: the members in list order, then the name each group must choose. "(none)" stands for a
// null member, which is what an empty list gives.
struct PickCase {
  std::vector<Member> members;
  std::string fastest;
  std::string fallback;
};

class TestedGroups : public ::testing::TestWithParam<PickCase> {};

// One table for both kinds: url-test compares the first member's delay
// with the alive later ones; fallback takes the first alive member.
TEST_P(TestedGroups, ChooseFromTheProxyManagersRecords) {
  asio::io_context io;
  auto manager = *proxy_manager::ProxyManager::create(std::nullopt, nullptr);
  std::vector<OutboundHandlerPtr> members;
  std::vector<std::shared_ptr<TestedOutbound>> tested;
  for (const auto& m : GetParam().members) {
    auto out = std::make_shared<TestedOutbound>(io.get_executor(), m.name);
    members.push_back(out);
    // Untested members still join the group's list; they are kept out of `tested`, so test_all
    // writes nothing about them.
    if (!m.delay_ms && !m.dead) continue;
    // A dead member has no delay_ms, so 0 is a filler here; the dead flag set next is what decides
    // its outcome.
    out->delay = milliseconds(m.delay_ms.value_or(0));
    out->dead = m.dead;
    tested.push_back(out);
  }
  // The records must be written before the groups are asked, since the choices below depend on
  // them.
  test_all(io, manager, tested);
  std::vector<stream::ProxyProviderPtr> providers{std::make_shared<ListProvider>(members)};
  GroupOptions options{"g", false, std::nullopt, std::nullopt};
  // Both groups read the same manager, so a difference between the two expected names comes from
  // the way they choose and not from the records.
  UrlTestGroup url_test(options, 0, providers, manager);
  FallbackGroup fallback(options, providers, manager);
  EXPECT_EQ(name_of(run(io, url_test.current_member())), GetParam().fastest);
  EXPECT_EQ(name_of(run(io, fallback.current_member())), GetParam().fallback);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestedGroups,
    ::testing::Values(PickCase{{{"a"}, {"b"}}, "a", "a"},                             // nothing tested yet
                      PickCase{{{"a", 200}, {"b", 0}, {"c", 100}}, "b", "a"},         // fastest of all
                      PickCase{{{"a", 0}, {"b", 200}}, "a", "a"},                     // the first is fastest
                      PickCase{{{"a", {}, true}, {"b", 200}, {"c", 250}}, "b", "b"},  // dead first member
                      PickCase{{{"a", {}, true}, {"b"}}, "a", "b"},                   // b alive, but no delay
                      PickCase{{{"a", 200}, {"b", {}, true}, {"c", 0}}, "c", "a"},    // dead ones are skipped
                      PickCase{{{"a", {}, true}, {"b", {}, true}}, "a", "a"},         // all dead: the first
                      PickCase{{}, "(none)", "(none)"}));                             // no members

TEST(UrlTestGroup, PlainConnectsLeaveProvidersUntouchedAndEmptyListsFail) {
  asio::io_context io;
  auto manager = *proxy_manager::ProxyManager::create(std::nullopt, nullptr);
  auto a = std::make_shared<PipeHandler>(io.get_executor(), "a");
  a->udp = false;
  auto list = std::make_shared<ListProvider>(std::vector<OutboundHandlerPtr>{a});
  UrlTestGroup group({"ut", false, std::nullopt, "http://127.0.0.1/t"}, 50, {list}, manager);
  auto stream = run(io, group.connect_stream(session::Session{}, nullptr));
  ASSERT_TRUE(stream);
  // The member's name comes first and the group's is added after it.
  EXPECT_EQ(chain_of(**stream), (std::vector<std::string>{"a", "ut"}));
  // The counter is checked after each connect: 0 after the plain one, 1 after the one over a
  // connector. A touch by the plain connect would show in both checks.
  EXPECT_EQ(list->touches(), 0);
  ASSERT_TRUE(run(io, group.connect_stream_with_connector(session::Session{}, nullptr, nullptr)));
  EXPECT_EQ(list->touches(), 1);
  EXPECT_FALSE(run(io, group.support_udp())) << "udp off: the member answers";
  // A second group over the same UDP-less member: with the option on, the answer is true without
  // the member's support.
  UrlTestGroup on({"ut", true, std::nullopt, std::nullopt}, 0, {list}, manager);
  EXPECT_TRUE(run(io, on.support_udp()));
  EXPECT_EQ(run(io, group.group_as_map())["testUrl"], "http://127.0.0.1/t");

  // The list is emptied under the living group, so the error proves that the next connect reads
  // the providers again.
  list->replace({});
  auto none = run(io, group.connect_stream(session::Session{}, nullptr));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no proxy found for ut");
}

TEST(FallbackGroup, ReturnsToTheFirstMemberOnceItAnswersAgain) {
  asio::io_context io;
  auto manager = *proxy_manager::ProxyManager::create(std::nullopt, nullptr);
  auto a = std::make_shared<TestedOutbound>(io.get_executor(), "a");
  auto b = std::make_shared<TestedOutbound>(io.get_executor(), "b");
  auto list = std::make_shared<ListProvider>(std::vector<OutboundHandlerPtr>{a, b});
  FallbackGroup group({"fb", false, std::nullopt, std::nullopt}, {list}, manager);
  // Both members are tested while a is dead, which leaves b as the first alive one.
  a->dead = true;
  test_all(io, manager, {a, b});
  EXPECT_EQ(name_of(run(io, group.current_member())), "b");
  a->dead = false;
  // Only a is tested again. b keeps its good record, so the return to a comes from list order and
  // not from b getting worse.
  test_all(io, manager, {a});
  EXPECT_EQ(name_of(run(io, group.current_member())), "a");

  // Both members are alive at this point, so the refusal is the group kind's own; its message
  // names the kind, not the group "fb".
  auto over = run(io, group.connect_datagram_with_connector(session::Session{}, nullptr, nullptr));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "udp relay not supported for Fallback");
  list->replace({});
  EXPECT_EQ(run(io, group.connect_stream(session::Session{}, nullptr)).error().message(), "no proxy found for fb");
}

}  // namespace
}  // namespace vexo::engine::proxy::group
