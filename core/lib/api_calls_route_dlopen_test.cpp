// The route explanation and the direct-DNS status, called through the real
// dispatchers of the loaded library. Nothing leaves the host: the
// explanation reads only the (empty) geo cache of the test's state folder,
// and the status comes from the custom list without a new stub check.

#include <cstdint>
#include <string_view>

#include "core/lib/api_calls_test_support.hpp"

namespace {

using namespace vexo::test_support;

class RouteApiCallsTest : public ApiCallsTest {
 protected:
  // A preset in the byte format: 18 fields, the optional ones absent.
  static Args preset(std::string_view default_action,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> rules) {
    Args a;
    a.text("route-test").text("").none().none().none().none();
    a.text(default_action).text("https://geo.test/country.mmdb").text("https://geo.test/geosite.dat").none();
    a.flag(false).i32(static_cast<std::int32_t>(rules.size()));
    for (const auto& [entry, action] : rules) a.text(entry).text(action);
    a.i32(0).texts({}).texts({}).flag(false).flag(false).none();
    return a;
  }
};

TEST_F(RouteApiCallsTest, ExplainRouteAndDirectDnsStatus) {
  answered("init_app");
  answered("init_state", Args{}.flag(false));

  // The geosite file is not downloaded: a step at rule 0, then rule 1 decides.
  Args a = preset("direct", {{"geosite:ru", "block"}, {"a.test", "proxy"}});
  a.text("A.Test.").none().flag(false);
  const Bytes reply = answered("explain_route", a);
  const Bytes want = Args{}
                         .u8(0)  // success
                         .u8(1)
                         .le(1, 4)       // rule_index 1
                         .text("proxy")  // outcome
                         .i32(1)
                         .le(0, 4)
                         .text("not_downloaded")  // one step
                         .flag(false)             // ai_exit
                         .b;
  EXPECT_EQ(reply, want);

  // A target that is neither an address nor a domain is a WgError reply.
  Args bad = preset("direct", {});
  bad.text("not a domain!").none().flag(false);
  EXPECT_NE(answered("explain_route", bad).at(0), 0);

  answered("set_default_dns", Args{}.texts({"127.0.0.1"}).texts({}).i32(1));
  answered("set_dns_context", Args{}.text("home"));
  const Bytes status = answered("direct_dns_status");
  // custom mode, ["127.0.0.1"], source custom (tag 2), ...
  const Bytes head = Args{}.u8(0).i32(1).texts({"127.0.0.1"}).i32(2).b;
  ASSERT_GE(status.size(), head.size());
  EXPECT_EQ(Bytes(status.begin(), status.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
}

}  // namespace
