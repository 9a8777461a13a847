/*
 * Tests QUIC connections end to end over loopback UDP: handshakes and certificate checks, streams,
 * datagrams, losses, timeouts, resets and closes. A test usually starts a listener on the
 * fixture's io_context, served by an echo coroutine or with the accepted side in the test's own
 * hands, then passes one coroutine to go(), which runs client and server together there. Results
 * often leave that coroutine through captured locals and are asserted on afterwards. Socket
 * wrappers placed under a connection count, drop or redirect datagrams. The helper coroutines
 * borrow streams, buffers and counters by reference, so whoever owns these has to outlive them.
 */
#include "engine/quic/quic_connection.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/quic/quic_test_support.hpp"
#include "engine/stream/task_timeout.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::quic {
namespace {

namespace asio = boost::asio;
using engine::test_support::run;
using namespace test_support;

// Makes test bytes whose position can be told from their value. i * 31 alone repeats every 256
// bytes, so i >> 12 shifts each 4096-byte block by one: with seed 7, bytes 0 and 256 are both 7,
// but byte 4096 is 8. Blocks swapped or lost within a mebibyte therefore show in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
  return out;
}

// Writes `data`, then ends the sending side, so that the reader at the other end sees 0 after the
// last byte. `done` becomes true only after both steps succeeded. The three references must stay
// valid until the coroutine ends, because the callers spawn it detached.
asio::awaitable<void> write_and_end(QuicStream& stream, const Bytes& data, bool& done) {
  auto written = co_await stream.write(data);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message());
  auto ended = co_await stream.shutdown();
  EXPECT_TRUE(ended.has_value());
  done = written.has_value() && ended.has_value();
}

// Both ends agree on what the handshake settled.
void check_handshake(QuicConnection& c, QuicConnection& s) {
  // An optional, so that a side that reports no protocol at all fails the comparison as well.
  const std::optional<std::string> alpn = std::string("vexo-test");
  EXPECT_EQ(c.alpn(), alpn);
  EXPECT_EQ(s.alpn(), alpn);
  EXPECT_FALSE(c.close_reason());
  EXPECT_FALSE(c.peer_certificates().empty());
  // The exporter derives bytes from the secrets of the TLS session, the label, the context and the
  // length. The same inputs must therefore give both ends the same 32 bytes, and another label
  // must give different ones.
  const Bytes context = engine::test_support::text("ctx");
  auto a = c.export_keying_material("EXPORTER-test", context, 32);
  auto b = s.export_keying_material("EXPORTER-test", context, 32);
  // Guards the dereferences below. It returns from this helper only; the calling test goes on.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  auto other = c.export_keying_material("EXPORTER-other", context, 32);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*a, *other);
  const QuicStats stats = c.stats();
  EXPECT_GT(stats.packets_sent, 0u);
  EXPECT_GT(stats.smoothed_rtt.count(), 0);
  EXPECT_GE(stats.path_mtu, 1200u);
}

// Counts what it sends.
class CountingSocket final : public ForwardingSocket {
 public:
  // The counter is shared because the socket is given away to a connection, while the test still
  // has to read the count.
  CountingSocket(DatagramSocketPtr inner, std::shared_ptr<int> sent)
      : ForwardingSocket(std::move(inner)), sent_(std::move(sent)) {}
  IoResult<void> send_to(const UdpEndpoint& to, std::span<const std::uint8_t> data) override {
    // Counted before the send, so a send that fails is included.
    ++*sent_;
    return inner_->send_to(to, data);
  }

 private:
  std::shared_ptr<int> sent_;
};

// Drops every `nth` datagram it receives.
class DroppingSocket final : public ForwardingSocket {
 public:
  // `nth` must not be 0, as the count is taken modulo it.
  DroppingSocket(DatagramSocketPtr inner, int nth) : ForwardingSocket(std::move(inner)), nth_(nth) {}
  // Filters a received batch in place and moves the kept slots to the front. With nth 9 and a
  // first batch of 10, slot 8 is dropped, slot 9 is copied into slot 8 and 9 is returned.
  IoResult<std::size_t> try_receive(std::span<RecvSlot> slots) override {
    for (;;) {
      auto n = inner_->try_receive(slots);
      // An error, or nothing received, is passed on as it is. That leaves 0 with one meaning, so a
      // batch whose slots were all dropped is not reported as 0: the loop asks the inner socket
      // again.
      if (!n || *n == 0) return n;
      std::size_t kept = 0;
      for (std::size_t i = 0; i < *n; ++i) {
        // count_ runs on across calls, so the drops fall on the 9th, 18th, 27th slot and so on,
        // however the batches are cut.
        if (++count_ % nth_ == 0) continue;
        // The bytes are copied and the buffers stay with their slots, so a slot's buffer must have
        // room for the length of a later one. Length, stride and sender have to move along with
        // the bytes they describe.
        if (kept != i) {
          std::memcpy(slots[kept].buf.data(), slots[i].buf.data(), slots[i].len);
          slots[kept].len = slots[i].len;
          slots[kept].stride = slots[i].stride;
          slots[kept].from = slots[i].from;
        }
        ++kept;
      }
      if (kept > 0) return kept;
    }
  }

 private:
  int nth_;
  int count_ = 0;
};

