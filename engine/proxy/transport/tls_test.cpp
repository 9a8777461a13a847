// The TLS layer through the carrier against a TLS server on loopback whose
// certificates the test makes.

#include "engine/proxy/transport/tls.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding/hex.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/proxy/transport/splice_tls.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/tls13/ech_test_server_test_support.hpp"

namespace vexo::engine::proxy::transport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::TestPki;
using testing::TestTlsServer;
using Bytes = std::vector<std::uint8_t>;

// The length comes from the view, so a literal's closing NUL is not copied: bytes("x") holds one
// byte.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

fs::path test_dir(const std::string& name) { return test_support::make_scratch_dir("tls-" + name); }

// Gathers up to `count` bytes over as many reads as it takes. An end of stream before that is not
// an error: the caller gets the shorter vector and has to compare its size or contents. A read
// error drops what was gathered so far.
asio::awaitable<IoResult<Bytes>> read_exactly(stream::ProxyStream& stream, std::size_t count,
                                              std::size_t chunk = 4096) {
  Bytes all;
  Bytes buf(chunk);
  while (all.size() < count) {
    // The room never exceeds what is still wanted, so nothing past `count` is taken from the
    // stream. For 10000 bytes at the default chunk the reads ask for at most 4096, 4096 and 1808
    // when each is filled. The splice test depends on this to leave part of a record behind.
    std::span<std::uint8_t> room(buf.data(), std::min(chunk, count - all.size()));
    auto n = co_await stream.read_some(room);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // The room is not empty while bytes are still wanted, so zero can only mean the end of the
    // stream.
    if (*n == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return all;
}

// Debian's `openssl s_server` in its line-reversing mode, on a free
// loopback port, for as long as the object lives.
class OpensslServer {
 public:
  // The certificate and key files must be on disk before the process starts, since s_server gets
  // their paths on its command line. A failed start does not throw here; it is kept in started_
  // for ready() to return.
  OpensslServer(const fs::path& dir, const TestPki& pki, std::vector<std::string> extra = {})
      : process_("s_server", dir) {
    const std::string cert = (dir / "server.pem").string();
    const std::string key = (dir / "server.key").string();
    pki.write_server(cert, key);
    port_ = test_support::free_loopback_port();
    std::vector<std::string> argv{test_support::find_program("openssl").value_or("openssl"),
                                  "s_server",
                                  "-accept",
                                  "127.0.0.1:" + std::to_string(port_),
                                  "-cert",
                                  cert,
                                  "-key",
                                  key,
                                  "-alpn",
                                  "h2",
                                  "-rev"};
    // Extra options go last, after the fixed ones, as in {"-tls1_3", "-groups", "P-256"}.
    argv.insert(argv.end(), extra.begin(), extra.end());
    started_ = process_.start(argv);
  }
  // Waits (at most 5 s) for the server to say it listens; a probing
  // connection would take its one-at-a-time slot.
  std::expected<void, std::string> ready() {
    // A process that did not start will not print anything, so its error is returned without the
    // wait.
    if (!started_) return started_;
    return process_.wait_until([this] { return process_.out().find("ACCEPT") != std::string::npos; }, "say ACCEPT",
                               std::chrono::seconds(5));
  }
  std::uint16_t port() const { return port_; }

 private:
  test_support::PeerProcess process_;
  // The outcome of the start, held because a constructor has no result to return it in.
  std::expected<void, std::string> started_;
  std::uint16_t port_ = 0;
};

// One line through `tls` to s_server -rev, which answers it reversed.
IoResult<Bytes> reversed_line(const StreamTransportPtr& tls, std::uint16_t port) {
  // The lambda is a temporary that lives until the end of this full expression. Its reference
  // captures therefore stay valid across suspensions, because run returns only once it has the
  // coroutine's result. The same pattern is used throughout these tests.
  return test_support::run([&]() -> asio::awaitable<IoResult<Bytes>> {
    auto carried = co_await transport_carrier(nullptr, nullptr, "127.0.0.1", port, nullptr, tls, nullptr, false);
    if (!carried) co_return std::unexpected(std::move(carried.error()));
    // The server reverses the text of a line and keeps the newline at its end, so "zavira\n" comes
    // back as "arivaz\n". Without the newline it would have no complete line to answer. The answer
    // is as long as the question, which gives read_exactly its count.
    const Bytes line = bytes("zavira\n");
    auto wrote = co_await carried->stream->write(line);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    co_return co_await read_exactly(*carried->stream, line.size());
  }());
}

// A network layer that hands the stream on unchanged.
class PassThroughLayer final : public StreamTransport {
 public:
  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override { co_return inner; }
};

// The certificates are made once and shared by all tests of the suite, while the tests start
// servers of their own. Recorded hellos therefore belong to one test, and in the table tests to
// one case.
class TlsTest : public ::testing::Test {
 protected:
  // ca.pem has to be written before any test runs, since layer() loads it from dir_ each time it
  // builds a trusting layer.
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    dir_ = test_dir("pki");
    pki_->write_ca((dir_ / "ca.pem").string());
  }
  // The PKI must outlive every server made from it; those are locals of the tests and are gone by
  // now. Resetting the pointer leaves nothing dangling should the suite be set up again.
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A layer that trusts the test CA, or (`trust` false) no root at all.
  static StreamTransportPtr layer(TlsClientOptions options, bool trust = true) {
    // Whatever roots the caller put into the options are replaced here, on both branches. A test
    // that needs another CA has to call make_tls_transport itself, as the nginx test does.
    if (trust) {
      options.roots = tls::TrustedRoots::from_pem_file(dir_ / "ca.pem").value();
    } else {
      // An empty store holds no trust anchor, so the test certificate's chain cannot be verified
      // and a connection can succeed only with skip_cert_verify.
      options.roots = std::make_shared<const tls::TrustedRoots>(X509_STORE_new());
    }
    return make_tls_transport(std::move(options));
  }

  // The default name is one the test server's certificate covers; RefusedServers uses
  // other.vexo.local for a name it does not cover.
  static TlsClientOptions options(std::string server_name = "test.vexo.local") {
    TlsClientOptions o;
    o.server_name = std::move(server_name);
    return o;
  }

  // The three hellos of the layer: OpenSSL's, our client's in OpenSSL's
  // shape with GREASE ECH, and a browser profile's.
  enum class Hello { Stock, StockEch, Browser };
  // Tests that must hold for every hello loop over this array. A new enumerator needs an entry
  // here as well as a case in hello_name and, unless it is the stock hello, a branch in
  // with_hello.
  static constexpr Hello kHellos[] = {Hello::Stock, Hello::StockEch, Hello::Browser};
  static const char* hello_name(Hello hello) {
    switch (hello) {
      case Hello::Stock:
        return "stock hello";
      case Hello::StockEch:
        return "stock hello with ECH";
      case Hello::Browser:
        return "browser hello";
    }
    // Reached only for a value outside the enumerators; it gives every path a return.
    return "";
  }
  // Stock leaves the options as they are. StockEch turns ECH on without a config list, which makes
  // the extension GREASE and not a real offer. Browser sets a fingerprint and the ALPN list that
  // goes with it.
  static TlsClientOptions with_hello(TlsClientOptions o, Hello hello) {
    if (hello == Hello::StockEch) o = apply_ech_options(std::move(o), EchOpts{true, std::nullopt}, "t").value();
    if (hello == Hello::Browser) {
      o = set_client_fingerprint(std::move(o), BrowserFingerprint::Chrome131, fingerprint_alpn(std::nullopt));
    }
    return o;
  }

  // Connects, sends one byte and reads its echo.
  static IoResult<void> connect_and_ping(const StreamTransportPtr& tls, std::uint16_t port) {
    // The round trip proves more than a completed connect would. In TLS 1.3 the client can finish
    // its handshake before the server has checked the client's last message, so only the echo
    // shows that both sides accepted the connection.
    return test_support::run([&]() -> asio::awaitable<IoResult<void>> {
      auto carried = co_await transport_carrier(nullptr, nullptr, "127.0.0.1", port, nullptr, tls, nullptr, false);
      if (!carried) co_return std::unexpected(std::move(carried.error()));
      auto& stream = *carried->stream;
      const Bytes ping = bytes("x");
      auto wrote = co_await stream.write(ping);
      if (!wrote) co_return std::unexpected(std::move(wrote.error()));
      auto echoed = co_await read_exactly(stream, 1);
      if (!echoed) co_return std::unexpected(std::move(echoed.error()));
      // This also catches a connection that ends before the echo: read_exactly then returns an
      // empty vector, which differs from the one byte sent.
      if (*echoed != ping) co_return std::unexpected(IoError::other("bad echo"));
      co_return IoResult<void>{};
    }());
  }

  static TestPki* pki_;
  static fs::path dir_;
};

// Null outside the suite's lifetime: SetUpTestSuite fills it and TearDownTestSuite clears it.
TestPki* TlsTest::pki_ = nullptr;
fs::path TlsTest::dir_;

// One connection is taken through its whole life: ALPN agreed, data echoed over many records, then
// an orderly close. A TLS record carries at most 16384 bytes of plaintext, so the 100000 bytes
// need at least seven records each way.
TEST_F(TlsTest, VerifiedHandshakeCarriesBytesAndClosesWithCloseNotify) {
  TestTlsServer server(*pki_, {"h2"}, &TestTlsServer::echo);
  auto o = options();
  o.alpn = std::vector<std::string>{"h2", "http/1.1"};
  o.expected_alpn = "h2";
  auto tls = layer(o);
  EXPECT_TRUE(tls->is_tls());
  auto result = test_support::run([&]() -> asio::awaitable<IoResult<Bytes>> {
    auto carried = co_await transport_carrier(nullptr, nullptr, "127.0.0.1", server.port(), nullptr, tls, nullptr,
                                              false);
    if (!carried) co_return std::unexpected(std::move(carried.error()));
    // No splice was asked for (the last argument is false), so there must be no switches. Inside
    // these coroutines the checks are EXPECT and not ASSERT, because ASSERT expands to a plain
    // return, which a coroutine may not contain.
    EXPECT_FALSE(carried->switches);
    EXPECT_FALSE(carried->pooled);
    auto& stream = *carried->stream;
    Bytes big(100'000);
    // Multiplying by 7 gives values that repeat only every 256 bytes and differ between
    // neighbours: byte 36 is 252, byte 37 is 259 - 256 = 3. A lost, doubled or swapped byte
    // therefore shows up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    auto wrote = co_await stream.write(big);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    auto echoed = co_await read_exactly(stream, big.size());
    if (!echoed) co_return std::unexpected(std::move(echoed.error()));
    EXPECT_EQ(*echoed, big);
    // This comes after the whole echo has been read, so the read below has nothing left to find
    // but the end. It also shows that reading still works once our own side has been shut down.
    auto shut = co_await stream.shutdown();
    if (!shut) co_return std::unexpected(std::move(shut.error()));
    // The server answers close_notify with its own: a clean end.
    std::array<std::uint8_t, 16> buf{};
    auto end = co_await stream.read_some(buf);
    if (!end) co_return std::unexpected(std::move(end.error()));
    EXPECT_EQ(*end, 0u);
    // The value is a placeholder; the caller looks only at whether the result holds an error.
    co_return Bytes{};
  }());
  ASSERT_TRUE(result) << result.error().message();
  const auto hellos = server.hellos();
  // Asserted before the indexing below, which would be out of bounds if no hello had been
  // recorded.
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].sni, "test.vexo.local");
  EXPECT_EQ(hellos[0].offered_alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(hellos[0].selected_alpn, "h2");
}

// Writing and reading at once, more than the socket buffers hold: the echo
// server stops reading while its writes wait for us, so a reader that
// waited for the writer's turn would never read again.
TEST_F(TlsTest, ConcurrentBulkBothWays) {
  for (const Hello hello : kHellos) {
    SCOPED_TRACE(hello_name(hello));
    TestTlsServer server(*pki_, {}, &TestTlsServer::echo);
    auto tls = layer(with_hello(options(), hello));
    // A whole number of the writer's blocks: 24 MiB / 64 KiB = 384. The writer thus sends exactly
    // the count the reader waits for; a total that is not a multiple would make the last block
    // overshoot it.
    constexpr std::size_t kTotal = 24 * 1024 * 1024;
    auto result = test_support::run(
        [&]() -> asio::awaitable<IoResult<Bytes>> {
          auto carried = co_await transport_carrier(nullptr, nullptr, "127.0.0.1", server.port(), nullptr, tls, nullptr,
                                                    false);
          if (!carried) co_return std::unexpected(std::move(carried.error()));
          auto& stream = *carried->stream;
          // The writer is a named local, so its closure outlives the coroutine made from it, which
          // is awaited to its end below.
          auto writer = [&]() -> asio::awaitable<IoResult<void>> {
            const Bytes block(64 * 1024, 0x5a);
            for (std::size_t sent = 0; sent < kTotal; sent += block.size()) {
              auto wrote = co_await stream.write(block);
              if (!wrote) co_return wrote;
            }
            co_return IoResult<void>{};
          };
          using namespace asio::experimental::awaitable_operators;
          // The operator starts both coroutines and completes when both are done, giving their
          // results as a pair. It cancels the other side only on an exception; an IoError here is
          // an ordinary returned value, so it does not stop the other side.
          auto [wrote, echoed] = co_await (writer() && read_exactly(stream, kTotal, 64 * 1024));
          if (!wrote) co_return std::unexpected(std::move(wrote.error()));
          co_return echoed;
        }(),
        std::chrono::seconds(60));
    ASSERT_TRUE(result) << result.error().message();
    // An early end of the stream yields a short vector and no error, so the size is what proves
    // that everything came back.
    EXPECT_EQ(result->size(), kTotal);
  }
}

TEST_F(TlsTest, TalksToOpensslServer) {
  if (!test_support::find_program("openssl")) GTEST_SKIP() << "openssl is not installed (apt-get install openssl)";
  OpensslServer server(test_dir("s_server"), *pki_);
  // Connecting has to wait for this, or the client could arrive before the server listens.
  const auto ready = server.ready();
  ASSERT_TRUE(ready) << ready.error();
  auto o = options();
  // The client lists http/1.1 first, but the server is started with h2 as its only protocol and
  // does the choosing. The agreed protocol is therefore h2 in spite of the client's order.
  o.alpn = std::vector<std::string>{"http/1.1", "h2"};
  o.expected_alpn = "h2";
  auto tls = layer(o);
  auto result = reversed_line(tls, server.port());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, bytes("arivaz\n"));
}

