#include "engine/app/dns/upstream_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers (or fails) after a delay; counts the exchanges that were dropped
// before they finished.
class DelayedClient final : public UpstreamClient {
 public:
  DelayedClient(std::chrono::milliseconds delay, bool ok, std::string error, int* dropped)
      : delay_(delay), ok_(ok), error_(std::move(error)), dropped_(dropped) {}
  std::string debug_text() const override { return "DelayedClient"; }
  std::string id() const override { return "delayed#" + std::to_string(delay_.count()); }
  asio::awaitable<MessageResult> exchange(DnsMessage message) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ++*dropped_;
      co_return std::unexpected("dropped");
    }
    if (!ok_) co_return std::unexpected(error_);
    message.header.id = static_cast<std::uint16_t>(delay_.count());
    co_return message;
  }

 private:
  std::chrono::milliseconds delay_;
  bool ok_;
  std::string error_;
  int* dropped_;
};

MessageResult run(std::vector<UpstreamClientPtr> clients, std::chrono::milliseconds limit) {
  asio::io_context io;
  auto f = asio::co_spawn(io, batch_exchange(clients, DnsMessage{}, limit), asio::use_future);
  io.run();
  return f.get();
}

TEST(BatchExchange, FirstAnswerWinsOverFailuresAndSlowerServers) {
  int dropped = 0;
  auto result = run({std::make_shared<DelayedClient>(5ms, false, "refused", &dropped),
                     std::make_shared<DelayedClient>(30ms, true, "", &dropped),
                     std::make_shared<DelayedClient>(2000ms, true, "", &dropped)},
                    1000ms);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->header.id, 30);
  EXPECT_EQ(dropped, 1);
}

TEST(BatchExchange, Refusals) {
  int dropped = 0;
  EXPECT_EQ(run({}, 1000ms).error(), "dns error: no DNS clients available for query");
  EXPECT_EQ(run({std::make_shared<DelayedClient>(20ms, false, "first", &dropped),
                 std::make_shared<DelayedClient>(40ms, false, "last", &dropped)},
                1000ms)
                .error(),
            "last");
  EXPECT_EQ(run({std::make_shared<DelayedClient>(500ms, true, "", &dropped)}, 50ms).error(),
            "dns error: DNS query timeout");
  EXPECT_EQ(dropped, 1);
}

}  // namespace
}  // namespace vexo::engine::dns