// Sends each datagram to the next of the server's ports, and shows every
// answer as from the first one (what port hopping does); notes the ports
// the answers came from.
class HoppingSocket final : public ForwardingSocket {
 public:
  // `ports` must not be empty: sending takes an index modulo its size and receiving uses its
  // front. `seen` is shared so that the test can read it after the connection has taken the
  // socket.
  HoppingSocket(DatagramSocketPtr inner, std::vector<UdpEndpoint> ports, std::shared_ptr<std::set<std::uint16_t>> seen)
      : ForwardingSocket(std::move(inner)), ports_(std::move(ports)), seen_(std::move(seen)) {}
  IoResult<void> send_to(const UdpEndpoint&, std::span<const std::uint8_t> data) override {
    // The address asked for is ignored. With three ports the datagrams go to ports 0, 1, 2, 0 and
    // so on.
    return inner_->send_to(ports_[next_++ % ports_.size()], data);
  }
  IoResult<std::size_t> try_receive(std::span<RecvSlot> slots) override {
    auto n = inner_->try_receive(slots);
    if (n) {
      for (std::size_t i = 0; i < *n; ++i) {
        // The true port must be noted before the next line overwrites it. The connection dialled
        // the first port, so with the rewritten sender it sees one unchanged peer address.
        seen_->insert(slots[i].from.port());
        slots[i].from = ports_.front();
      }
    }
    return n;
  }

 private:
  std::vector<UdpEndpoint> ports_;
  std::shared_ptr<std::set<std::uint16_t>> seen_;
  std::size_t next_ = 0;
};

// Sends `data` and its end on a new stream while reading what comes back,
// as a relay's two directions; none when the stream failed.
asio::awaitable<std::optional<Bytes>> echo_through(QuicConnection& connection, Bytes data) {
  // When the peer's stream limit is reached, this is where the caller waits.
  auto stream = co_await connection.open_bidi_stream();
  if (!stream) co_return std::nullopt;
  bool wrote = false;
  // Writing runs as a coroutine of its own, because data larger than the flow-control windows can
  // only go out while the echo is being read. Done one after the other, the two directions could
  // wait for each other without end.
  const auto writer = asio::make_strand(co_await asio::this_coro::executor);
  // The writer borrows the stream, `data` and `wrote` from this coroutine's frame.
  asio::co_spawn(writer, write_and_end(**stream, data, wrote), asio::detached);
  auto back = co_await read_all(**stream);
  EXPECT_TRUE(wrote);
  co_return back;
}

// One stream's echo, counted.
asio::awaitable<void> one_echo(QuicConnection& connection, Bytes data, int& good, int& finished) {
  auto back = co_await echo_through(connection, data);
  if (back && *back == data) ++good;
  // Counted for a failed or wrong echo too, so that the test waiting for the number of finished
  // streams is not held up by one that failed.
  ++finished;
}

// Like one_echo(), but for streams that run on several threads at once, hence the atomic counter.
// The seed comes from the stream's number, so bytes delivered to the wrong stream are noticed.
asio::awaitable<void> threaded_echo(QuicConnection& connection, int i, std::atomic<int>& good) {
  const Bytes data = pattern(256 * 1024, static_cast<std::uint8_t>(i));
  auto back = co_await echo_through(connection, data);
  if (back && *back == data) ++good;
}

// Polls (the test's own io_context runs everything) until `count` is `target`.
asio::awaitable<void> wait_count(const int& count, int target) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // There is no time limit here: a count that never reaches the target is left to the 60 seconds
  // that go() gives the whole test.
  while (count < target) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Fixture shared by the tests: one io_context, at most one listener kept on it, and the helpers
// that dial it and run a test's coroutine.
class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so the tests below may use
    // certificates() without checking it.
    if (certificates() == nullptr || !test_roots()) GTEST_SKIP() << "openssl could not make the test certificates";
  }

  // A listener that echoes every stream, and its address.
  UdpEndpoint start_echo(QuicListenerConfig config = listener_config()) {
    // The listener is kept in the fixture because the echo coroutine spawned below borrows it and
    // goes on after this function has returned.
    listener_ = listen(io_, std::move(config));
    EXPECT_TRUE(listener_);
    asio::co_spawn(io_, echo_server(*listener_), asio::detached);
    return listener_->local_endpoints().front();
  }

  // The endpoint and the configuration are taken by value, since a coroutine may still need its
  // parameters after the caller's own objects are gone. Each call dials from a fresh loopback
  // socket.
  asio::awaitable<IoResult<QuicConnectionPtr>> dial(UdpEndpoint server, QuicClientConfig config) {
    auto socket = loopback_socket(io_);
    co_return co_await QuicConnection::connect(std::move(socket), server, std::move(config));
  }
  // Not a coroutine itself: it passes on the awaitable of the overload above.
  asio::awaitable<IoResult<QuicConnectionPtr>> dial(UdpEndpoint server) { return dial(server, client_config()); }

  // A client connection and its server side, on a listener of the test's.
  asio::awaitable<bool> connect_pair(QuicConnectionPtr& client, QuicConnectionPtr& server) {
    // Listens with the default configuration unless the test has set up a listener already. The
    // tests that call this do not call start_echo(), whose coroutine is given the same listener.
    if (!listener_) listener_ = listen(io_);
    auto dialled = co_await dial(listener_->local_endpoints().front());
    CO_REQUIRE(dialled.has_value());
    // Dialling has finished by now, so the listener must hold the new connection until this
    // accept() takes it.
    auto accepted = co_await listener_->accept();
    CO_REQUIRE(accepted.has_value());
    // The caller's handles are set only once both sides exist; a failure leaves them as they were.
    client = std::move(*dialled);
    server = std::move(*accepted);
    co_return true;
  }

  // Runs a test's coroutine with the peers on the test's io_context.
  void go(asio::awaitable<void> task) { run(io_, finished(std::move(task)), std::chrono::seconds(60)); }
  // Gives a task without a result a value, true once it ran to its end, for run() to wait on.
  static asio::awaitable<bool> finished(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  // Declared before the listener, so it is destroyed after it: the listener's sockets need their
  // io_context for as long as they live.
  asio::io_context io_;
  std::unique_ptr<QuicListener> listener_;
};