// A server that sends many small records (as some do, 2 KiB at a time):
// one read hands out every whole record already received, so the relay
// above writes them together; a stream made for the splice opens only the
// record it needs, since what follows it may be raw bytes.
TEST_F(TlsTest, OneReadTakesEveryRecordAlreadyReceived) {
  constexpr int kRecords = 40;
  // Each SSL_write of 1000 bytes is far below the 16384 byte limit and so makes one record. The
  // two expected results follow: 40 * 1000 = 40000 bytes for a read that takes all received
  // records, 1000 for one that stops after the first.
  constexpr int kRecordBytes = 1000;
  // On the first byte, all records at once, corked. The client reads only
  // once the server has sent them all: on a loaded machine its read could
  // otherwise come between two segments.
  std::atomic<bool> sent{false};
  // The client's byte is awaited first, so the burst starts only when the handshake is over.
  // TCP_CORK then holds back partial segments, which packs the small records together instead of
  // sending each by itself.
  auto burst = [&sent](testing::PeerConnection& c) {
    char byte = 0;
    if (SSL_read(c.ssl, &byte, 1) != 1) return;
    int on = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    const std::string record(kRecordBytes, 'r');
    for (int i = 0; i < kRecords; ++i) SSL_write(c.ssl, record.data(), kRecordBytes);
    // Taking the cork out pushes the last partial segment onto the wire. The flag may be set only
    // after that, since the client takes it to mean that everything has been sent.
    on = 0;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    sent = true;
    // Reads on until the client closes or fails, so the handler does not return while the client
    // is still taking the burst.
    while (SSL_read(c.ssl, &byte, 1) > 0) {
    }
  };
  struct Case {
    Hello hello;
    bool splice;
    std::size_t first_read;
  } const cases[] = {
      {Hello::Stock, false, kRecords * kRecordBytes},
      {Hello::Browser, false, kRecords * kRecordBytes},
      {Hello::Stock, true, kRecordBytes},
      {Hello::Browser, true, kRecordBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, splice {}", hello_name(c.hello), c.splice));
    // The flag is shared by all cases. Left true from the case before, it would end the client's
    // wait before this server had sent anything.
    sent = false;
    TestTlsServer server(*pki_, {}, burst);
    auto tls = layer(with_hello(options(), c.hello));
    auto first = test_support::run([&]() -> asio::awaitable<IoResult<std::size_t>> {
      auto carried = co_await transport_carrier(nullptr, nullptr, "127.0.0.1", server.port(), nullptr, tls, nullptr,
                                                c.splice);
      if (!carried) co_return std::unexpected(std::move(carried.error()));
      auto wrote = co_await carried->stream->write(bytes("x"));
      if (!wrote) co_return std::unexpected(std::move(wrote.error()));
      // Loopback delivers a send at once; the pause covers the last segment's
      // way through the stack on a busy machine.
      for (int waited = 0; !sent && waited < 5000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // These sleeps block the thread and do not suspend the coroutine, so no client work on it
      // can read early. The server goes on sending from its own thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Larger than the whole burst (65536 against 40000), so the result shows how many records
      // the stream opened and not where the buffer ended.
      Bytes buf(64 * 1024);
      co_return co_await carried->stream->read_some(buf);
    }());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, c.first_read);
  }
}

TEST_F(TlsTest, SpliceSwitchesComeFromTheTlsLayerBelowTheNetworkLayer) {
  TestTlsServer server(*pki_, {}, &TestTlsServer::echo);
  auto tls = layer(options());
  // This layer sits on top of TLS and knows nothing of splicing, so any switches in the result
  // must have been kept from the TLS layer beneath it.
  auto network = std::make_shared<PassThroughLayer>();
  auto switched = test_support::run([&]() -> asio::awaitable<bool> {
    auto carried = co_await transport_carrier(nullptr, nullptr, "127.0.0.1", server.port(), nullptr, tls, network,
                                              true);
    // The order of the operands matters: the result is tested before it is dereferenced, and the
    // switches before their two flags are looked at.
    co_return carried && carried->switches && carried->switches->read && carried->switches->write;
  }());
  EXPECT_TRUE(switched);
}

TEST_F(TlsTest, AcceptedServers) {
  // The hash of the certificate the server itself presents, not of the CA that signed it.
  const std::string pin = testing::sha256_hex(pki_->server.get());
  struct Case {
    const char* what;
    const char* server_name;
    bool trust;
    bool skip;
    std::optional<std::string> pin;
    const char* sni;
  };
  const Case cases[] = {
      {"IP literal checked against the IP SAN, no SNI", "127.0.0.1", true, false, std::nullopt, ""},
      {"untrusted but verification skipped", "test.vexo.local", false, true, std::nullopt, "test.vexo.local"},
      {"matching pin with verification skipped", "test.vexo.local", false, true, pin, "test.vexo.local"},
      {"matching pin and a trusted chain", "test.vexo.local", true, false, pin, "test.vexo.local"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that its record holds exactly one hello to check.
    TestTlsServer server(*pki_, {}, &TestTlsServer::echo);
    auto o = options(c.server_name);
    o.skip_cert_verify = c.skip;
    o.certificate_pin = c.pin;
    auto r = connect_and_ping(layer(o, c.trust), server.port());
    EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message());
    const auto hellos = server.hellos();
    ASSERT_EQ(hellos.size(), 1u) << c.what;
    EXPECT_EQ(hellos[0].sni, c.sni) << c.what;
    EXPECT_TRUE(hellos[0].offered_alpn.empty()) << c.what;
  }
}

TEST_F(TlsTest, RefusedServers) {
  const std::string pin = testing::sha256_hex(pki_->server.get());
  const std::string wrong(64, '0');
  // The full text is compared, line break and wording included, so a change to the layer's message
  // has to be made here too.
  const std::string mismatch = "cert hash mismatch: found: " + pin + "\nexcept: " + wrong;
  struct Case {
    const char* what;
    const char* server_name;
    bool trust;
    bool skip;
    std::optional<std::string> pin;
    std::vector<std::string> server_alpn;
    std::optional<std::string> expected_alpn;
    std::string error;  // exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {"untrusted chain",
       "test.vexo.local",
       false,
       false,
       std::nullopt,
       {},
       std::nullopt,
       "certificate verify failed..."},
      {"name not in the certificate",
       "other.vexo.local",
       true,
       false,
       std::nullopt,
       {},
       std::nullopt,
       "certificate verify failed..."},
      {"address not in the certificate",
       "127.0.0.2",
       true,
       false,
       std::nullopt,
       {},
       std::nullopt,
       "certificate verify failed..."},
      {"pin mismatch, verification skipped", "test.vexo.local", false, true, wrong, {}, std::nullopt, mismatch},
      {"pin mismatch, trusted chain", "test.vexo.local", true, false, wrong, {}, std::nullopt, mismatch},
      {"server picked another protocol",
       "test.vexo.local",
       true,
       false,
       std::nullopt,
       {"http/1.1"},
       "h2",
       "unexpected alpn protocol: Some([104, 116, 116, 112, 47, 49, 46, 49]), expected: h2"},
      {"server picked none",
       "test.vexo.local",
       true,
       false,
       std::nullopt,
       {},
       "h2",
       "unexpected alpn protocol: None, expected: h2"},
      {"invalid server name", "bad name!", true, false, std::nullopt, {}, std::nullopt, "invalid dns name"},
  };
  // The stock hello and a browser hello fail alike.
  for (const bool browser : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + (browser ? " (browser hello)" : " (stock hello)");
      TestTlsServer server(*pki_, c.server_alpn, &TestTlsServer::echo);
      auto o = options(c.server_name);
      o.skip_cert_verify = c.skip;
      o.certificate_pin = c.pin;
      // The client offers only http/1.1 in every case. A server that picks it fails against an
      // expected h2 with the list of its bytes in the message, while a server without a list picks
      // nothing and gives None.
      o.alpn = std::vector<std::string>{"http/1.1"};
      o.expected_alpn = c.expected_alpn;
      if (browser) {
        o.fingerprint = BrowserFingerprint::Chrome131;
        // The browser hello takes its ALPN from this separate list. Giving it the same content
        // lets both hellos be held to the same error texts.
        o.fingerprint_alpn = std::vector<std::string>{"http/1.1"};
      }
      auto r = connect_and_ping(layer(o, c.trust), server.port());
      // Must stop the test on an unexpected success, because error() may not be called on a result
      // that holds a value.
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().kind(), session::IoErrorKind::Other) << what;
      // Drops the three dots and compares the rest as a prefix: "certificate verify failed..."
      // becomes "certificate verify failed". What follows is the verifier's reason, which the
      // table leaves open.
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
            << what << ": " << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), c.error) << what;
      }
    }
  }
}

