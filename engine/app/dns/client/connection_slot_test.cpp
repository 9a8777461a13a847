// The connection slot on a fake clock: one attempt for many waiters, the
// back-off sequence, the hold and its short wait, epochs, and the log lines
// of each replaced state.

#include "engine/app/dns/client/connection_slot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::engine::dns {
namespace {

using namespace std::chrono_literals;

// The fields are public so that a test can end the connection from outside. Setting alive_ to
// false by hand looks like a loss at the server's end, while closed_ turns true only when close()
// was called.
class FakeConnection final : public DnsConnection {
 public:
  boost::asio::awaitable<std::expected<DnsMessage, QueryFailure>> query(DnsMessage message) override {
    co_return message;
  }
  bool alive() const override { return alive_; }
  std::string end_reason() const override { return reason_; }
  void close() override {
    closed_ = true;
    alive_ = false;
    reason_ = "the connection closed";
  }
  bool alive_ = true;
  bool closed_ = false;
  std::string reason_;
};

class SlotTest : public ::testing::Test {
 protected:
  // Several of the checked lines are logged at debug level and would be missing from the capture
  // at Info, which the destructor sets again.
  SlotTest() { log::set_max_level(log::Level::Trace); }
  ~SlotTest() override { log::set_max_level(log::Level::Info); }

  // On a wrong step it records a failure and returns an empty Start with a null attempt, where
  // std::get alone would throw.
  ConnectionSlot::Start start() {
    auto step = slot_.acquire();
    EXPECT_TRUE(std::holds_alternative<ConnectionSlot::Start>(step)) << "state " << slot_.state_name();
    return std::holds_alternative<ConnectionSlot::Start>(step) ? std::get<ConnectionSlot::Start>(step)
                                                               : ConnectionSlot::Start{};
  }
  void fail(const ConnectionSlot::Start& s, std::string error = "connection refused") {
    // settle() runs first and its answer wakes the waiters. In the other order a woken query could
    // find the slot still Connecting with a complete attempt and start a needless new one.
    s.attempt->finish(slot_.settle(s.epoch, s.backoff, std::unexpected(error), 1ms));
  }
  std::shared_ptr<FakeConnection> succeed(const ConnectionSlot::Start& s) {
    auto connection = std::make_shared<FakeConnection>();
    s.attempt->finish(slot_.settle(s.epoch, s.backoff, connection, 1ms));
    return connection;
  }
  bool logged(std::string_view line) const { return capture_.contains(line); }

  // The slot reads this through its lambda, so a test moves time by adding to it and no real
  // waiting takes place.
  SlotClock::time_point now_ = SlotClock::time_point{} + 1000s;
  ConnectionSlot slot_{"UDP#192.0.2.1:53", "UDP: 192.0.2.1:53 via proxy: DIRECT", [this] { return now_; }};
  log::CaptureSink capture_;
};

TEST_F(SlotTest, ConcurrentQueriesShareOneAttempt) {
  auto first = start();
  auto second = slot_.acquire();
  ASSERT_TRUE(std::holds_alternative<ConnectionSlot::Await>(second));
  // The same attempt object, not just the same kind of step: finishing it serves both queries.
  EXPECT_EQ(std::get<ConnectionSlot::Await>(second).attempt, first.attempt);
  EXPECT_FALSE(first.backoff.has_value());
  auto connection = succeed(first);
  EXPECT_EQ(slot_.state_name(), "Live");
  auto use = slot_.acquire();
  ASSERT_TRUE(std::holds_alternative<ConnectionSlot::Use>(use));
  EXPECT_EQ(std::get<ConnectionSlot::Use>(use).handle.connection, connection);
  // Three calls of acquire() took a single epoch.
  EXPECT_EQ(slot_.epochs_started(), 1u);
  EXPECT_TRUE(logged("initializing dns client: UDP: 192.0.2.1:53 via proxy: DIRECT client=UDP#192.0.2.1:53"));
  EXPECT_TRUE(logged("dns client connected: client=UDP#192.0.2.1:53 epoch=0 took=1ms"));
}

TEST_F(SlotTest, FailuresBackOffDoublingToFiveSecondsAndSuccessResets) {
  const std::vector<SlotClock::duration> expected = {500ms, 1s, 2s, 4s, 5s, 5s};
  auto attempt = start();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    fail(attempt);
    EXPECT_EQ(slot_.state_name(), "HeldBack");
    // Right after the failure the whole hold remains.
    auto held = slot_.acquire();
    // Only the first hold, 0.5 s, is within kHoldWait and gives a Sleep; from 1 s on the query
    // fails at once.
    if (expected[i] <= kHoldWait) {
      ASSERT_TRUE(std::holds_alternative<ConnectionSlot::Sleep>(held)) << i;
      EXPECT_EQ(std::get<ConnectionSlot::Sleep>(held).time, expected[i]);
    } else {
      ASSERT_TRUE(std::holds_alternative<ConnectionSlot::Fail>(held)) << i;
      EXPECT_EQ(std::get<ConnectionSlot::Fail>(held).error,
                "connect held back for " + std::to_string(expected[i] / 1s) + "s after: connection refused");
    }
    // Moves the clock exactly to the retry time. The hold is over at that instant, since acquire()
    // holds back only while now is earlier.
    now_ += expected[i];
    attempt = start();
    ASSERT_TRUE(attempt.backoff.has_value());
    // Start hands back the hold just served, and settle() needs it to double the next one.
    EXPECT_EQ(*attempt.backoff, expected[i]);
  }
  // The fourth failure has epoch 3, and 0.5 s doubled three times is 4 s.
  EXPECT_TRUE(logged("dns client connect failed: client=UDP#192.0.2.1:53 epoch=3 retry_in=4s err=connection refused"));
  EXPECT_TRUE(logged("dns client retrying connect: client=UDP#192.0.2.1:53 after: connection refused"));
  auto connection = succeed(attempt);
  // Dead without a close(): the slot still says Live and notices only at the next acquire().
  connection->alive_ = false;
  connection->reason_ = "the connection failed: reset";
  fail(start());
  auto held = slot_.acquire();
  ASSERT_TRUE(std::holds_alternative<ConnectionSlot::Sleep>(held));
  // The failure after a success is held for 0.5 s again, although the last hold was 5 s.
  EXPECT_EQ(std::get<ConnectionSlot::Sleep>(held).time, 500ms);
  // One attempt before the loop and six in it used epochs 0 to 6, so the replacement has 7.
  EXPECT_TRUE(
      logged("dns client background task is finished, likely connection closed, restarting a new one: "
             "client=UDP#192.0.2.1:53 epoch=7 reason=the connection failed: reset"));
}