TEST_F(QuicTest, HandshakeAgreesOnAlpnExporterAndChain) {
  // The coroutine reaches its captures through the lambda object, which is a temporary. That
  // object lives until the end of this full expression, and go() runs the coroutine within it, so
  // the references stay valid. The other tests rely on the same.
  go([&]() -> asio::awaitable<void> {
    QuicConnectionPtr client, accepted;
    CO_ASSERT_TRUE(co_await connect_pair(client, accepted));
    check_handshake(*client, *accepted);
  }());
}

TEST_F(QuicTest, BidiStreamCarriesAMebibyteEachWay) {
  const auto server = start_echo();
  go([&]() -> asio::awaitable<void> {
    auto client = co_await dial(server);
    CO_ASSERT_TRUE(client.has_value());
    // A full mebibyte, the longest run that pattern() fills before its bytes start over.
    const Bytes data = pattern(1 << 20, 7);
    auto back = co_await echo_through(**client, data);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), data.size());
    EXPECT_TRUE(*back == data);
  }());
}

}  // namespace
}  // namespace vexo::engine::quic

namespace vexo::engine::quic {
namespace {

namespace asio = boost::asio;
using namespace test_support;

// One row of the certificate table: what the client is configured with, and whether the handshake
// must succeed.
struct CertCase {
  const char* label;
  const char* server_name;
  // A certificate hash the client insists on; none means no pin.
  std::optional<std::string> fingerprint;
  bool skip;
  // True: the client checks against the default roots, which do not include the test CA.
  bool system_roots;
  bool accepted;
  const char* reason;  // part of the close reason when refused
};

// Runs one test body for each row of the table below, with everything the ordinary fixture offers.
class QuicCertTest : public QuicTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(QuicCertTest, CertificateCheckDecides) {
  const CertCase& c = GetParam();
  const auto server = start_echo();
  QuicClientConfig config = client_config(c.server_name, test_alpn(), c.fingerprint, c.skip);
  if (c.system_roots) {
    // This replaces the TLS side that client_config() chose, so the pin and the skip flag have to
    // be given again or the row would lose them.
    config.tls = make_gnutls_client_tls(tls::make_default_tls_verifier(c.fingerprint, c.skip));
  }
  // Filled in the coroutine and checked after it: gtest's ASSERT macros contain a plain return,
  // which a coroutine may not have.
  std::optional<IoResult<QuicConnectionPtr>> got;
  go([&]() -> asio::awaitable<void> { got = co_await dial(server, std::move(config)); }());
  ASSERT_TRUE(got);
  if (c.accepted) {
    EXPECT_TRUE(got->has_value()) << got->error().message();
    return;
  }
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().kind(), IoErrorKind::ConnectionAborted);
  // A refusal is checked in two parts, the general prefix and the row's own reason, so text
  // between or after them may vary.
  EXPECT_NE(got->error().message().find("handshake failed: "), std::string::npos) << got->error().message();
  EXPECT_NE(got->error().message().find(c.reason), std::string::npos) << got->error().message();
}

// Rows that differ in one setting show what decides. UnknownCa and SkipAcceptsUnknownCa differ
// only in the skip flag, which turns the refusal into acceptance. The last row adds a pin to that
// and is refused again, so skipping the chain check does not skip the pin.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicCertTest,
    ::testing::Values(CertCase{"TrustedName", "localhost", std::nullopt, false, false, true, ""},
                      CertCase{"Address", "127.0.0.1", std::nullopt, false, false, true, ""},
                      CertCase{"WrongName", "other.test", std::nullopt, false, false, false,
                               "certificate verify failed"},
                      CertCase{"UnknownCa", "localhost", std::nullopt, false, true, false, "certificate verify failed"},
                      CertCase{"SkipAcceptsUnknownCa", "localhost", std::nullopt, true, true, true, ""},
                      CertCase{"PinMismatchWinsOverSkip", "localhost", std::string(64, '0'), true, true, false,
                               "cert hash mismatch"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(QuicTest, ManyStreamsWaitForCreditAndAllComplete) {
  QuicListenerConfig config = listener_config();
  // The server lets the client have 4 streams open at a time, so of the 40 started below most must
  // wait in open_bidi_stream() until earlier ones have ended and the server has raised the limit.
  config.transport.max_streams_bidi = 4;
  const auto server = start_echo(std::move(config));
  constexpr int kStreams = 40;
  int good = 0;
  go([&]() -> asio::awaitable<void> {
    auto client = co_await dial(server);
    CO_ASSERT_TRUE(client.has_value());
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      // Sizes run from 65536 to 65575 and the seeds differ too, so an echo handed to the wrong
      // stream fails by length or by content.
      asio::co_spawn(io_, one_echo(**client, pattern(65536 + i, static_cast<std::uint8_t>(i)), good, finished),
                     asio::detached);
    }
    // The spawned coroutines borrow the client and `finished` from this frame, so it must not end
    // before they have all counted themselves.
    co_await wait_count(finished, kStreams);
  }());
  EXPECT_EQ(good, kStreams);
}

TEST_F(QuicTest, ResetReachesThePeerEitherWay) {
  std::optional<IoError> at_client, at_server;
  go([&]() -> asio::awaitable<void> {
    QuicConnectionPtr client, accepted;
    CO_ASSERT_TRUE(co_await connect_pair(client, accepted));
    // The server resets a stream the client opened.
    auto a = co_await client->open_bidi_stream();
    CO_ASSERT_TRUE(a.has_value());
    auto hi = engine::test_support::text("hi");
    // A stream becomes known to the peer only when a frame for it arrives. Without this write the
    // accept below would have nothing to return.
    auto wrote = co_await (*a)->write(hi);
    CO_ASSERT_TRUE(wrote.has_value());
    auto a_server = co_await accepted->accept_bidi_stream();
    CO_ASSERT_TRUE(a_server.has_value());
    (*a_server)->reset(5);
    std::vector<std::uint8_t> buf(16);
    auto read = co_await (*a)->read_some(buf);
    if (!read) at_client = read.error();
    // The client resets one the server reads.
    auto b = co_await client->open_bidi_stream();
    CO_ASSERT_TRUE(b.has_value());
    auto there = engine::test_support::text("there");
    wrote = co_await (*b)->write(there);
    CO_ASSERT_TRUE(wrote.has_value());
    auto b_server = co_await accepted->accept_bidi_stream();
    CO_ASSERT_TRUE(b_server.has_value());
    // Reading first makes sure the stream is in use at the server when the reset comes.
    auto first = co_await (*b_server)->read_some(buf);
    CO_ASSERT_TRUE(first.has_value());
    (*b)->reset(9);
    // Reads may still return data before the reset shows. A read of 0 would be an ordinary end; it
    // leaves at_server empty, and the assertion after the run fails.
    for (;;) {
      auto more = co_await (*b_server)->read_some(buf);
      if (!more) {
        at_server = more.error();
        break;
      }
      if (*more == 0) break;
    }
  }());
  ASSERT_TRUE(at_client);
  EXPECT_EQ(at_client->kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(at_client->message(), "stream reset by peer (code 5)");
  ASSERT_TRUE(at_server);
  EXPECT_EQ(at_server->message(), "stream reset by peer (code 9)");
}

TEST_F(QuicTest, DatagramsGoBothWaysUpToTheirLimit) {
  std::optional<std::size_t> limit;
  go([&]() -> asio::awaitable<void> {
    QuicConnectionPtr client, accepted;
    CO_ASSERT_TRUE(co_await connect_pair(client, accepted));
    QuicConnection& c = *client;
    QuicConnection& s = *accepted;
    // Asked for after the handshake, since before it the peer's limit is not known and there is no
    // value.
    limit = c.max_datagram_size();
    CO_ASSERT_TRUE(limit.has_value());
    const Bytes big = pattern(*limit, 3);
    EXPECT_TRUE(c.send_datagram(big).has_value());
    // One byte over the limit, to pin down the exact boundary: `limit` bytes pass, limit + 1 do
    // not.
    const Bytes too_big(*limit + 1, 1);
    auto refused = c.send_datagram(too_big);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
    auto got = co_await s.read_datagram();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == big);
    EXPECT_TRUE(s.send_datagram(engine::test_support::text("pong")).has_value());
    auto back = co_await c.read_datagram();
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, engine::test_support::text("pong"));
    // Exactly one, which also shows that the refused datagram never went out. The byte counters
    // hold payload only, without packet or frame overhead.
    EXPECT_EQ(s.stats().datagrams_received, 1u);
    EXPECT_EQ(s.stats().datagram_bytes_received, big.size());
    EXPECT_EQ(c.stats().datagram_bytes_sent, big.size());
  }());
  ASSERT_TRUE(limit);
  EXPECT_GT(*limit, 1000u);
  // Below the default first packet size of 1200, because the packet header, the frame header and
  // the authentication tag must fit in the same packet.
  EXPECT_LT(*limit, 1200u);
}

TEST_F(QuicTest, DatagramsRefusedWhenThePeerTakesNone) {
  QuicListenerConfig config = listener_config();
  // With 0 the server announces that it takes no datagrams. The client then has no size limit to
  // report, and a send fails as Unsupported, not as InvalidInput, however small the payload.
  config.transport.max_datagram_frame_size = 0;
  const auto server = start_echo(std::move(config));
  go([&]() -> asio::awaitable<void> {
    auto client = co_await dial(server);
    CO_ASSERT_TRUE(client.has_value());
    EXPECT_FALSE((*client)->max_datagram_size());
    auto sent = (*client)->send_datagram(engine::test_support::text("x"));
    CO_ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), IoErrorKind::Unsupported);
  }());
}