TEST_F(TlsTest, KeyLogIsPrivateAppendOnlyAndAnnouncedOnce) {
  const fs::path dir = test_dir("keylog");
  const fs::path file = dir / "keys.log";
  // The mode and the number of lines are checked below, so the file must be created by this test
  // and not be left from an earlier run.
  fs::remove(file);
  TestTlsServer server(*pki_, {}, &TestTlsServer::echo);
  // In place before the first connection, so that the one announcement falls inside the capture.
  log::CaptureSink capture;
  ::setenv("SSLKEYLOGFILE", file.c_str(), 1);
  auto tls = layer(options());
  EXPECT_TRUE(connect_and_ping(tls, server.port()));
  // The second connection over the same layer has to add to the file and must not announce it
  // again.
  EXPECT_TRUE(connect_and_ping(tls, server.port()));
  // Our own client logs into the same file.
  auto browser = layer(with_hello(options(), Hello::Browser));
  EXPECT_TRUE(connect_and_ping(browser, server.port()));
  // So does the stock hello with ECH, which is ours too.
  EXPECT_TRUE(connect_and_ping(layer(with_hello(options(), Hello::StockEch)), server.port()));

  // A link is not followed: nothing reaches its target.
  const fs::path target = dir / "target.log";
  const fs::path link = dir / "link.log";
  fs::remove(link);
  // The target is created empty so that its size can be read at the end, where zero shows that
  // nothing was written through the link.
  std::ofstream(target) << "";
  fs::create_symlink(target, link);
  ::setenv("SSLKEYLOGFILE", link.c_str(), 1);
  // The layer was made while the first path was set, so the refusal expected below requires the
  // variable to be looked up again later. The connection itself must still succeed: a key log that
  // cannot be opened is no reason to fail it.
  EXPECT_TRUE(connect_and_ping(tls, server.port()));
  // A name that is not valid text: no key log.
  const std::string invalid = (dir / "bad-\xff.log").string();
  ::setenv("SSLKEYLOGFILE", invalid.c_str(), 1);
  EXPECT_TRUE(connect_and_ping(tls, server.port()));
  EXPECT_FALSE(fs::exists(invalid));
  ::unsetenv("SSLKEYLOGFILE");
  EXPECT_TRUE(connect_and_ping(tls, server.port()));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file; the mask leaves out the file type bits that st_mode
  // also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  std::size_t traffic = 0;
  std::string line;
  std::string secret;
  while (std::getline(text, line)) {
    if (line.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
      ++traffic;
      // The secret is the last field of the line, after the label and the client random. The last
      // match stays in `secret` for the search through the log messages.
      secret = line.substr(line.rfind(' ') + 1);
    }
  }
  // A TLS 1.3 connection logs one such line. Two stock connections, the browser one and the one
  // with ECH make four; the three made with the link, the invalid name and no variable at all add
  // nothing to this file.
  EXPECT_EQ(traffic, 4u);
  EXPECT_EQ(fs::file_size(target), 0u);

  std::size_t announced = 0;
  bool link_refused = false;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("SSLKEYLOGFILE is set:")) ++announced;
    if (e.message.starts_with("SSLKEYLOGFILE: cannot open the key log file " + link.string())) link_refused = true;
    // The log may name the file but not show key material. Had no secret been found above, the
    // search for an empty string would match at 0 and fail, so it could not pass by mistake.
    EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
  }
  EXPECT_EQ(announced, 1u);
  EXPECT_TRUE(link_refused);
}

