/*
 * Checks that a held stream is transparent to its user and that its hold ends exactly once, after
 * the inner stream is gone. A recording group stands on one side and either a memory stream or a
 * lifetime-tracking stream on the other. Streams are dropped or holds moved, and the recorded
 * names are then compared in order.
 */
#include "engine/proxy/utils/held_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "engine/proxy/utils/connect_test_support.hpp"

namespace vexo::engine::proxy::utils {
namespace {

using namespace testing;  // NOLINT

// The group's side: counts releases and checks that the member's stream
// was already closed when the hold ended.
class Holds final : public MemberHolds {
 public:
  void release_hold(std::string_view member) override {
    released.emplace_back(member);
    // Without a flag to watch, a null inner_alive is recorded as false.
    inner_alive_at_release.push_back(inner_alive && *inner_alive);
  }
  std::vector<std::string> released;
  std::vector<bool> inner_alive_at_release;
  const bool* inner_alive = nullptr;
};

// Keeps the test's flag true for exactly as long as the object exists. The flag is held by
// reference, so it has to outlive the stream.
class LifeStream final : public ProxyStream {
 public:
  explicit LifeStream(bool& alive) : alive_(alive) { alive_ = true; }
  ~LifeStream() override { alive_ = false; }
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t>) override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  bool& alive_;
};

TEST(HeldStream, ForwardsBytesAndTheChain) {
  asio::io_context io;
  auto holds = std::make_shared<Holds>();
  auto [near, far] = stream::make_memory_stream_pair(io.get_executor(), 8);
  struct Probe : stream::StreamHandle {};
  auto probe = std::make_shared<Probe>();
  auto chained = stream::new_chained_stream(std::move(near), "member-a");
  chained->set_shared_handle(probe);
  chained->set_chain_flag(false);
  auto chain = chained->chain();

  auto held = std::make_unique<HeldStream>(MemberHold("member-a", holds), std::move(chained));
  EXPECT_EQ(held->member(), "member-a");
  EXPECT_EQ(held->chain(), chain);
  EXPECT_EQ(held->shared_handle(), probe);
  EXPECT_FALSE(held->chain_flag());
  EXPECT_FALSE(held->is_write_vectored());
  // The hold adds no name; a group's name goes onto the member's chain.
  EXPECT_EQ(chain->names(), (std::vector<std::string>{"member-a"}));
  // Called on the wrapper, yet the name shows up in the chain taken from the inner stream earlier,
  // because chain() returns that same object.
  held->append_to_chain("vexo-auto");
  EXPECT_EQ(chain->names(), (std::vector<std::string>{"member-a", "vexo-auto"}));
  EXPECT_NE(dynamic_cast<stream::ChainedStream*>(&held->inner()), nullptr);

  Bytes at_far, at_near;
  const Bytes hello = bytes("GET / HTTP/1.1\r\n\r\n");
  const Bytes part = bytes("more");
  // The captured locals stay valid because io.run() drives the coroutine before the test returns.
  asio::co_spawn(
      io,
      [&, &far = far]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await held->write(hello));
        const std::vector<stream::ConstBytes> slices{{}, part};
        // The empty first slice is skipped, so the count is the 4 bytes of "more".
        EXPECT_EQ((co_await held->write_vectored(slices)).value(), 4u);
        EXPECT_TRUE(co_await held->flush());
        // Without this shutdown the read_to_end on the far side would have no end to reach.
        EXPECT_TRUE(co_await held->shutdown());
        at_far = co_await read_to_end(*far);
        EXPECT_TRUE(co_await far->write(bytes("HTTP/1.1 204 No Content\r\n\r\n")));
        EXPECT_TRUE(co_await far->shutdown());
        at_near = co_await read_to_end(*held);
      },
      asio::detached);
  io.run();
  Bytes expected = hello;
  expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(at_far, expected);
  EXPECT_EQ(at_near, bytes("HTTP/1.1 204 No Content\r\n\r\n"));
  // The stream is still alive here, so its hold must not have ended.
  EXPECT_TRUE(holds->released.empty());
}

TEST(HeldStream, DroppingReleasesTheHoldOnceAfterTheStreamCloses) {
  auto holds = std::make_shared<Holds>();
  bool alive = false;
  holds->inner_alive = &alive;
  auto held = std::make_unique<HeldStream>(MemberHold("m", holds), std::make_unique<LifeStream>(alive));
  ASSERT_TRUE(alive);
  held.reset();
  EXPECT_EQ(holds->released, (std::vector<std::string>{"m"}));
  // Members are destroyed in reverse order of declaration: inner_ goes first and clears the flag,
  // then hold_ reports and records false.
  EXPECT_EQ(holds->inner_alive_at_release, (std::vector<bool>{false}));
}

TEST(MemberHold, MovesReleaseOnceAndOutliveTheGroup) {
  auto holds = std::make_shared<Holds>();
  {
    MemberHold a("a", holds);
    MemberHold moved(std::move(a));
    MemberHold b("b", holds);
    b = std::move(moved);  // b's own hold ends here
    EXPECT_EQ(holds->released, (std::vector<std::string>{"b"}));
    // The hold on "a" has travelled through two moves and now sits in b. The first call reports it
    // and the second finds an empty group reference.
    b.release();
    b.release();
    EXPECT_EQ(holds->released, (std::vector<std::string>{"b", "a"}));
  }
  // Three holds were destroyed at the end of the scope, all already emptied by a move or a
  // release, so the count stays at 2.
  EXPECT_EQ(holds->released.size(), 2u);

  // A group that is gone is simply not told.
  MemberHold orphan("c", holds);
  // A hold keeps a weak reference, so this destroys the group's side, and the release below has
  // nobody to tell.
  holds.reset();
  orphan.release();
}

}  // namespace
}  // namespace vexo::engine::proxy::utils
