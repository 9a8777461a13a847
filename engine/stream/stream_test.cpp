#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/strand.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::stream {
namespace {

using vexo::engine::test_support::run;

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Runs one coroutine to its end on a private io_context.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

asio::awaitable<Bytes> read_to_end(ProxyStream& stream) {
  Bytes all;
  std::array<std::uint8_t, 3> buf{};  // small, so reads split chunks
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(OutboundType, DisplayTexts) {
  const std::vector<std::string_view> texts{
      "Shadowsocks", "Vmess",       "Vless", "Trojan",    "AnyTLS",     "WireGuard",   "Tor",     "Tuic",
      "Socks5",      "Hysteria2",   "ssh",   "Tailscale", "ShadowQuic", "OpenConnect", "URLTest", "Selector",
      "Relay",       "LoadBalance", "Smart", "Fallback",  "VexoAuto",   "Direct",      "Reject"};
  for (std::size_t code = 0; code < texts.size(); ++code) {
    EXPECT_EQ(outbound_type_text(static_cast<OutboundType>(code)), texts[code]) << code;
  }
}

// A layer over a stream it owns: upper-cases what it writes.
class UpperLayer final : public ProxyStream {
 public:
  explicit UpperLayer(ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read_some(buf);
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    Bytes up(data.begin(), data.end());
    for (auto& b : up) b = static_cast<std::uint8_t>(std::toupper(b));
    co_return co_await inner_->write(up);
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  OutboundChainPtr chain() const override { return inner_->chain(); }

 private:
  ProxyStreamPtr inner_;
};

TEST(ProxyStream, LayeredMemoryStreamsCarryBothDirections) {
  asio::io_context io;
  auto [client, server] = make_memory_stream_pair(io.get_executor(), 2);
  ProxyStreamPtr outer = std::make_unique<UpperLayer>(chained_stream(std::move(client), "inner"));
  outer = chained_stream(std::move(outer), "outer");  // joins the existing chain
  ASSERT_NE(outer->chain(), nullptr);
  EXPECT_EQ(outer->chain()->names(), (std::vector<std::string>{"inner", "outer"}));

  Bytes got_by_server, got_by_client;
  // The server echoes until the client ends, then answers and ends too.
  asio::co_spawn(
      io,
      [&, &server = server]() -> asio::awaitable<void> {
        got_by_server = co_await read_to_end(*server);
        EXPECT_TRUE(co_await server->write(bytes("done:")));
        EXPECT_TRUE(co_await server->write(got_by_server));
        EXPECT_TRUE(co_await server->shutdown());
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // More chunks than the pipe holds: writes wait for the reader.
        for (std::string_view part : {"hello ", "layered ", "world"}) EXPECT_TRUE(co_await outer->write(bytes(part)));
        EXPECT_TRUE(co_await outer->shutdown());
        EXPECT_FALSE(co_await outer->write(bytes("late")));
        got_by_client = co_await read_to_end(*outer);
      },
      asio::detached);
  io.run();

  EXPECT_EQ(got_by_server, bytes("HELLO LAYERED WORLD"));
  EXPECT_EQ(got_by_client, bytes("done:HELLO LAYERED WORLD"));
}

TEST(ProxyStream, DroppingOneEndEndsThePeer) {
  asio::io_context io;
  auto [a, b] = make_memory_stream_pair(io.get_executor());
  Bytes read;
  bool write_failed = false;
  asio::co_spawn(
      io,
      [&, &a = a, &b = b]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await a->write(bytes("last words")));
        a.reset();  // data already written stays readable
        read = co_await read_to_end(*b);
        write_failed = !(co_await b->write(bytes("x")));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(read, bytes("last words"));
  EXPECT_TRUE(write_failed);
}

// Records what reaches the stream below a chained wrapper.
class RecordingStream final : public ProxyStream {
 public:
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::vector<Bytes> writes;
};

TEST(ProxyStream, VectoredWriteTakesTheFirstNonEmptySlice) {
  auto owned = std::make_unique<RecordingStream>();
  auto* rec = owned.get();
  auto chained = new_chained_stream(std::move(owned), "a");
  EXPECT_FALSE(chained->is_write_vectored());
  const Bytes ab = bytes("ab"), cde = bytes("cde");
  struct Case {
    std::vector<ConstBytes> slices;
    std::size_t taken;
    Bytes written;
  };
  const std::vector<Case> cases{
      {{}, 0, {}},
      {{ConstBytes{}, ConstBytes{}}, 0, {}},
      {{ConstBytes{}, ConstBytes(ab), ConstBytes(cde)}, 2, ab},
      {{ConstBytes(cde), ConstBytes(ab)}, 3, cde},
  };
  for (const auto& c : cases) {
    rec->writes.clear();
    auto n = run(chained->write_vectored(c.slices));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.taken);
    ASSERT_EQ(rec->writes.size(), 1u);
    EXPECT_EQ(rec->writes[0], c.written);
  }
}

TEST(ProxyStream, NewChainedStreamStartsItsOwnChain) {
  struct Probe : StreamHandle {};
  auto inner = new_chained_stream(std::make_unique<RecordingStream>(), "dialer");
  EXPECT_EQ(inner->shared_handle(), nullptr);
  EXPECT_TRUE(inner->chain_flag());
  auto probe = std::make_shared<Probe>();
  inner->set_shared_handle(probe);
  inner->set_chain_flag(false);
  auto* inner_raw = inner.get();

  auto outer = new_chained_stream(std::move(inner), "V");
  EXPECT_EQ(outer->chain()->names(), (std::vector<std::string>{"V"}));
  EXPECT_EQ(&outer->inner(), inner_raw);
  EXPECT_EQ(inner_raw->chain()->names(), (std::vector<std::string>{"dialer"}));
  // The handle and the flag belong to the wrapper that set them.
  EXPECT_EQ(outer->shared_handle(), nullptr);
  EXPECT_TRUE(outer->chain_flag());
  EXPECT_EQ(inner_raw->shared_handle(), probe);
  outer->append_to_chain("group");
  EXPECT_EQ(outer->chain()->names(), (std::vector<std::string>{"V", "group"}));
}

TEST(ProxyDatagram, UdpPacketDebugText) {
  UdpPacket p;
  p.data = bytes("abc");
  p.src_addr = session::socks_addr_from_host_port("10.0.0.2", 5353).value();
  p.dst_addr = session::socks_addr_from_host_port("dns.test", 53).value();
  EXPECT_EQ(debug_text(p), "UdpPacket { src_addr: 10.0.0.2:5353, dst_addr: dns.test:53, len: 3, user: None }");
  EXPECT_EQ(display_text(p), "UDP Packet from 10.0.0.2:5353 to dns.test:53 with 3 bytes");
  p.user = "bob";
  EXPECT_EQ(debug_text(p),
            R"(UdpPacket { src_addr: 10.0.0.2:5353, dst_addr: dns.test:53, len: 3, user: Some("bob") })");
}

}  // namespace
}  // namespace vexo::engine::stream

