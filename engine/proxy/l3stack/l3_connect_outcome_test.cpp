#include "engine/proxy/l3stack/l3_connect_outcome.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::l3stack {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test_support::run;

TEST(L3ConnectOutcome, FirstWaitStoresWhatEveryLaterWaitAnswers) {
  struct Case {
    std::function<void(L3OutcomeSender&)> device;
    L3ConnectOutcome want;
  };
  const std::vector<Case> cases = {
      {[](L3OutcomeSender& s) { s.send(L3Connected{}); }, L3Connected{}},
      {[](L3OutcomeSender& s) { s.send(L3ConnectClosed{}); }, L3ConnectClosed{}},
      {[](L3OutcomeSender& s) { s.send(L3ConnectFailed{"refused"}); }, L3ConnectFailed{"refused"}},
      // A report after the first one does not change it.
      {[](L3OutcomeSender& s) {
         s.send(L3ConnectFailed{"first"});
         s.send(L3Connected{});
       },
       L3ConnectFailed{"first"}},
      // The device side went away without a word.
      {[](L3OutcomeSender& s) { L3OutcomeSender gone = std::move(s); }, L3OutcomeLost{}},
  };
  for (const auto& c : cases) {
    run([&c]() -> asio::awaitable<void> {
      auto [sender, record] = make_l3_outcome_channel();
      EXPECT_FALSE(record.stored().has_value());
      c.device(sender);
      EXPECT_EQ(co_await record.wait(), c.want);
      EXPECT_EQ(record.stored(), c.want);
      const L3OutcomeRecord copy = record;
      EXPECT_EQ(co_await copy.wait(), c.want);
    }());
  }
}

TEST(L3ConnectOutcome, WaitsParkedBeforeTheReportAllSeeIt) {
  run([]() -> asio::awaitable<void> {
    auto [sender, record] = make_l3_outcome_channel();
    auto device = [&sender]() -> asio::awaitable<L3ConnectOutcome> {
      // Let both waits park first.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      sender.send(L3Connected{});
      co_return L3Connected{};
    };
    auto [a, b, sent] = co_await (record.wait() && record.wait() && device());
    EXPECT_EQ(a, L3ConnectOutcome{L3Connected{}});
    EXPECT_EQ(b, L3ConnectOutcome{L3Connected{}});
    EXPECT_EQ(record.stored(), sent);
  }());
}

}  // namespace
}  // namespace vexo::engine::proxy::l3stack
