// The latest-value channel: receivers read the newest value, a waiting
// receiver wakes on the next send (also from another thread), and learns
// when no sender is left.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "engine/proxy/inbound/users_channel.hpp"

namespace vexo::engine::proxy::inbound {
namespace {

namespace asio = boost::asio;

// Runs `receiver.wait_newer(seen)` on a thread of its own.
struct Waiter {
  Waiter(const LatestValueReceiver<int>& receiver, std::uint64_t seen) {
    result = asio::co_spawn(asio::make_strand(io), receiver.wait_newer(seen), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  ~Waiter() {
    io.stop();
    thread.join();
  }
  // The answer, or a timeout failure after a generous limit.
  std::optional<std::uint64_t> get() {
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return result.get();
  }
  bool still_waiting() { return result.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout; }

  asio::io_context io;
  std::future<std::optional<std::uint64_t>> result;
  std::thread thread;
};

TEST(LatestValueChannel, ReceiversReadTheNewestValueAndCountVersions) {
  auto [sender, receiver] = make_latest_value_channel(1);
  const auto copy = receiver;
  EXPECT_EQ(receiver.get(), 1);
  EXPECT_EQ(receiver.version(), 0u);
  EXPECT_TRUE(sender.send(2));
  EXPECT_TRUE(sender.send(3));
  EXPECT_EQ(copy.get(), 3);
  EXPECT_EQ(copy.version(), 2u);
}

TEST(LatestValueChannel, SendWakesAWaiterOnAnotherThread) {
  auto [sender, receiver] = make_latest_value_channel(0);
  Waiter waiter(receiver, receiver.version());
  EXPECT_TRUE(waiter.still_waiting());
  sender.send(7);
  EXPECT_EQ(waiter.get(), 1u);
  // A value already newer than `seen` answers at once.
  Waiter late(receiver, 0);
  EXPECT_EQ(late.get(), 1u);
}

TEST(LatestValueChannel, TheLastSenderGoneEndsTheWait) {
  auto [sender, receiver] = make_latest_value_channel(0);
  std::optional<LatestValueSender<int>> copy(sender);
  Waiter waiter(receiver, 0);
  { auto gone = std::move(sender); }
  EXPECT_TRUE(waiter.still_waiting());  // a copy still sends
  copy.reset();
  EXPECT_EQ(waiter.get(), std::nullopt);
}

TEST(LatestValueChannel, SendKnowsWhetherAReceiverIsLeft) {
  auto [sender, receiver] = make_latest_value_channel(0);
  EXPECT_TRUE(sender.has_receivers());
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace vexo::engine::proxy::inbound