// OpenSSL cannot send ECH: with "ech-opts" the stock hello is our client's,
// shaped as OpenSSL's own (its suites and extensions in its order) plus the
// ECH extension, with the stock ALPN list and verifier.
TEST_F(TlsTest, StockHelloWithEchIsOpensslsShapeWithAnEchExtension) {
  TestTlsServer server(*pki_, {"h2"}, &TestTlsServer::echo);
  const std::optional<std::vector<std::string>> alpns[] = {std::nullopt, std::vector<std::string>{},
                                                           std::vector<std::string>{"h2", "http/1.1"}};
  constexpr int kEch = 0xfe0d;
  // Every turn makes three connections in a fixed order: our hello refused for lack of trust,
  // OpenSSL's own, then ours accepted. The checks below find them by position, so a connection
  // added here changes their indexes.
  for (const auto& alpn : alpns) {
    auto o = options();
    o.alpn = alpn;
    // The server can pick h2 only when it was offered, so nothing is expected for the absent and
    // the empty list.
    if (alpn && !alpn->empty()) o.expected_alpn = "h2";
    // A certificate the stock verifier refuses is refused here too.
    EXPECT_FALSE(connect_and_ping(layer(with_hello(o, Hello::StockEch), /*trust=*/false), server.port()));
    ASSERT_TRUE(connect_and_ping(layer(o), server.port()));
    const auto ech = connect_and_ping(layer(with_hello(o, Hello::StockEch)), server.port());
    ASSERT_TRUE(ech) << ech.error().message();
  }
  const auto hellos = server.hellos();
  // Three lists times three connections make nine hellos. Refused ones count too, as the client
  // had already sent its hello when it turned the certificate down.
  ASSERT_EQ(hellos.size(), 3 * std::size(alpns));
  for (std::size_t i = 0; i < hellos.size(); i += 3) {
    EXPECT_FALSE(hellos[i].handshake_ok);
    const auto& openssl = hellos[i + 1];
    const auto& ours = hellos[i + 2];
    SCOPED_TRACE(i / 3);
    EXPECT_TRUE(ours.handshake_ok);
    EXPECT_EQ(std::count(openssl.extensions.begin(), openssl.extensions.end(), kEch), 0);
    EXPECT_EQ(std::count(ours.extensions.begin(), ours.extensions.end(), kEch), 1);
    std::vector<int> without_ech = ours.extensions;
    // With the one extra extension removed, the rest must match in content and in order. The
    // comparison does not fix where the ECH extension stands among the others.
    std::erase(without_ech, kEch);
    EXPECT_EQ(without_ech, openssl.extensions);
    EXPECT_EQ(ours.ciphers, openssl.ciphers);
    EXPECT_EQ(ours.sni, "test.vexo.local");
    EXPECT_EQ(ours.offered_alpn, openssl.offered_alpn);
  }
}