TEST_F(QuicTest, IdleConnectionEndsWithIdleTimeout) {
  const auto server = start_echo();
  std::optional<std::string> reason;
  go([&]() -> asio::awaitable<void> {
    QuicClientConfig config = client_config();
    // Setting one side is enough: QUIC uses the smaller of the two announced idle timeouts.
    config.transport.max_idle_timeout = std::chrono::milliseconds(300);
    auto client = co_await dial(server, std::move(config));
    CO_ASSERT_TRUE(client.has_value());
    // No stream or datagram is used here, so the timeout is what completes this wait.
    co_await (*client)->closed();
    reason = (*client)->close_reason();
  }());
  EXPECT_EQ(reason, std::optional<std::string>("idle timeout"));
}

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnection) {
  const auto server = start_echo();
  std::optional<std::string> reason;
  go([&]() -> asio::awaitable<void> {
    QuicClientConfig config = client_config();
    // PINGs ten times as often as the idle limit: a busy machine may be
    // late with some of them.
    config.transport.max_idle_timeout = std::chrono::milliseconds(1000);
    config.transport.keep_alive = std::chrono::milliseconds(100);
    auto client = co_await dial(server, std::move(config));
    CO_ASSERT_TRUE(client.has_value());
    // Several idle timeouts long: only the PINGs keep it.
    asio::steady_timer pause(io_, std::chrono::milliseconds(2500));
    co_await pause.async_wait(asio::use_awaitable);
    reason = (*client)->close_reason();
  }());
  // The message is evaluated only when the check fails, which is when `reason` holds a value, so
  // the dereference is valid.
  EXPECT_FALSE(reason) << *reason;
}

