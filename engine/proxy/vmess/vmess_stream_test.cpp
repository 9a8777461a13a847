// The body stream against a scripted server end on an in-memory pair.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "engine/stream/memory_stream.hpp"
#include "engine/proxy/vmess/vmess_stream.hpp"
#include "engine/proxy/vmess/vmess_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::vmess {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The server side of one connection: answers the response header, seals
// chunks with the response keys, opens the client's chunks.
class FakeServer {
 public:
  // The directions are mirrored: the server seals with the response keys and opens with the
  // request keys. The two counters start at 0 like those of the client.
  FakeServer(stream::ProxyStream& wire, const VmessSessionKeys& keys) : wire_(wire), keys_(keys) {
    if (keys.security != kSecurityNone) {
      to_client_.emplace(keys.security, keys.response_key, keys.response_iv);
      from_client_.emplace(keys.security, keys.request_key, keys.request_iv);
    }
  }

  // The four bytes are the plain response header. Tests pass a changed v or a command other than 0
  // to make the client refuse it.
  Bytes response_header(std::uint8_t v, std::uint8_t command) const {
    auto header = server_response_header(keys_, {v, 0, command, 0});
    EXPECT_TRUE(header.has_value());
    return header ? *std::move(header) : Bytes{};
  }

  // Sealing advances the server's counter, so chunks must be sent in the order they were made. An
  // empty payload gives the end-of-stream chunk: a bare tag with length 16, or just the length 0
  // without a cipher.
  Bytes chunk(const Bytes& payload) {
    Bytes body = payload;
    if (to_client_) {
      body.resize(payload.size() + 16);
      EXPECT_TRUE(to_client_->seal(std::span(body).first(payload.size()), std::span(body).subspan(payload.size())));
    }
    // Sized once and written in place: a two-byte vector grown by insert
    // makes GCC 12 at -O3 report a copy past its end.
    Bytes out(2 + body.size());
    // The length is taken from the body after the tag was added, so 100 bytes of payload are
    // announced as 116 with a cipher.
    out[0] = static_cast<std::uint8_t>(body.size() >> 8);
    out[1] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), out.begin() + 2);
    return out;
  }

  asio::awaitable<void> send(Bytes bytes) {  // by value: kept in the frame
    auto r = co_await wire_.write(bytes);
    EXPECT_TRUE(r.has_value());
  }

  // Reads up to 4096 bytes at a time and keeps the surplus for the next call. An error or an end
  // of stream gives an empty vector, even if some bytes had arrived.
  asio::awaitable<Bytes> read_exact(std::size_t n) {
    while (pending_.size() < n) {
      Bytes buf(4096);
      auto got = co_await wire_.read_some(buf);
      if (!got || *got == 0) co_return Bytes{};
      pending_.insert(pending_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return out;
  }

  // One client chunk: its length field and opened payload.
  asio::awaitable<std::pair<std::size_t, Bytes>> read_chunk() {
    Bytes len = co_await read_exact(2);
    if (len.size() != 2) co_return std::pair<std::size_t, Bytes>{0, {}};
    const std::size_t l = static_cast<std::size_t>(len[0]) << 8 | len[1];
    Bytes body = co_await read_exact(l);
    if (from_client_) {
      EXPECT_GE(body.size(), 16u);
      // Opens in place and moves the counter on, so the client's chunks have to be read without
      // leaving one out.
      auto ok = from_client_->open(std::span(body).first(body.size() - 16), std::span(body).last(16));
      EXPECT_TRUE(ok.has_value());
      body.resize(body.size() - 16);
    }
    co_return std::pair<std::size_t, Bytes>{l, body};
  }

 private:
  // Only a reference: the stream end has to outlive the calls made through this object.
  stream::ProxyStream& wire_;
  VmessSessionKeys keys_;
  std::optional<VmessAeadCipher> to_client_;
  std::optional<VmessAeadCipher> from_client_;
  // Bytes received beyond what was asked for, since the client may put several chunks into one
  // write.
  Bytes pending_;
};

// Keeps both ends alive for a test; resetting server_end is how a test closes the connection.
struct Pair {
  std::unique_ptr<VmessStream> client;
  stream::ProxyStreamPtr server_end;
};

asio::awaitable<Pair> make_pair(const VmessSessionKeys& keys) {
  auto [a, b] = stream::make_memory_stream_pair(co_await asio::this_coro::executor, 64);
  co_return Pair{std::make_unique<VmessStream>(std::move(a), keys), std::move(b)};
}

// The aead flag picks the form of the response header. The cipher of the chunks depends on
// security alone.
struct Mode {
  std::uint8_t security;
  bool aead;
};

class VmessStreamModes : public ::testing::TestWithParam<Mode> {};

TEST_P(VmessStreamModes, RoundTripsBothDirections) {
  const Mode m = GetParam();
  test_support::run([m]() -> asio::awaitable<void> {
    const VmessSessionKeys keys = fixed_session_keys(m.security, m.aead);
    Pair p = co_await make_pair(keys);
    FakeServer server(*p.server_end, keys);

    // More than one chunk holds in either mode, so the write has to split it.
    const Bytes hello(20000, 0x61);
    auto wrote = co_await p.client->write(hello);
    EXPECT_TRUE(wrote.has_value());
    // With a cipher the tag takes 16 of the 16384 bytes in a chunk, which leaves 16368 for
    // payload.
    const std::size_t first = m.security == kSecurityNone ? 16384 : 16368;
    const auto chunk1 = co_await server.read_chunk();
    EXPECT_EQ(chunk1.first, 16384u);  // the length field is 0x4000 either way
    EXPECT_EQ(chunk1.second.size(), first);
    const auto chunk2 = co_await server.read_chunk();
    // The remainder is 3616 bytes without a cipher and 3632 with one.
    EXPECT_EQ(chunk2.second.size(), 20000 - first);

    Bytes wire = server.response_header(keys.response_v, 0);
    const Bytes c100 = server.chunk(Bytes(100, 0x62));
    const Bytes c3 = server.chunk(Bytes{1, 2, 3});
    wire.insert(wire.end(), c100.begin(), c100.end());
    wire.insert(wire.end(), c3.begin(), c3.end());
    // Header and both chunks travel together, so the first read has to pass the response header
    // and still deliver payload.
    co_await server.send(std::move(wire));
    // Delivery into a small buffer: 10 bytes a call until the chunk is done.
    Bytes small(10);
    std::size_t total = 0;
    for (int i = 0; i < 10; ++i) {
      // The first call opens the 100-byte chunk in place and hands out 10, leaving 90. The tenth
      // fills the caller's buffer exactly, so it returns before touching the next chunk.
      auto n = co_await p.client->read_some(small);
      EXPECT_TRUE(n.has_value());
      EXPECT_EQ(*n, 10u);
      total += *n;
    }
    EXPECT_EQ(total, 100u);
    // Three bytes fit into the buffer of ten. With no further chunk here, the read returns them
    // instead of waiting for more.
    auto n = co_await p.client->read_some(small);
    // The ASSERT macros of gtest contain a plain return, which a coroutine body may not have,
    // hence the separate macro before a value is used.
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(Bytes(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(*n)), (Bytes{1, 2, 3}));
    // The server's empty chunk ends the stream.
    Bytes last = server.chunk(Bytes{});
    co_await server.send(std::move(last));
    auto end = co_await p.client->read_some(small);
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 0u);
  }());
}