// A real offer, on the stock and the browser hello: the server opens the
// inner hello, and the certificate it answers with is checked by the
// layer's verifier for the inner name (trust, pin) as without ECH.
TEST_F(TlsTest, EchOfferIsVerifiedForTheInnerName) {
  tls13::testing::EchServerOptions setup;
  setup.inner_name = "test.vexo.local";
  // The setup gets plain pointers while pki_ keeps the ownership; the PKI lives as long as the
  // suite and so outlasts this server.
  setup.ca = pki_->ca.get();
  setup.ca_key = pki_->ca_key.get();
  tls13::testing::EchTestServer server(tls13::testing::EchServerSetup::create(setup));
  // A config list makes this a real offer, unlike the empty option in with_hello.
  const EchOpts ech{true, server.setup().config_list_base64()};
  const std::string pin = encoding::hex_encode(
      tls13::testing::ech_server_detail::sha256(server.setup().certificate(true)));
  struct Case {
    const char* what;
    bool trust;
    std::optional<std::string> pin;
    bool ok;
  };
  const Case cases[] = {
      {"untrusted", false, std::nullopt, false},
      {"another pin", true, std::string(64, '0'), false},
      {"trusted", true, std::nullopt, true},
      {"pinned", true, pin, true},
  };
  for (const Hello hello : {Hello::StockEch, Hello::Browser}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", hello_name(hello), c.what));
      auto o = with_hello(options(), hello);
      // Applied after with_hello, which gives StockEch only the setting without a config list.
      // From here on both hellos must carry the real offer, as the loop over `seen` requires.
      o = apply_ech_options(std::move(o), ech, "t").value();
      o.certificate_pin = c.pin;
      const auto r = connect_and_ping(layer(o, c.trust), server.port());
      EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    }
  }
  // A refused connection may still be on its way to the record.
  const auto seen = server.seen();
  // Two hellos times the two cases that should succeed. The total is not checked, because records
  // of the refused connections may be late.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.handshake_ok; }), 4);
  // This covers refused connections as well, where they are recorded. They fail on the certificate
  // or the pin, after the server has already opened the inner hello, so ECH must count as accepted
  // for them too.
  for (const auto& s : seen) {
    EXPECT_TRUE(s.ech_accepted);
    EXPECT_EQ(s.outer_sni, "public.vexo.local");
    EXPECT_EQ(s.inner_sni, "test.vexo.local");
  }
}

