// The corporate functions through the real dispatchers of the loaded
// library: none answers "not implemented". No call leaves the host: the
// process has no corporate runtime, so a sign-in stops before the gateway,
// and the gateway named is a closed loopback port all the same.

#include <cstdint>
#include <string_view>

#include "core/lib/api_calls_test_support.hpp"

namespace {

using namespace vexo::test_support;

class CorporateApiCallsTest : public ApiCallsTest {
 protected:
  // A CorpProfile: no group, password, pin, CA or user agent.
  static Args& corp_profile(Args& a, std::string_view id) {
    a.text(id).text("Office").text("https://127.0.0.1:9").text("alice").none().none().texts({}).texts({});
    a.flag(true).i32(0).flag(false).i32(300).none().none().none().flag(false).flag(true);
    return a;
  }
  // The stream item (tag 0) of a CorpEvent whose state has no payload or a
  // protocol failure.
  static Bytes corp_event_item(std::string_view id, std::int32_t state, std::string_view detail = {}) {
    Args a;
    a.u8(0).text(id).i32(state);
    if (state == 5) a.i32(8).text(detail);
    return a.b;
  }
};

TEST_F(CorporateApiCallsTest, SignInSwitchEventsAndCounters) {
  answered("init_app");
  answered("init_state", Args{}.flag(false));
  answered("set_experiment_corporate_connections", Args{}.flag(true));
  answered("set_tun_enabled", Args{}.flag(true));

  const std::int64_t events = stream_port();
  EXPECT_EQ(answered("corp_events", Args{}.text(std::to_string(events))).at(0), 0);

  // Switching on before a sign-in: corp(protocol("not signed in")).
  Args connect;
  corp_profile(connect, "p1").flag(true);
  const Bytes refused = answered("corp_connect", connect);
  ASSERT_EQ(refused.at(0), 1);
  const Args not_signed_in = Args{}.u8(1).i32(30).i32(8).text("not signed in");
  EXPECT_EQ(refused, not_signed_in.b);
  // The failed switch-on reaches the stream.
  auto first = inbox_.wait(events, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.front(), corp_event_item("p1", 5, "not signed in"));

  // A second subscriber starts with the snapshot.
  const std::int64_t second = stream_port();
  EXPECT_EQ(answered("corp_events", Args{}.text(std::to_string(second))).at(0), 0);
  auto snapshot = inbox_.wait(second, 1);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot.front(), corp_event_item("p1", 5, "not signed in"));

  // A sign-in needs a corporate runtime (none runs here); the caller's
  // switch closes the gate before that.
  Args start;
  corp_profile(start, "p1").none().i32(0).none().flag(true);
  const Bytes no_runtime = answered("corp_login", start);
  ASSERT_EQ(no_runtime.at(0), 1);
  EXPECT_EQ(no_runtime, (Args{}.u8(1).i32(30).i32(7).b));
  Args gated;
  corp_profile(gated, "p1").none().i32(0).none().flag(false);
  EXPECT_EQ(answered("corp_login", gated), (Args{}.u8(1).i32(30).i32(9).b));
  // A banner decline passes the gate.
  Args decline;
  corp_profile(decline, "p1").some_text(std::string(32, 'a')).i32(0).u8(1).flag(false).flag(false);
  EXPECT_EQ(answered("corp_login", decline), (Args{}.u8(1).i32(30).i32(7).b));

  // No counters without a runtime.
  EXPECT_EQ(answered("corp_stats", Args{}.text("p1")), (Args{}.u8(0).u8(0).b));

  EXPECT_EQ(answered("corp_disconnect", Args{}.text("p1")), (Args{}.u8(0).b));
  auto off = inbox_.wait(events, 2);
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off.back(), corp_event_item("p1", 0));
  EXPECT_EQ(inbox_.wait(second, 2).back(), corp_event_item("p1", 0));

  answered("set_experiment_corporate_connections", Args{}.flag(false));
}

}  // namespace