// The engine's runtime: connections go to the contexts of the ring in turn,
// from any of its executors, strands included.
TEST(ContextRing, NewConnectionsTakeTheContextsInTurn) {
  boost::asio::io_context a(1), b(1), c(1);
  boost::asio::io_context* ring[] = {&a, &b, &c};
  vexo::engine::stream::join_context_ring(ring);
  auto context_of = [](const boost::asio::any_io_executor& ex) {
    return &ex.target<boost::asio::io_context::executor_type>()->context();
  };
  const boost::asio::any_io_executor control = boost::asio::make_strand(a);
  std::vector<boost::asio::io_context*> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(context_of(vexo::engine::stream::new_strand(control)));
  seen.push_back(context_of(vexo::engine::stream::new_strand(c.get_executor())));
  EXPECT_EQ(seen, (std::vector<boost::asio::io_context*>{&a, &b, &c, &a, &b}));

  // Outside a ring: a strand of the same io_context.
  boost::asio::io_context alone;
  auto ex = vexo::engine::stream::new_strand(alone.get_executor());
  ASSERT_NE(ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>(), nullptr);
}

// An accepted connection stays on the accepting context while that one holds
// at most one connection more than the least loaded; a place counts while
// its load is held.
TEST(ContextRing, AcceptedConnectionsStayUnlessTheAcceptingContextIsBusier) {
  boost::asio::io_context a(1), b(1), c(1);
  boost::asio::io_context* ring[] = {&a, &b, &c};
  vexo::engine::stream::join_context_ring(ring);
  auto context_of = [](const boost::asio::any_io_executor& ex) {
    return &ex.target<boost::asio::io_context::executor_type>()->context();
  };
  const boost::asio::any_io_executor listener = boost::asio::make_strand(a);
  std::vector<vexo::engine::stream::AcceptedPlace> held;
  std::vector<boost::asio::io_context*> seen;
  for (int i = 0; i < 6; ++i) {
    held.push_back(vexo::engine::stream::place_accepted(listener));
    seen.push_back(context_of(held.back().executor));
  }
  // a, a (one more than b and c), then b and c, then a again, then b or c.
  const auto on = [&](boost::asio::io_context* ctx) { return std::ranges::count(seen, ctx); };
  EXPECT_EQ(seen[0], &a);
  EXPECT_EQ(seen[1], &a);
  EXPECT_NE(seen[2], &a);
  EXPECT_NE(seen[3], &a);
  EXPECT_EQ(seen[4], &a);
  EXPECT_NE(seen[5], &a);
  EXPECT_EQ(on(&a), 3);
  EXPECT_LE(std::abs(on(&b) - on(&c)), 1);

  // Connections that ended free their place: the next stays on a again.
  held.clear();
  EXPECT_EQ(context_of(vexo::engine::stream::place_accepted(listener).executor), &a);

  // Outside a ring: a strand, as for any new connection.
  boost::asio::io_context alone;
  auto place = vexo::engine::stream::place_accepted(alone.get_executor());
  EXPECT_NE(place.executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>(), nullptr);
}