TEST_F(TlsTest, NamedFingerprintSendsTheBrowserHelloWithItsAlpn) {
  TestTlsServer server(*pki_, {"http/1.1"}, &TestTlsServer::echo);
  log::CaptureSink capture;
  auto o = options();
  // A list that must not reach the wire: the hello is expected to offer only what the fingerprint
  // brings, here http/1.1 for "ws".
  o.alpn = std::vector<std::string>{"x-stock"};
  o.expected_alpn = "http/1.1";
  o = set_client_fingerprint(o, BrowserFingerprint::Firefox152, fingerprint_alpn("ws"));
  auto tls = layer(o);
  EXPECT_TRUE(connect_and_ping(tls, server.port()));
  EXPECT_TRUE(connect_and_ping(tls, server.port()));
  const auto hellos = server.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0].offered_alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(hellos[0].sni, "test.vexo.local");
  // A named fingerprint that replaces the configured ALPN list must do so without a warning.
  for (const auto& e : capture.events()) EXPECT_NE(e.level, log::Level::Warn) << e.message;
}

// Debian's s_server, TLS 1.3 only: every TCP profile directly, through a
// HelloRetryRequest for a group the hello sent no share of, and through a
// stateless retry with a cookie; a server of TLS 1.2 only is refused.
TEST_F(TlsTest, BrowserHellosAgainstOpensslServer) {
  if (!test_support::find_program("openssl")) GTEST_SKIP() << "openssl is not installed (apt-get install openssl)";
  struct Server {
    const char* what;
    std::vector<std::string> args;
  };
  const Server servers[] = {
      {"TLS 1.3", {"-tls1_3"}},
      {"retry for P-256", {"-tls1_3", "-groups", "P-256"}},
      {"retry for P-256 with a cookie", {"-tls1_3", "-groups", "P-256", "-stateless"}},
  };
  const BrowserFingerprint profiles[] = {BrowserFingerprint::Chrome131, BrowserFingerprint::Ios26,
                                         BrowserFingerprint::ChromeAndroid149, BrowserFingerprint::Edge150,
                                         BrowserFingerprint::Firefox152};
  for (const Server& s : servers) {
    for (const BrowserFingerprint profile : profiles) {
      const std::string what = std::string(s.what) + ", " + std::string(fingerprint_display_name(profile));
      // Started anew for each profile, so a connection that hangs or fails cannot hold the
      // server's single slot for the next one.
      OpensslServer server(test_dir("s_server"), *pki_, s.args);
      const auto ready = server.ready();
      ASSERT_TRUE(ready) << ready.error();
      auto o = options();
      o.expected_alpn = "h2";
      // The server speaks only h2, so the list for "grpc" has to contain it for the expected
      // protocol to be met.
      o = set_client_fingerprint(o, profile, fingerprint_alpn("grpc"));
      auto tls = layer(o);
      auto result = reversed_line(tls, server.port());
      ASSERT_TRUE(result) << what << ": " << result.error().message();
      EXPECT_EQ(*result, bytes("arivaz\n")) << what;
    }
  }

  // The refusal must come with a message that names the version, so a user can tell it from other
  // handshake failures.
  OpensslServer old(test_dir("s_server"), *pki_, {"-tls1_2"});
  ASSERT_TRUE(old.ready());
  auto o = set_client_fingerprint(options(), BrowserFingerprint::Chrome131, fingerprint_alpn(std::nullopt));
  auto r = connect_and_ping(layer(o), old.port());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("TLS 1.2"), std::string::npos) << r.error().message();
}

