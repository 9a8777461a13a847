// The handshake and the record stream against the node oracle (an
// independent server on the @noble packages) over loopback TCP, the
// oracle relaying to a TCP echo: both key kinds, every appearance, both
// AEADs, records larger than one, the end of the stream, and rekeying in
// both directions.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/vless/encryption/pq_oracle_server.hpp"
#include "engine/proxy/vless/encryption/vless_pq_stream.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"

namespace vexo::engine::proxy::vless::encryption {
namespace {

namespace asio = boost::asio;
using crypto::AeadAlgorithm;
using test_support::OracleListener;
using test_support::PqOracleServer;

// Writes each piece and reads its echo back, then ends our side and
// expects a clean end from the far one.
asio::awaitable<std::string> echo_round_trips(std::uint16_t port, std::string descriptor, AeadAlgorithm aead, bool jump,
                                              std::vector<std::size_t> pieces) {
  // Each failure comes back as a text naming its step, so the caller's comparison with "ok" shows
  // where a run stopped. The parse has two layers to check: it may succeed and still hold no
  // encryption, and both cases end here.
  auto encryption = parse_vless_encryption(descriptor);
  if (!encryption || !*encryption) co_return "descriptor refused";
  auto tcp = co_await stream::connect_tcp_stream(session::SocketAddr{asio::ip::make_address("127.0.0.1"), port});
  if (!tcp) co_return "connect: " + tcp.error().message();
  HandshakeSettings settings;
  settings.aead = aead;
  // The handshake keeps a reference to the parsed encryption, so that local has to outlive the
  // co_await below. It does, because it lives in this coroutine's frame.
  auto handshake = vless_pq_handshake(std::move(*tcp), **encryption, settings);
  auto pq = co_await std::move(handshake);
  if (!pq) co_return "handshake: " + pq.error().message();
  // The counters may be moved only now, with the handshake done and no record sent. The listener
  // has to jump to the same nonces, since a record opens only under the nonce it was sealed with.
  if (jump) (*pq)->set_nonces(test_support::oracle_jump_nonce(), test_support::oracle_jump_nonce());
  Bytes buf(65536);
  for (std::size_t round = 0; round < pieces.size(); ++round) {
    Bytes data(pieces[round]);
    // 13 is odd, so the pattern repeats only after 256 bytes, and a lost or swapped stretch shows
    // up. Adding the round gives neighbouring rounds other bytes: round 0 starts 0, 13, 26 and
    // round 1 starts 1, 14, 27.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + round);
    if (auto wrote = co_await (*pq)->write(data); !wrote) co_return "write: " + wrote.error().message();
    Bytes back;
    // A read may bring less than was written. 20000 bytes leave here as records of 8192, 8192 and
    // 3616, and the echo may be cut in yet other places, so only the total counts.
    while (back.size() < data.size()) {
      auto n = co_await (*pq)->read_some(buf);
      if (!n) co_return "read: " + n.error().message();
      if (*n == 0) co_return "early end after " + std::to_string(back.size());
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // Comparing whole buffers also catches surplus bytes, as the last read may carry the total
    // past what was sent.
    if (back != data) co_return "wrong echo in round " + std::to_string(round);
  }
  if (auto shut = co_await (*pq)->shutdown(); !shut) co_return "shutdown: " + shut.error().message();
  // With the echo fully read, only the end may follow. A count of 0 is that end, an end inside a
  // record arrives as an error, and anything else is data nobody asked for.
  auto end = co_await (*pq)->read_some(buf);
  if (!end) co_return "end: " + end.error().message();
  co_return *end == 0 ? "ok" : "bytes after the echo";
}

// Two key kinds and three appearances make six listeners, and each is dialled once per AEAD,
// twelve connections in all. The pieces are chosen around the record size: 1 byte, exactly one
// full record of 8192, 20000 that needs three, and a short one after them.
TEST(VlessPqOracle, EveryKeyKindAppearanceAndAead) {
  asio::io_context io;
  // The echo has to run first, because its port goes into each listener as the relay target.
  const std::uint16_t echo = engine::test_support::start_tcp_echo(io);
  std::vector<OracleListener> listeners;
  for (const test_support::KeyKind kind : {test_support::KeyKind::X25519, test_support::KeyKind::MlKem768}) {
    for (const Appearance appearance : {Appearance::Native, Appearance::Xorpub, Appearance::Random}) {
      // The name is also the key by which port and descriptor are looked up later, so it has to
      // differ for each pairing of kind and appearance.
      listeners.push_back({.name = std::string(kind == test_support::KeyKind::X25519 ? "x25519-" : "mlkem-") +
                                   test_support::appearance_name(appearance),
                           .kind = kind,
                           .appearance = appearance,
                           .target = echo});
    }
  }
  PqOracleServer oracle;
  // start answers an empty string on success and otherwise the reason. Without a running oracle
  // the test is skipped, not failed.
  if (auto why = oracle.start(listeners); !why.empty()) GTEST_SKIP() << why;
  for (const OracleListener& l : listeners) {
    for (const AeadAlgorithm aead : {AeadAlgorithm::Aes256Gcm, AeadAlgorithm::Chacha20Poly1305}) {
      SCOPED_TRACE(l.name + (aead == AeadAlgorithm::Aes256Gcm ? " AES-256-GCM" : " ChaCha20-Poly1305"));
      EXPECT_EQ(engine::test_support::run(io, echo_round_trips(oracle.port(l.name), oracle.descriptor(l.name), aead,
                                                               false, {1, 8192, 20000, 300})),
                "ok")
          << oracle.log();
    }
  }
}

TEST(VlessPqOracle, BothDirectionsRekeyAtMaxNonce) {
  asio::io_context io;
  const std::uint16_t echo = engine::test_support::start_tcp_echo(io);
  const std::vector<OracleListener> listeners{
      {.name = "native", .appearance = Appearance::Native, .target = echo, .jump = true},
      {.name = "random", .appearance = Appearance::Random, .target = echo, .jump = true},
  };
  PqOracleServer oracle;
  if (auto why = oracle.start(listeners); !why.empty()) GTEST_SKIP() << why;
  // The check below reads log events, so debug messages have to be let through. The skip above
  // returns before this line, and the expectations in the loop don't end the test, so the level is
  // put back at the end either way.
  log::set_max_level(log::Level::Debug);
  for (const OracleListener& l : listeners) {
    SCOPED_TRACE(l.name);
    // A new sink for each listener keeps the rekeyings of one connection out of the next one's
    // count.
    log::CaptureSink logs;
    // One record each way per round: the third of each direction is the
    // last under the first key, the rest go under the next.
    EXPECT_EQ(engine::test_support::run(io, echo_round_trips(oracle.port(l.name), oracle.descriptor(l.name),
                                                             default_aead(), true, {10, 20, 30, 40, 50, 60})),
              "ok")
        << oracle.log();
    // Exactly one rekeying per direction is expected: pieces 10, 20 and 30 use up the first key,
    // and 40, 50 and 60 fit under the second. c2s comes first because in each round the client
    // seals its record before it opens the echo.
    std::vector<std::string> rekeyed;
    for (const auto& e : logs.events()) {
      if (e.message == "vless-pq: rekeyed at MAX_NONCE") rekeyed.push_back(e.fields.at(0).value);
    }
    EXPECT_EQ(rekeyed, (std::vector<std::string>{"c2s", "s2c"}));
  }
  log::set_max_level(log::Level::Info);
}

}  // namespace
}  // namespace vexo::engine::proxy::vless::encryption