TEST_F(QuicTest, PeerCloseReasonReachesConnectionAndStreams) {
  std::optional<std::string> reason;
  std::optional<IoError> stream_error;
  go([&]() -> asio::awaitable<void> {
    QuicConnectionPtr client, accepted;
    CO_ASSERT_TRUE(co_await connect_pair(client, accepted));
    auto stream = co_await client->open_bidi_stream();
    CO_ASSERT_TRUE(stream.has_value());
    accepted->close(7, "bye");
    // The closing side knows its reason at once, without a round trip. The two ends word it
    // differently: "local close: bye" here, "closed by peer: bye (application error 7)" at the
    // client.
    EXPECT_EQ(accepted->close_reason(), std::optional<std::string>("local close: bye"));
    std::vector<std::uint8_t> buf(16);
    // Nothing was ever sent on this stream, so the read ends only because the connection does, and
    // it carries the connection's reason.
    auto read = co_await (*stream)->read_some(buf);
    if (!read) stream_error = read.error();
    reason = client->close_reason();
  }());
  EXPECT_EQ(reason, std::optional<std::string>("closed by peer: bye (application error 7)"));
  ASSERT_TRUE(stream_error);
  EXPECT_EQ(stream_error->kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(stream_error->message(), "closed by peer: bye (application error 7)");
}

TEST_F(QuicTest, RebindKeepsAStreamWorking) {
  const auto server = start_echo();
  std::optional<Bytes> tail;
  auto sent_after = std::make_shared<int>(0);
  go([&]() -> asio::awaitable<void> {
    auto client = co_await dial(server);
    CO_ASSERT_TRUE(client.has_value());
    auto stream = co_await (*client)->open_bidi_stream();
    CO_ASSERT_TRUE(stream.has_value());
    QuicStream& s = **stream;
    const Bytes one = engine::test_support::text("before the move");
    auto first = co_await s.write(one);
    CO_ASSERT_TRUE(first.has_value());
    std::vector<std::uint8_t> buf(one.size());
    std::size_t got = 0;
    // A read may return just part of the echo, so it is repeated until it is complete. Leaving
    // bytes behind would put them at the front of `tail` later.
    while (got < one.size()) {
      auto n = co_await s.read_some(std::span(buf).subspan(got));
      CO_ASSERT_TRUE(n.has_value() && *n > 0);
      got += *n;
    }
    EXPECT_EQ(buf, one);
    // The counter starts at zero with the new socket, so what it shows was sent after the move.
    auto moved = (*client)->rebind(std::make_unique<CountingSocket>(loopback_socket(io_), sent_after));
    CO_ASSERT_TRUE(moved.has_value());
    // The tail is expected to be these bytes alone, as the echo of the first message has been read
    // in full.
    const Bytes two = pattern(200000, 9);
    bool wrote = false;
    asio::co_spawn(io_, write_and_end(s, two, wrote), asio::detached);
    tail = co_await read_all(s);
    EXPECT_TRUE(wrote);
    EXPECT_FALSE((*client)->close_reason());
  }());
  ASSERT_TRUE(tail);
  const Bytes want = pattern(200000, 9);
  EXPECT_EQ(tail->size(), want.size());
  EXPECT_TRUE(*tail == want);
  // The new socket carried it (the old one is closed).
  EXPECT_GT(*sent_after, 100);
}

TEST_F(QuicTest, GtlsserverCompletesAnH3Handshake) {
  auto program = engine::test_support::require_program("gtlsserver", "ngtcp2-server");
  if (!program) GTEST_SKIP() << program.error();
  engine::test_support::ScratchDir dir("gtlsserver");
  engine::test_support::PeerProcess peer("gtlsserver", dir.path());
  const std::uint16_t port = engine::test_support::free_loopback_port(SOCK_DGRAM);
  auto started = peer.start(
      {*program, "-q", "127.0.0.1", std::to_string(port), certificates()->key.string(), certificates()->cert.string()});
  ASSERT_TRUE(started) << started.error();
  // The child process needs time to bind its port. Dialling earlier could send the first packets
  // to a port nobody listens on.
  auto bound = peer.wait_udp(port);
  ASSERT_TRUE(bound) << bound.error();
  const UdpEndpoint server(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::string> h3{"h3"};
  std::optional<std::string> alpn;
  std::optional<IoError> refused;
  go([&]() -> asio::awaitable<void> {
    auto h3_config = client_config("localhost", h3);
    auto client = co_await dial(server, std::move(h3_config));
    CO_ASSERT_TRUE(client.has_value());
    alpn = (*client)->alpn();
    // The same server is refused by a client that does not trust the test CA.
    QuicClientConfig strict = client_config("localhost", h3);
    // The certificate and the server stay the same; only the client's roots change, so the refusal
    // must come from the missing test CA.
    strict.tls = make_gnutls_client_tls(tls::web_pki_verifier());
    auto second = co_await dial(server, std::move(strict));
    CO_ASSERT_FALSE(second.has_value());
    refused = second.error();
  }());
  EXPECT_EQ(alpn, std::optional<std::string>("h3"));
  ASSERT_TRUE(refused);
  // rfind with position 0 can match only at the start, so this checks a prefix and lets the
  // message go on after it.
  EXPECT_EQ(refused->message().rfind("handshake failed: certificate verify failed", 0), 0u) << refused->message();
}

TEST_F(QuicTest, LostPacketsAreSentAgainAndCounted) {
  std::vector<DatagramSocketPtr> sockets;
  // The loss is on the server's receiving side, so it is the client's packets that vanish and the
  // client that must notice and send them again.
  sockets.push_back(std::make_unique<DroppingSocket>(loopback_socket(io_), 9));
  auto listener = QuicListener::bind(std::move(sockets), listener_config());
  ASSERT_TRUE(listener.has_value());
  listener_ = std::move(*listener);
  asio::co_spawn(io_, echo_server(*listener_), asio::detached);
  const auto server = listener_->local_endpoints().front();
  std::optional<Bytes> back;
  QuicStats stats;
  go([&]() -> asio::awaitable<void> {
    QuicClientConfig config = client_config();
    // Without this, packets_lost stays 0 and the check below would fail even though packets are
    // lost.
    config.transport.count_lost_packets = true;
    auto client = co_await dial(server, std::move(config));
    CO_ASSERT_TRUE(client.has_value());
    auto sent = pattern(1 << 20, 1);
    back = co_await echo_through(**client, std::move(sent));
    stats = (*client)->stats();
  }());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == pattern(1 << 20, 1));
  EXPECT_GT(stats.packets_lost, 0u);
  EXPECT_GT(stats.congestion_events, 0u);
  EXPECT_GT(stats.packets_sent, stats.packets_lost);
}

TEST_F(QuicTest, ListenerTakesOneConnectionOnEveryPort) {
  std::vector<DatagramSocketPtr> sockets;
  // Three sockets, each with a port of its own, served by one listener.
  for (int i = 0; i < 3; ++i) sockets.push_back(loopback_socket(io_));
  auto listener = QuicListener::bind(std::move(sockets), listener_config());
  ASSERT_TRUE(listener.has_value());
  listener_ = std::move(*listener);
  asio::co_spawn(io_, echo_server(*listener_), asio::detached);
  const auto ports = listener_->local_endpoints();
  auto seen = std::make_shared<std::set<std::uint16_t>>();
  std::optional<Bytes> back;
  go([&]() -> asio::awaitable<void> {
    DatagramSocketPtr hopping = std::make_unique<HoppingSocket>(loopback_socket(io_), ports, seen);
    auto config = client_config();
    // Calls connect() directly because dial() would make a plain socket of its own.
    auto client = co_await QuicConnection::connect(std::move(hopping), ports.front(), std::move(config));
    CO_ASSERT_TRUE(client.has_value());
    auto sent = pattern(300000, 4);
    back = co_await echo_through(**client, std::move(sent));
  }());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == pattern(300000, 4));
  // Answers left from each port a packet came to.
  EXPECT_EQ(seen->size(), 3u);
}