// Both ciphers run with both header forms; plain chunks run with the AEAD header.
INSTANTIATE_TEST_SUITE_P(All, VmessStreamModes,
                         ::testing::Values(Mode{kSecurityAes128Gcm, true}, Mode{kSecurityChacha20Poly1305, true},
                                           Mode{kSecurityNone, true}, Mode{kSecurityAes128Gcm, false},
                                           Mode{kSecurityChacha20Poly1305, false}));

TEST(VmessStream, ZeroByteWriteSendsNoChunk) {
  test_support::run([]() -> asio::awaitable<void> {
    const VmessSessionKeys keys = fixed_session_keys(kSecurityAes128Gcm, true);
    Pair p = co_await make_pair(keys);
    FakeServer server(*p.server_end, keys);
    const Bytes none;
    auto wrote_none = co_await p.client->write(none);
    EXPECT_TRUE(wrote_none.has_value());
    auto taken = co_await p.client->write_chunk(none);
    CO_ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, 0u);
    // Two empty buffers through the vectored write, which VmessStream does not override, must not
    // produce a chunk either.
    std::vector<stream::ConstBytes> empties(2);
    auto vectored = co_await p.client->write_vectored(empties);
    EXPECT_TRUE(vectored.has_value());
    // The first thing the server sees is the next real chunk, not an empty one.
    const Bytes nine{9};
    auto wrote = co_await p.client->write(nine);
    EXPECT_TRUE(wrote.has_value());
    const auto chunk = co_await server.read_chunk();
    // One payload byte plus the 16-byte tag. An empty chunk sent earlier would have shown up here
    // with length 16.
    EXPECT_EQ(chunk.first, 17u);
    EXPECT_EQ(chunk.second, Bytes{9});
  }());
}