// Accepted connections start a loop only when the accepting one already
// holds a connection: a burst of sequential ones (each ended before the
// next) stays on it, a burst of open ones spreads as before.
TEST(ContextRing, AcceptedBurstStartsLoopsOnlyWhileConnectionsOverlap) {
  struct Case {
    const char* name;
    bool keep_open;
    std::vector<std::size_t> started;
  };
  const std::vector<Case> cases{
      {"one after another", false, {}},
      {"open at once", true, {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context l0(1), l1(1), l2(1), l3(1);
    boost::asio::io_context* loops[] = {&l0, &l1, &l2, &l3};
    std::vector<std::size_t> started;
    vexo::engine::stream::RingGrowth growth;
    growth.now = [] { return vexo::engine::stream::RingGrowth::Nanos{0}; };
    growth.start_loop = [&](std::size_t i) {
      started.push_back(i);
      return true;
    };
    vexo::engine::stream::join_context_ring(loops, 2, growth);
    const boost::asio::any_io_executor listener = boost::asio::make_strand(l0);
    std::vector<vexo::engine::stream::AcceptedPlace> held;
    for (int i = 0; i < 12; ++i) {
      auto place = vexo::engine::stream::place_accepted(listener);
      if (c.keep_open) held.push_back(std::move(place));
    }
    EXPECT_EQ(started, c.started);
  }
}

// A growing ring: two of four loops run at first; a burst of connections or
// a busy loop starts the next one, which takes the connection that asked
// for it; a slow trickle never does, and a loop that cannot be started
// leaves the ring as it is.
TEST(ContextRing, StartsLoopsWhenTheWorkAsksForThem) {
  using Nanos = vexo::engine::stream::RingGrowth::Nanos;
  constexpr Nanos kSecond = 1'000'000'000;
  struct Step {
    Nanos advance;    // wall time before the placements
    Nanos loop1_cpu;  // CPU time loop 1 used meanwhile
    int placements;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool refuse = false;
    std::vector<std::size_t> started{};
    std::vector<int> first_on{};  // loop of the placement that started each, counted from 1
  };
  const std::vector<Case> cases{
      {"a burst takes loops up to the cap", {{0, 0, 12}}, false, {2, 3}, {3, 4}},
      {"a trickle keeps two", {{2 * kSecond, 0, 1}, {2 * kSecond, 0, 1}, {2 * kSecond, 0, 1}, {2 * kSecond, 0, 1}}},
      {"a busy loop starts one", {{0, 0, 1}, {kSecond, kSecond * 8 / 10, 1}}, false, {2}, {2}},
      {"a quiet loop does not", {{0, 0, 1}, {kSecond, kSecond / 10, 1}}},
      {"a refused start changes nothing", {{0, 0, 12}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context l0(1), l1(1), l2(1), l3(1);
    boost::asio::io_context* loops[] = {&l0, &l1, &l2, &l3};
    Nanos now = 0;
    Nanos cpu1 = 0;
    std::vector<std::size_t> started;
    vexo::engine::stream::RingGrowth growth;
    growth.now = [&] { return now; };
    growth.loop_cpu = [&](std::size_t i) -> std::optional<Nanos> { return i == 1 ? cpu1 : 0; };
    growth.start_loop = [&](std::size_t i) {
      if (c.refuse) return false;
      started.push_back(i);
      return true;
    };
    vexo::engine::stream::join_context_ring(loops, 2, growth);
    auto& ring = boost::asio::use_service<vexo::engine::stream::ContextRing>(l0);
    std::vector<int> first_on;
    std::vector<boost::asio::io_context*> placed;
    int count = 0;
    for (const auto& step : c.steps) {
      now += step.advance;
      cpu1 += step.loop1_cpu;
      for (int i = 0; i < step.placements; ++i) {
        const std::size_t before = started.size();
        placed.push_back(&ring.next());
        ++count;
        if (started.size() > before) {
          first_on.push_back(count);
          EXPECT_EQ(placed.back(), loops[started.back()]);
        }
      }
    }
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(first_on, c.first_on);
    EXPECT_EQ(ring.running(), 2 + c.started.size());
    // Only running loops are handed out.
    for (auto* loop : placed)
      EXPECT_LT(std::find(std::begin(loops), std::end(loops), loop) - std::begin(loops),
                static_cast<long>(ring.running()));
  }
}