TEST_F(SlotTest, AQueryCloseToTheRetryWaitsAndOneFartherOffFails) {
  fail(start());
  now_ += 100ms;  // 0.4 s left of 0.5 s
  auto near = slot_.acquire();
  ASSERT_TRUE(std::holds_alternative<ConnectionSlot::Sleep>(near));
  EXPECT_EQ(std::get<ConnectionSlot::Sleep>(near).time, 400ms);
  // 100 ms and 400 ms make up the whole 0.5 s hold, so the next acquire() may start.
  now_ += 400ms;
  fail(start(), "timed out");  // now held 1 s
  now_ += 200ms;
  // 0.2 s into a hold of 1 s leaves 0.8 s, more than the 0.5 s a query would wait.
  auto far = slot_.acquire();
  ASSERT_TRUE(std::holds_alternative<ConnectionSlot::Fail>(far));
  EXPECT_EQ(std::get<ConnectionSlot::Fail>(far).error, "connect held back for 800ms after: timed out");
}

TEST_F(SlotTest, ALateResultOfAReplacedAttemptChangesNothing) {
  auto old = start();
  old.attempt->finish(std::unexpected("ended without a word"));  // complete, slot untouched
  // The old attempt is complete while the slot is still Connecting, so acquire() replaces it
  // instead of handing it out.
  auto fresh = start();
  EXPECT_EQ(fresh.epoch, 1u);
  EXPECT_TRUE(logged("dns client connect 0 left no result: client=UDP#192.0.2.1:53"));
  auto late = std::make_shared<FakeConnection>();
  // Reports epoch 0 while epoch 1 is current: the connection is closed and the slot stays as it
  // was.
  auto settled = slot_.settle(old.epoch, std::nullopt, late, 1ms);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(), "superseded by a newer connect");
  EXPECT_TRUE(late->closed_);
  EXPECT_EQ(slot_.state_name(), "Connecting");
  // The current attempt can still settle, so the late report did it no harm.
  succeed(fresh);
  EXPECT_EQ(slot_.state_name(), "Live");
}

TEST_F(SlotTest, AQueryThatSawTheConnectionGoneClosesItsEpochOnly) {
  auto connection = succeed(start());
  // The live connection has epoch 0, so a report about epoch 5 must leave it open.
  slot_.mark_closed(5, "a query on it failed: receiver was canceled");  // another epoch
  EXPECT_EQ(slot_.state_name(), "Live");
  slot_.mark_closed(0, "a query on it failed: receiver was canceled");
  EXPECT_EQ(slot_.state_name(), "Closed");
  EXPECT_TRUE(connection->closed_);
  // Called for the log line alone, which has to carry the reason given to mark_closed() and the
  // new epoch.
  start();
  EXPECT_TRUE(
      logged("dns client background task is finished, likely connection closed, restarting a new one: "
             "client=UDP#192.0.2.1:53 epoch=1 reason=a query on it failed: receiver was canceled"));
}

}  // namespace
}  // namespace vexo::engine::dns