TEST(VmessStream, BadServerInputFailsClearly) {
  // One way for the server to misbehave: wire builds the bytes it sends, aead picks the header
  // form, and error is the exact message the first read must give.
  struct Case {
    const char* what;
    std::function<Bytes(FakeServer&, const VmessSessionKeys&)> wire;
    bool aead;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version", [](FakeServer& s, const VmessSessionKeys& k) { return s.response_header(k.response_v ^ 1, 0); }, true,
       "invalid response - version mismatch"},
      {"dynamic port", [](FakeServer& s, const VmessSessionKeys& k) { return s.response_header(k.response_v, 1); },
       true, "invalid response - dynamic port not supported"},
      {"legacy v", [](FakeServer& s, const VmessSessionKeys& k) { return s.response_header(k.response_v ^ 1, 0); },
       false, "invalid response - non aead invalid resp_v"},
      {"legacy port", [](FakeServer& s, const VmessSessionKeys& k) { return s.response_header(k.response_v, 1); },
       false, "invalid response - dynamic port not supported"},
      {"too large",
       [](FakeServer& s, const VmessSessionKeys& k) {
         Bytes b = s.response_header(k.response_v, 0);
         // No body follows, so the expected message also shows that the length is refused before
         // any wait for the body.
         b.push_back(0x44);
         b.push_back(0x01);  // 17409
         return b;
       },
       true, "invalid response - chunk size too large"},
      {"short chunk",
       [](FakeServer& s, const VmessSessionKeys& k) {
         Bytes b = s.response_header(k.response_v, 0);
         // Announces 3 bytes and delivers all 3. The chunk fails because 3 is less than the 16
         // bytes of a tag, not because data is missing.
         b.insert(b.end(), {0, 3, 1, 2, 3});
         return b;
       },
       true, "invalid response - chunk shorter than its tag"},
      {"tag",
       [](FakeServer& s, const VmessSessionKeys& k) {
         Bytes b = s.response_header(k.response_v, 0);
         Bytes c = s.chunk(Bytes{1, 2, 3});
         // The last byte of a sealed chunk belongs to its tag, so one flipped bit there must make
         // the opening fail.
         c.back() ^= 1;
         b.insert(b.end(), c.begin(), c.end());
         return b;
       },
       true, "aead::Error"},
      {"eof in header",
       [](FakeServer&, const VmessSessionKeys&) {
         // Three bytes are fewer than the 18 the AEAD header starts with, so the client asks for
         // more and meets the end of the stream.
         return Bytes{1, 2, 3};
       },
       true, "unexpected eof"},
  };
  for (const Case& c : cases) {
    test_support::run([&c]() -> asio::awaitable<void> {
      const VmessSessionKeys keys = fixed_session_keys(kSecurityAes128Gcm, c.aead);
      Pair p = co_await make_pair(keys);
      FakeServer server(*p.server_end, keys);
      Bytes wire = c.wire(server, keys);
      co_await server.send(std::move(wire));
      // The last case depends on this close; the others fail on bytes they already have. The
      // server object refers to this end and is not used afterwards.
      p.server_end.reset();  // then end of stream
      Bytes buf(64);
      auto n = co_await p.client->read_some(buf);
      // No payload came before the fault, so the error is returned by this very read and not held
      // back for the next.
      CO_ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(), c.error) << c.what;
    }());
  }
}

TEST(VmessStream, LargestAcceptedChunkReads) {
  test_support::run([]() -> asio::awaitable<void> {
    const VmessSessionKeys keys = fixed_session_keys(kSecurityNone, true);
    Pair p = co_await make_pair(keys);
    FakeServer server(*p.server_end, keys);
    Bytes wire = server.response_header(keys.response_v, 0);
    // 17408 is exactly the read limit, one less than the length refused above, and more than the
    // client puts into a chunk of its own. Without a cipher all of it is payload.
    const Bytes big = server.chunk(Bytes(17408, 7));
    wire.insert(wire.end(), big.begin(), big.end());
    co_await server.send(std::move(wire));
    // Larger than the chunk, so the payload can be copied out in one call.
    Bytes buf(20000);
    auto n = co_await p.client->read_some(buf);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 17408u);
  }());
}