// The connection on one strand, its streams used from others, on four
// threads: every stream operation crosses threads.
TEST_F(QuicTest, StreamsWorkFromOtherThreads) {
  // A context of its own, since the fixture's io_ is not meant to be run by several threads here.
  asio::io_context io(4);
  // Keeps run() from returning while there is no work yet; otherwise the threads could end before
  // the first coroutine is spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto server_strand = asio::make_strand(io);
  std::vector<DatagramSocketPtr> sockets;
  // A connection runs on its socket's executor, so building the socket on a strand is what keeps
  // the server side's handlers from running at the same time on two threads.
  sockets.push_back(make_udp_datagram_socket(
      asio::ip::udp::socket(server_strand, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0))));
  auto listener = QuicListener::bind(std::move(sockets), listener_config());
  ASSERT_TRUE(listener.has_value());
  asio::co_spawn(server_strand, echo_server(**listener), asio::detached);
  const auto server = (*listener)->local_endpoints().front();

  constexpr int kStreams = 8;
  std::atomic<int> good{0};
  auto client_strand = asio::make_strand(io);
  // A named lambda, not a temporary: the coroutine uses its captures on other threads long after
  // the co_spawn statement has finished.
  auto test = [&]() -> asio::awaitable<void> {
    auto socket = make_udp_datagram_socket(
        asio::ip::udp::socket(client_strand, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)));
    auto config = client_config();
    auto client = co_await QuicConnection::connect(std::move(socket), server, std::move(config));
    CO_ASSERT_TRUE(client.has_value());
    std::vector<std::future<void>> done;
    for (int i = 0; i < kStreams; ++i) {
      // Every stream gets its own strand, so its operations start off the connection's strand and
      // have to be handed over to it.
      done.push_back(asio::co_spawn(asio::make_strand(io), threaded_echo(**client, i, good), asio::use_future));
    }
    for (auto& d : done) {
      // The futures are polled, because a blocking wait would hold the client's strand, the very
      // one the connection needs to move these streams forward. The timer gives it up between
      // polls.
      while (d.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer t(client_strand, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
  };
  auto finished = asio::co_spawn(client_strand, test(), asio::use_future);
  // Blocking is fine here: this is the test's own thread, and the four others do the work.
  const bool ready = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  (*listener)->close();
  work.reset();
  io.stop();
  // All threads are joined before the next assertion, as a failed ASSERT returns and destroying a
  // joinable std::thread ends the program.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ(good.load(), kStreams);
}

TEST_F(QuicTest, PathMtuFollowsTheSettings) {
  const auto server = start_echo();
  struct Case {
    bool discovery;
    std::size_t initial;
  };
  // 1250 without discovery tells a setting that is obeyed from the default of 1200, and 1250 with
  // discovery shows that the size can grow past its start.
  for (const Case c : {Case{true, 1250}, Case{false, 1250}, Case{false, 1200}}) {
    std::uint64_t mtu = 0;
    go([&]() -> asio::awaitable<void> {
      QuicClientConfig config = client_config();
      config.transport.mtu_discovery = c.discovery;
      config.transport.initial_mtu = c.initial;
      auto client = co_await dial(server, std::move(config));
      CO_ASSERT_TRUE(client.has_value());
      auto sent = pattern(300000, 2);
      auto back = co_await echo_through(**client, std::move(sent));
      EXPECT_TRUE(back && *back == pattern(300000, 2));
      // Read after the transfer, so that discovery has had traffic and time to find a larger size.
      mtu = (*client)->stats().path_mtu;
    }());
    if (c.discovery) {
      EXPECT_GT(mtu, 1250u) << "loopback takes more than the initial size";
    } else {
      EXPECT_EQ(mtu, c.initial);
    }
  }
}

TEST_F(QuicTest, UniStreamsAndADroppedStream) {
  std::optional<Bytes> uni_data;
  std::optional<IoError> uni_write, dropped;
  go([&]() -> asio::awaitable<void> {
    QuicConnectionPtr client, accepted;
    CO_ASSERT_TRUE(co_await connect_pair(client, accepted));
    auto out = co_await client->open_uni_stream();
    CO_ASSERT_TRUE(out.has_value());
    auto one_way = engine::test_support::text("one way");
    auto wrote = co_await (*out)->write(one_way);
    CO_ASSERT_TRUE(wrote.has_value());
    auto ended = co_await (*out)->shutdown();
    CO_ASSERT_TRUE(ended.has_value());
    auto in = co_await accepted->accept_uni_stream();
    CO_ASSERT_TRUE(in.has_value());
    uni_data = co_await read_all(**in);
    auto x = engine::test_support::text("x");
    // A stream the peer opened one way can only be read here, so writing fails as Unsupported; the
    // connection itself is still used below.
    auto back = co_await (*in)->write(x);
    if (!back) uni_write = back.error();
    // A stream dropped with its sending side open is reset.
    auto bidi = co_await client->open_bidi_stream();
    CO_ASSERT_TRUE(bidi.has_value());
    auto half = engine::test_support::text("half");
    wrote = co_await (*bidi)->write(half);
    CO_ASSERT_TRUE(wrote.has_value());
    auto peer = co_await accepted->accept_bidi_stream();
    CO_ASSERT_TRUE(peer.has_value());
    // This is unique_ptr's reset(), which destroys the stream object, not QuicStream::reset() with
    // a code. The stream's destruction then has to send the reset with code 0.
    bidi->reset();
    auto rest = co_await read_all(**peer);
    if (!rest) {
      // read_all() tells only that the stream failed, so one more read fetches the error itself.
      std::vector<std::uint8_t> buf(8);
      auto read = co_await (*peer)->read_some(buf);
      if (!read) dropped = read.error();
    }
  }());
  EXPECT_EQ(uni_data, std::optional<Bytes>(engine::test_support::text("one way")));
  ASSERT_TRUE(uni_write);
  EXPECT_EQ(uni_write->kind(), IoErrorKind::Unsupported);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->message(), "stream reset by peer (code 0)");
}

