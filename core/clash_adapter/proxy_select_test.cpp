// The selection request's form, and the selection against a real engine's
// control API: a refresh is asked for after an accepted selection only.

#include "core/clash_adapter/proxy_select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/clash_adapter/test_engine.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::core::clash_adapter {
namespace {

using engine::test_support::run;

TEST(SelectRequest, GroupPercentEncodedProxyAsItIs) {
  struct Case {
    std::string group;
    std::string proxy;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"PROXY", "vm", "/proxies/PROXY", R"({"name":"vm"})"},
      {"Мой выбор", "a b/\"c\"", "/proxies/%D0%9C%D0%BE%D0%B9%20%D0%B2%D1%8B%D0%B1%D0%BE%D1%80",
       R"({"name":"a b/\"c\""})"},
      {"a-b.c_d~e/f?g", "x", "/proxies/a-b.c_d~e%2Ff%3Fg", R"({"name":"x"})"},
  };
  for (const auto& c : cases) {
    auto request = select_request(c.group, c.proxy);
    ASSERT_TRUE(request.has_value()) << c.group;
    EXPECT_EQ(request->method, "PUT");
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->body, c.body);
    EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"host", "localhost"}, {"content-type", "application/json"}}));
  }
  auto unbuildable = select_request("PROXY", "\xff");
  ASSERT_FALSE(unbuildable.has_value());
  EXPECT_TRUE(unbuildable.error().starts_with("build PUT request: ")) << unbuildable.error();
}

TEST(SelectProxy, RefreshAfterAnAcceptedSelectionOnly) {
  VEXO_NEED_TEST_ENGINE(engine);
  boost::asio::io_context io;
  RefreshChannel refresh = make_refresh_channel(io.get_executor());
  auto accepted = run(select_proxy(engine.pipe, engine.secret, refresh, "PROXY", "DIRECT"));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(refresh->size(), 1u);

  auto refused = run(select_proxy(engine.pipe, engine.secret, refresh, "PROXY", "no such proxy"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("clash rejected select (400): ")) << refused.error();
  EXPECT_EQ(refresh->size(), 1u);

  // A closed refresh channel drops the request; the selection still counts.
  refresh->close();
  EXPECT_TRUE(run(select_proxy(engine.pipe, engine.secret, refresh, "PROXY", "DIRECT")).has_value());
  EXPECT_TRUE(run(select_proxy(engine.pipe, engine.secret, nullptr, "PROXY", "DIRECT")).has_value());

  auto unreachable = run(select_proxy(engine.pipe + "-gone", engine.secret, nullptr, "PROXY", "DIRECT"));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().starts_with("ipc transport: ")) << unreachable.error();
}

}  // namespace
}  // namespace vexo::core::clash_adapter