// Counts the writes that reach the stream below.
class CountedWrites final : public stream::ProxyStream {
 public:
  CountedWrites(stream::ProxyStreamPtr inner, int& writes) : inner_(std::move(inner)), writes_(writes) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read_some(buf);
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    ++writes_;
    co_return co_await inner_->write(data);
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }

 private:
  stream::ProxyStreamPtr inner_;
  // A reference, because the object itself is moved into the client and the test still needs to
  // read the count.
  int& writes_;
};

TEST(VmessStream, ReadsHandOutWholeChunksThatAreHereAndWaitOnlyWhenNoneIs) {
  for (const Mode m :
       {Mode{kSecurityAes128Gcm, true}, Mode{kSecurityChacha20Poly1305, false}, Mode{kSecurityNone, true}}) {
    test_support::run([m]() -> asio::awaitable<void> {
      const VmessSessionKeys keys = fixed_session_keys(m.security, m.aead);
      Pair p = co_await make_pair(keys);
      FakeServer server(*p.server_end, keys);
      Bytes wire = server.response_header(keys.response_v, 0);
      // Three complete chunks of 100, 200 and 300 bytes, filled with 1, 2 and 3, so that both size
      // and content tell them apart.
      for (std::uint8_t fill : {1, 2, 3}) {
        const Bytes c = server.chunk(Bytes(100u * fill, fill));
        wire.insert(wire.end(), c.begin(), c.end());
      }
      const Bytes d = server.chunk(Bytes(5000, 4));
      // With the header and the chunks before it this stays below the 2048-byte small area, so a
      // single read from below can bring in everything. The 1000 bytes are the length field and
      // 998 bytes of the body.
      wire.insert(wire.end(), d.begin(), d.begin() + 1000);  // the next chunk only in part
      co_await server.send(std::move(wire));

      Bytes buf(65536);
      auto one = co_await p.client->read_chunk(buf);
      CO_ASSERT_TRUE(one.has_value());
      EXPECT_EQ(*one, 100u) << "a datagram read takes one chunk";
      // Two complete chunks are waiting, but only the next one is counted.
      EXPECT_EQ(p.client->buffered_bytes(), 200u);
      auto two = co_await p.client->read_some(buf);
      CO_ASSERT_TRUE(two.has_value());
      // Takes the chunks of 200 and 300 bytes and stops at the partial one, because something has
      // been delivered already.
      CO_ASSERT_TRUE(*two == 500u);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 200), Bytes(200, 2));
      EXPECT_EQ(Bytes(buf.begin() + 200, buf.begin() + 500), Bytes(300, 3));
      EXPECT_EQ(p.client->buffered_bytes(), 0u) << "a chunk in part is not ready";

      Bytes rest(d.begin() + 1000, d.end());
      // Sealed after the partial chunk, which keeps the counters of both ends in step.
      const Bytes end = server.chunk(Bytes{});
      rest.insert(rest.end(), end.begin(), end.end());
      co_await server.send(std::move(rest));
      auto three = co_await p.client->read_some(buf);
      CO_ASSERT_TRUE(three.has_value());
      // The end-of-stream chunk arrived with the payload. This read notes the end but still
      // returns its bytes, and the next one answers 0.
      EXPECT_EQ(*three, 5000u) << "the payload before the end comes first";
      auto ended = co_await p.client->read_some(buf);
      CO_ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(*ended, 0u);
    }());
  }
}

TEST(VmessStream, BadChunkAfterGoodOnesFailsTheNextRead) {
  test_support::run([]() -> asio::awaitable<void> {
    const VmessSessionKeys keys = fixed_session_keys(kSecurityAes128Gcm, true);
    Pair p = co_await make_pair(keys);
    FakeServer server(*p.server_end, keys);
    Bytes wire = server.response_header(keys.response_v, 0);
    const Bytes good = server.chunk(Bytes(10, 9));
    Bytes bad = server.chunk(Bytes(10, 8));
    // Damages the tag of the second chunk while the first stays valid.
    bad.back() ^= 1;
    wire.insert(wire.end(), good.begin(), good.end());
    wire.insert(wire.end(), bad.begin(), bad.end());
    co_await server.send(std::move(wire));
    Bytes buf(4096);
    auto first = co_await p.client->read_some(buf);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 10u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), Bytes(10, 9));
    // Gets the error stored by the first read; the bad chunk is not opened a second time.
    auto second = co_await p.client->read_some(buf);
    CO_ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "aead::Error");
  }());
}