TEST_F(QuicTest, ListenerIgnoresGarbageAndItsCloseEndsAccept) {
  const auto server = start_echo();
  std::optional<IoError> after_close;
  go([&]() -> asio::awaitable<void> {
    // Noise first: a short datagram, a long-header lookalike, random bytes.
    asio::ip::udp::socket noise(io_, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Sent before the client dials, so the listener meets the noise first. 0xc0 sets the two top
    // bits that a QUIC long header starts with, and 1200 bytes is the least size of a client's
    // first datagram.
    for (const Bytes& junk : {Bytes{0x00}, Bytes(1200, 0xc0), pattern(1300, 5)}) {
      noise.send_to(asio::buffer(junk), server);
    }
    auto client = co_await dial(server);
    CO_ASSERT_TRUE(client.has_value());
    auto sent = pattern(5000, 8);
    auto back = co_await echo_through(**client, std::move(sent));
    EXPECT_TRUE(back && *back == pattern(5000, 8));
    // After this the listener must fail an accept() with its own message instead of waiting for a
    // connection.
    listener_->close();
    auto none = co_await listener_->accept();
    if (!none) after_close = none.error();
  }());
  ASSERT_TRUE(after_close);
  EXPECT_EQ(after_close->message(), "listener closed");
}

TEST_F(QuicTest, AlpnMismatchFailsTheHandshakeWithTheAlert) {
  const auto server = start_echo();
  std::optional<IoError> refused;
  go([&]() -> asio::awaitable<void> {
    std::vector<std::string> other{"h3"};
    auto other_config = client_config("localhost", other);
    auto client = co_await dial(server, std::move(other_config));
    if (!client) refused = client.error();
  }());
  ASSERT_TRUE(refused);
  // The server raises the alert, so the client reports it as a close by the peer, inside its own
  // handshake failure.
  EXPECT_EQ(refused->message(), "handshake failed: closed by peer: TLS alert no_application_protocol");
}

TEST_F(QuicTest, ServerWithoutAlpnIsRefused) {
  // An empty list: the server takes part in the handshake but picks no protocol. Here the client
  // is the one to refuse, so the message has no "closed by peer".
  const auto server = start_echo(listener_config({}));
  std::optional<IoError> refused;
  go([&]() -> asio::awaitable<void> {
    auto client = co_await dial(server);
    if (!client) refused = client.error();
  }());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "handshake failed: the server chose no application protocol");
}