TEST_F(TlsTest, BrowserHelloAgainstNginx) {
  const fs::path dir = test_dir("nginx");
  test_support::Nginx nginx(dir);
  nginx.add_https_config("ssl_protocols TLSv1.3;");
  // A machine where nginx cannot be started skips the test and shows the reason; that is not
  // counted as a failure of the TLS layer.
  if (auto started = nginx.start(); !started) GTEST_SKIP() << started.error();
  for (const BrowserFingerprint profile :
       {BrowserFingerprint::Chrome131, BrowserFingerprint::Firefox152, BrowserFingerprint::Ios26}) {
    auto o = set_client_fingerprint(options("localhost"), profile, fingerprint_alpn("ws"));
    // The server's certificate comes from nginx's own test CA. Going through layer() would put the
    // suite's CA in its place, so the transport is made directly.
    o.roots = tls::TrustedRoots::from_pem_file(nginx.ca()).value();
    auto tls = make_tls_transport(o);
    auto reply = test_support::run([&]() -> asio::awaitable<IoResult<Bytes>> {
      auto carried = co_await transport_carrier(nullptr, nullptr, "127.0.0.1", nginx.https_port(), nullptr, tls,
                                                nullptr, false);
      if (!carried) co_return std::unexpected(std::move(carried.error()));
      const Bytes request = bytes("GET /generate_204 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      auto wrote = co_await carried->stream->write(request);
      if (!wrote) co_return std::unexpected(std::move(wrote.error()));
      // Just the start of the status line: "HTTP/1.1 204" is 8 + 1 + 3 = 12 characters. The rest
      // of the reply is left unread.
      co_return co_await read_exactly(*carried->stream, 12);
    }());
    ASSERT_TRUE(reply) << fingerprint_display_name(profile) << ": " << reply.error().message();
    EXPECT_EQ(*reply, bytes("HTTP/1.1 204")) << fingerprint_display_name(profile);
  }
}

// The server sends a record of 100 bytes and then unencrypted bytes; it
// reads one record of 3 bytes and then unencrypted bytes.
TEST_F(TlsTest, SpliceHandsOutDecryptedBytesFirstAndBypassesTls) {
  // OpenSSL's stream and ours alike.
  for (const Hello hello : kHellos) {
    SCOPED_TRACE(hello_name(hello));
    Bytes pattern(100);
    // Letters in alphabetical order, starting over after 26, so a gap or a repeat at the point of
    // the switch is visible.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>('a' + i % 26);
    std::string got_record;
    std::string got_raw;
    // Held by pointer so that the server can be destroyed before the end of the scope. Its thread
    // writes got_record and got_raw, and the test may read them only after that thread has
    // finished.
    auto server_owner = std::make_unique<TestTlsServer>(
        *pki_, std::vector<std::string>{}, [&](testing::PeerConnection& c) {
          // One write of 100 bytes gives one record. The unencrypted bytes follow at once and may
          // reach the client together with it, so they can already be waiting behind the record
          // when the client switches over.
          SSL_write(c.ssl, pattern.data(), static_cast<int>(pattern.size()));
          ::send(c.fd, "RAW-DOWN", 8, 0);
          char buf[64];
          // The encrypted part is read to its end through OpenSSL before the socket is read
          // directly. This relies on SSL_read taking no bytes beyond the record, as otherwise recv
          // would miss the start of the raw part.
          while (got_record.size() < 3) {
            const int n = SSL_read(c.ssl, buf, sizeof buf);
            if (n <= 0) return;
            got_record.append(buf, static_cast<std::size_t>(n));
          }
          while (got_raw.size() < 6) {
            const auto n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got_raw.append(buf, static_cast<std::size_t>(n));
          }
        });
    TestTlsServer& server = *server_owner;
    // The activation messages are looked for at the end, so debug logging has to be on before the
    // connection is made.
    log::set_max_level(log::Level::Debug);
    log::CaptureSink capture;
    auto tls = layer(with_hello(options(), hello));
    auto result = test_support::run([&]() -> asio::awaitable<IoResult<Bytes>> {
      auto carried = co_await transport_carrier(nullptr, nullptr, "127.0.0.1", server.port(), nullptr, tls, nullptr,
                                                true);
      if (!carried) co_return std::unexpected(std::move(carried.error()));
      if (!carried->switches) co_return std::unexpected(IoError::other("no switches"));
      // The copy holds pointers to the stream's flags, so a store through it reaches the stream.
      auto switches = *carried->switches;
      EXPECT_FALSE(switches.read->load());
      EXPECT_FALSE(switches.write->load());
      auto& stream = *carried->stream;
      // Takes 10 of the record's 100 bytes, which leaves 90 decrypted bytes inside the TLS layer
      // when the switch is thrown.
      auto first = co_await read_exactly(stream, 10, 10);
      if (!first) co_return std::unexpected(std::move(first.error()));
      switches.read->store(true, std::memory_order_release);
      // 90 bytes left of the record plus the 8 of "RAW-DOWN" make 98. The decrypted rest must come
      // first; a stream that went straight to the socket would lose it.
      auto rest = co_await read_exactly(stream, pattern.size() - 10 + 8);
      if (!rest) co_return std::unexpected(std::move(rest.error()));
      first->insert(first->end(), rest->begin(), rest->end());

      const Bytes record = bytes("abc");
      auto wrote = co_await stream.write(record);
      if (!wrote) co_return std::unexpected(std::move(wrote.error()));
      // Thrown only after the write above has completed, so "abc" has left as a TLS record.
      // Switched earlier, it would go out unencrypted and the server's SSL_read would fail.
      switches.write->store(true, std::memory_order_release);
      const Bytes raw = bytes("RAW-UP");
      wrote = co_await stream.write(raw);
      if (!wrote) co_return std::unexpected(std::move(wrote.error()));
      // The cast gives null for another kind of stream, and the && then turns that into a failed
      // check instead of a null access.
      auto* splicable = dynamic_cast<SplicableTlsStream*>(&stream);
      EXPECT_TRUE(splicable && splicable->read_spliced() && splicable->write_spliced());
      // Waits for the server to take both before the connection goes.
      std::array<std::uint8_t, 8> buf{};
      // The result is ignored on purpose: a clean end and an error alike mean that the server has
      // finished with the connection.
      auto end = co_await stream.read_some(buf);
      (void)end;
      co_return *first;
    }());
    server_owner.reset();  // the server's thread is done with what it recorded
    ASSERT_TRUE(result) << result.error().message();
    Bytes want = pattern;
    const Bytes down = bytes("RAW-DOWN");
    want.insert(want.end(), down.begin(), down.end());
    // One comparison covers both halves and their order: 100 pattern bytes, then the 8 raw ones,
    // with nothing lost or repeated where TLS was left.
    EXPECT_EQ(*result, want);
    EXPECT_EQ(got_record, "abc");
    EXPECT_EQ(got_raw, "RAW-UP");
    EXPECT_TRUE(capture.contains("SplicableTlsStream: activating read splice (bypassing outer TLS)"));
    EXPECT_TRUE(capture.contains("SplicableTlsStream: activating write splice (bypassing outer TLS)"));
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::transport