TEST(VmessStream, OneWriteSealsItsChunksIntoOneWriteBelow) {
  test_support::run([]() -> asio::awaitable<void> {
    const VmessSessionKeys keys = fixed_session_keys(kSecurityChacha20Poly1305, true);
    auto [a, b] = stream::make_memory_stream_pair(co_await asio::this_coro::executor, 64);
    int writes = 0;
    // The counter sits below the VMess stream, so it sees sealed writes, not the calls the test
    // makes.
    auto client = std::make_unique<VmessStream>(std::make_unique<CountedWrites>(std::move(a), writes), keys);
    FakeServer server(*b, keys);
    Bytes payload(70000);
    // The pattern repeats after 251 bytes, and 16368 leaves a remainder of 53 by that.
    // Neighbouring chunks thus start with different bytes, and swapped or repeated ones would show
    // in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
    auto wrote = co_await client->write(payload);
    CO_ASSERT_TRUE(wrote.has_value());
    // 70000 bytes need five chunks, within the eight allowed for one write.
    EXPECT_EQ(writes, 1);
    Bytes joined;
    // Four full chunks hold 65472 bytes, which leaves 4528 for the fifth.
    for (std::size_t expected : {16368u, 16368u, 16368u, 16368u, 4528u}) {
      const auto chunk = co_await server.read_chunk();
      EXPECT_EQ(chunk.first, expected + 16);
      EXPECT_EQ(chunk.second.size(), expected);
      joined.insert(joined.end(), chunk.second.begin(), chunk.second.end());
    }
    EXPECT_TRUE(joined == payload);
    // A datagram's chunk goes out alone.
    const Bytes small{1, 2, 3};
    auto taken = co_await client->write_chunk(small);
    CO_ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, 3u);
    // The single chunk adds one write below, so the count goes from 1 to 2.
    EXPECT_EQ(writes, 2);
    const auto last = co_await server.read_chunk();
    EXPECT_EQ(last.second, small);
  }());
}

TEST(VmessStream, CipherCounterWrapsAndChachaKeyIsDerived) {
  Bytes16 key{};
  Bytes16 iv{};
  key.fill(3);
  iv.fill(4);
  VmessAeadCipher sealer(kSecurityChacha20Poly1305, key, iv);
  std::array<std::uint8_t, 16> tag{};
  Bytes text;
  // The text is empty, so each call produces just a tag, and 65536 calls bring the 16-bit counter
  // back to 0.
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(sealer.seal(text, tag));
  EXPECT_EQ(sealer.count(), 0);
  // Chunk 65537 uses nonce 0 again: the same tag as a fresh cipher's first.
  ASSERT_TRUE(sealer.seal(text, tag));
  VmessAeadCipher fresh(kSecurityChacha20Poly1305, key, iv);
  std::array<std::uint8_t, 16> first{};
  ASSERT_TRUE(fresh.seal(text, first));
  // Key, text and associated data are the same in both calls, so equal tags show that the nonce is
  // the same again.
  EXPECT_EQ(tag, first);
  // The ChaCha key is MD5(k) || MD5(MD5(k)).
  const Bytes16 m1 = md5(key);
  const Bytes16 m2 = md5(m1);
  Bytes full(m1.begin(), m1.end());
  full.insert(full.end(), m2.begin(), m2.end());
  std::array<std::uint8_t, 12> nonce{};
  // The first two bytes stay 0 for the counter of a first chunk; the other ten come from the IV.
  std::copy(iv.begin() + 2, iv.begin() + 12, nonce.begin() + 2);
  std::array<std::uint8_t, 16> direct{};
  // Seals with the 32-byte key built by hand, without the cipher class. An equal tag confirms the
  // derived key and the nonce layout together.
  ASSERT_TRUE(aead_seal(kSecurityChacha20Poly1305, full, nonce, {}, text, direct));
  EXPECT_EQ(direct, first);
}

}  // namespace
}  // namespace vexo::engine::proxy::vmess