TEST_F(QuicTest, SilentServerFailsTheHandshakeAndCancelEndsAWait) {
  // A bound socket that never answers.
  asio::ip::udp::socket silent(io_, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto server = start_echo();
  std::optional<IoError> failed;
  bool waited_out = false;
  go([&]() -> asio::awaitable<void> {
    QuicClientConfig config = client_config();
    // The idle timeout also bounds the handshake, which keeps this attempt short.
    config.transport.max_idle_timeout = std::chrono::milliseconds(300);
    auto none = co_await dial(silent.local_endpoint(), std::move(config));
    if (!none) failed = none.error();
    // A caller's time limit ends a wait that nothing would end.
    auto client = co_await dial(server);
    CO_ASSERT_TRUE(client.has_value());
    QuicConnectionPtr connection = *client;
    // Named, not a temporary inside co_await (GCC 12 destroys those twice).
    std::function<asio::awaitable<IoResult<QuicStreamPtr>>()> accept = [connection]() {
      // The lambda holds its own handle on the connection, so the connection stays alive while the
      // accept waits.
      return connection->accept_bidi_stream();
    };
    const std::chrono::nanoseconds limit = std::chrono::milliseconds(50);
    auto accepted = co_await stream::with_timeout<IoResult<QuicStreamPtr>>(std::move(accept), limit);
    waited_out = !accepted.has_value();
    // A cancelled wait must leave the connection usable, so a stream is sent through it
    // afterwards.
    auto sent = pattern(1000, 1);
    auto back = co_await echo_through(*connection, std::move(sent));
    EXPECT_TRUE(back && *back == pattern(1000, 1));
  }());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message().rfind("handshake failed: ", 0), 0u) << failed->message();
  EXPECT_TRUE(waited_out);
}

// A writer that waits for room: the peer reads nothing, so 16 MiB cannot
// all go out; closing the connection ends the wait with its reason.
asio::awaitable<void> write_until_closed(QuicStream& stream, const Bytes& data, std::optional<IoError>& error) {
  // `error` stays empty while the write waits, and also if it should succeed, so the test can use
  // it as a sign that the write was ended.
  auto wrote = co_await stream.write(data);
  if (!wrote) error = wrote.error();
}

TEST_F(QuicTest, CloseEndsAWriteThatWaitsForRoom) {
  std::optional<IoError> write_error;
  std::optional<std::string> server_saw;
  // 16 MiB is more than the default receive window of 6 MiB for a stream and 15 MiB for a
  // connection, so the write cannot complete while the peer does not read.
  const Bytes big = pattern(16 << 20, 6);
  go([&]() -> asio::awaitable<void> {
    QuicConnectionPtr client, accepted;
    CO_ASSERT_TRUE(co_await connect_pair(client, accepted));
    auto stream = co_await client->open_bidi_stream();
    CO_ASSERT_TRUE(stream.has_value());
    asio::co_spawn(io_, write_until_closed(**stream, big, write_error), asio::detached);
    auto peer = co_await accepted->accept_bidi_stream();
    CO_ASSERT_TRUE(peer.has_value());
    // The peer's window and our buffer fill; then the writer waits.
    while ((*peer)->buffered_bytes() < 6 * 1024 * 1024) {
      asio::steady_timer t(io_, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    // The writer must still be waiting at this point; an error now would mean it failed before the
    // close.
    EXPECT_FALSE(write_error);
    client->close(3, "enough");
    co_await accepted->closed();
    server_saw = accepted->close_reason();
    // The writer borrows the stream and write_error, so the coroutine stays until it has reported.
    while (!write_error) {
      asio::steady_timer t(io_, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  ASSERT_TRUE(write_error);
  EXPECT_EQ(write_error->kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(write_error->message(), "local close: enough");
  EXPECT_EQ(server_saw, std::optional<std::string>("closed by peer: enough (application error 3)"));
}

TEST_F(QuicTest, RefusedFirstSendEndsTheAttemptAtOnce) {
  std::optional<IoError> failed;
  go([&]() -> asio::awaitable<void> {
    // An IPv4 socket cannot send to an IPv6 address.
    const UdpEndpoint v6(asio::ip::make_address("::1"), 443);
    auto socket = loopback_socket(io_);
    auto config = client_config();
    auto none = co_await QuicConnection::connect(std::move(socket), v6, std::move(config));
    if (!none) failed = none.error();
  }());
  ASSERT_TRUE(failed);
  // The send error must be in the message: an attempt that had merely waited for the idle timeout
  // would not carry it.
  EXPECT_EQ(failed->message().rfind("handshake failed: cannot send: ", 0), 0u) << failed->message();
}

TEST_F(QuicTest, EveryCongestionControllerCarriesAStream) {
  const auto server = start_echo();
  for (const CongestionControl cc : {CongestionControl::Cubic, CongestionControl::Reno, CongestionControl::Bbr}) {
    bool same = false;
    go([&]() -> asio::awaitable<void> {
      QuicClientConfig config = client_config();
      // Set on the client alone, so it governs the data going out; the echo comes back under the
      // server's own settings.
      config.transport.congestion = cc;
      auto client = co_await dial(server, std::move(config));
      CO_ASSERT_TRUE(client.has_value());
      auto sent = pattern(300000, 5);
      // `sent` is copied into the call, not moved, because it is compared with the echo
      // afterwards.
      auto back = co_await echo_through(**client, sent);
      same = back && *back == sent;
    }());
    // Prints the enum's number to tell which controller failed: 0 is Cubic, 1 Reno, 2 Bbr.
    EXPECT_TRUE(same) << static_cast<int>(cc);
  }
}

}  // namespace
}  // namespace vexo::engine::quic
