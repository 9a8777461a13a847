// The record codec and VlessPqStream over memory streams, both AEADs: the
// framing, the nonces, the rekeying at kMaxNonce, the reader's refusals
// and the ends of the stream.

#include "engine/proxy/vless/encryption/vless_pq_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/proxy/vless/encryption/pq_test_support.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::vless::encryption {
namespace {

namespace asio = boost::asio;
using crypto::AeadAlgorithm;
using session::IoErrorKind;
using vexo::engine::test_support::hex;
namespace pq = encryption::test_support;

// kMaxNonce minus `n`.
Nonce below_max(std::uint8_t n) {
  // Only the last byte changes: n = 2 makes it 0xfd, two steps short of 0xff.
  Nonce nonce = kMaxNonce;
  nonce.back() = static_cast<std::uint8_t>(0xff - n);
  return nonce;
}

// Fixed inputs, so that client and server records built separately from one set-up end up with
// matching keys, counters and masks.
RecordSetup make_setup(AeadAlgorithm aead, Appearance appearance) {
  RecordSetup s;
  s.aead = aead;
  // Steps of 7 modulo 256 make all 96 bytes different, so a shifted or shortened key would not
  // match.
  for (std::size_t i = 0; i < kUnitedKeyBytes; ++i) s.united_key.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  s.c2s_context = Bytes(kPfsPublicBytes, 0x11);
  s.s2c_context = Bytes(kServerHelloPlainBytes, 0x22);
  // Stands for three nonces used up by the handshake, which puts the server's first record under
  // nonce 4.
  s.s2c_nonce = nonce_of(3);
  if (appearance == Appearance::Random) {
    // The other bytes are zero. The two IVs differ, so mixing up the directions would garble the
    // headers.
    s.c2s_mask_iv = MaskIv{1, 2, 3};
    s.s2c_mask_iv = MaskIv{4, 5, 6};
  }
  return s;
}

// Each byte depends only on its index, so a shorter pattern is a prefix of a longer one; the
// values repeat every 256 bytes.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// Everything an opener hands out for `wire`, or its error.
IoResult<Bytes> open_all(RecordOpener& opener, std::span<const std::uint8_t> wire) {
  Bytes out;
  // Waiting plaintext is drained before each feed, because feed() takes nothing while some is left
  // and the loop would not advance. A wire that ends inside a record is no error here: what was
  // opened so far is returned and the opener keeps the partial record.
  while (!wire.empty() || !opener.plaintext().empty()) {
    const auto plain = opener.plaintext();
    out.insert(out.end(), plain.begin(), plain.end());
    opener.consume(plain.size());
    if (wire.empty()) break;
    auto used = opener.feed(wire);
    if (!used) return std::unexpected(used.error());
    wire = wire.subspan(*used);
  }
  const auto plain = opener.plaintext();
  out.insert(out.end(), plain.begin(), plain.end());
  opener.consume(plain.size());
  return out;
}

// The parameter is the AEAD, so each test below runs once with AES-256-GCM and once with
// ChaCha20-Poly1305.
class PqRecords : public ::testing::TestWithParam<AeadAlgorithm> {};

INSTANTIATE_TEST_SUITE_P(Aeads, PqRecords, ::testing::Values(AeadAlgorithm::Aes256Gcm, AeadAlgorithm::Chacha20Poly1305),
                         [](const auto& info) { return info.param == AeadAlgorithm::Aes256Gcm ? "Aes" : "Chacha"; });

// Sends 20000 bytes as records of 8192, 8192 and 3616, the first by write_vectored and the other
// two by one write.
TEST_P(PqRecords, LargeWritesGoOutInRecordsOf8192) {
  const RecordSetup setup = make_setup(GetParam(), Appearance::Native);
  auto client = client_records(setup);
  auto server = server_records(setup);
  ASSERT_TRUE(client && server);
  asio::io_context io;
  auto [near, far] = stream::make_memory_stream_pair(io.get_executor());
  VlessPqStream pq(std::move(near), std::move(*client));
  const Bytes data = pattern(20000);
  const auto outcome = vexo::engine::test_support::run(io, [&]() -> asio::awaitable<std::string> {
    // The empty slice in front must be passed over; taking it as the data would send nothing and
    // report 0.
    const stream::ConstBytes slices[] = {stream::ConstBytes(), stream::ConstBytes(data)};
    auto took = co_await pq.write_vectored(slices);
    if (!took || *took != 8192)
      co_return "write_vectored took " + (took ? std::to_string(*took) : took.error().message());
    // Header, then 8192 bytes of plaintext and the 16-byte tag; 8208 is 0x2010, the length checked
    // below.
    Bytes record(5 + 8208);
    std::size_t held = 0;
    // One read may return only part of the record, so reads go on until it is complete.
    while (held < record.size()) {
      auto n = co_await far->read_some(std::span(record).subspan(held));
      if (!n || *n == 0) co_return std::string("short record");
      held += *n;
    }
    if (Bytes(record.begin(), record.begin() + 5) != hex("17 03 03 20 10")) co_return std::string("header");
    // The same opener handles the later records as well, so its nonce carries on from this one.
    auto opened = open_all(server->c2s, record);
    if (!opened || *opened != Bytes(data.begin(), data.begin() + 8192)) co_return std::string("first record");
    // A plain write takes everything: two more records.
    if (!co_await pq.write(std::span(data).subspan(8192))) co_return std::string("write");
    Bytes rest;
    // Two headers, 11808 bytes of plaintext and two tags: 11850 bytes in all.
    while (rest.size() < 2 * 5 + (20000 - 8192) + 2 * 16) {
      Bytes buf(65536);
      auto n = co_await far->read_some(buf);
      if (!n || *n == 0) co_return std::string("short rest");
      rest.insert(rest.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    opened = open_all(server->c2s, rest);
    if (!opened || *opened != Bytes(data.begin() + 8192, data.end())) co_return std::string("rest");
    // The bytes alone would also match with another split; the count pins it to three records.
    if (server->c2s.records() != 3) co_return std::string("record count");
    co_return std::string("ok");
  }());
  EXPECT_EQ(outcome, "ok");
}

// Checks each direction against keys and nonces worked out here, since a sealer and an opener that
// shared a wrong starting nonce would still agree with each other.
TEST_P(PqRecords, NoncesStartWhereTheHandshakeLeftThem) {
  const RecordSetup setup = make_setup(GetParam(), Appearance::Native);
  auto client = client_records(setup);
  ASSERT_TRUE(client);
  // c2s: the first record is sealed under nonce 1 of derive(c2s context, united key).
  Bytes wire;
  ASSERT_TRUE(client->c2s.seal(Bytes{'h', 'i'}, wire));
  auto c2s_key = derived_aead_key(GetParam(), setup.c2s_context, setup.united_key.span());
  Bytes body(wire.begin() + 5, wire.end());
  ASSERT_TRUE(crypto::aead_open_detached(*c2s_key, nonce_of(1), std::span(wire).first(5), body));
  // Opening works in place and leaves the tag's 16 bytes behind the text, so only the first two
  // bytes are compared.
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 2), (Bytes{'h', 'i'}));
  // s2c: the server's first record uses nonce 4, after the handshake's three.
  auto s2c_key = derived_aead_key(GetParam(), setup.s2c_context, setup.united_key.span());
  // Length 0x13 is 19: three bytes of text and the 16-byte tag.
  Bytes record = hex("17 03 03 00 13");
  Bytes sealed{'y', 'e', 's'};
  sealed.resize(3 + 16);
  ASSERT_TRUE(crypto::aead_seal_detached(*s2c_key, nonce_of(4), record, sealed));
  record.insert(record.end(), sealed.begin(), sealed.end());
  auto opened = open_all(client->s2c, record);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, (Bytes{'y', 'e', 's'}));
}

// Both ends of one direction cross kMaxNonce together; the record after
// the one under kMaxNonce is under nonce 1 of derive(the unmasked record,
// united key).
TEST_P(PqRecords, RekeysAtMaxNonceInStep) {
  // Random matters here: its wire headers are masked, so a key derived from the wire bytes would
  // differ from the one derived from the unmasked record.
  for (const Appearance appearance : {Appearance::Native, Appearance::Random}) {
    SCOPED_TRACE(pq::appearance_name(appearance));
    const RecordSetup setup = make_setup(GetParam(), appearance);
    auto client = client_records(setup);
    auto server = server_records(setup);
    ASSERT_TRUE(client && server);
    // The counter ends in 0xfd, so the four records go out under 0xfe, 0xff (then the rekey), 1
    // and 2, which is why both ends finish at nonce 2.
    client->c2s.set_nonce(below_max(2));
    server->c2s.set_nonce(below_max(2));
    Bytes wire;
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(client->c2s.seal(pattern(100 + i), wire));
      // End offsets cut the wire into records later: record i covers ends[i - 1] to ends[i].
      ends.push_back(wire.size());
    }
    EXPECT_EQ(client->c2s.nonce(), nonce_of(2));
    auto opened = open_all(server->c2s, wire);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->size(), 100u + 101 + 102 + 103);
    EXPECT_EQ(server->c2s.nonce(), nonce_of(2));

    // The third record, under the new key, checked by hand.
    Bytes last(wire.begin() + static_cast<std::ptrdiff_t>(ends[0]),
               wire.begin() + static_cast<std::ptrdiff_t>(ends[1]));
    // The second record, sealed under kMaxNonce, is the one the new key comes from. Under Random
    // its header is masked on the wire, so the plain one is written back; under Native this
    // changes nothing.
    last[0] = 0x17, last[1] = 0x03, last[2] = 0x03, last[3] = 0x00, last[4] = 101 + 16;  // unmasked
    auto next_key = derived_aead_key(GetParam(), last, setup.united_key.span());
    Bytes third(wire.begin() + static_cast<std::ptrdiff_t>(ends[1]) + 5,
                wire.begin() + static_cast<std::ptrdiff_t>(ends[2]));
    // 0x76 is 118, the third record's 102 bytes plus the tag.
    const Bytes aad = hex("17 03 03 00 76");
    ASSERT_TRUE(crypto::aead_open_detached(*next_key, nonce_of(1), aad, third));
    EXPECT_EQ(Bytes(third.begin(), third.begin() + 102), pattern(102));

    // s2c the same way round.
    client->s2c.set_nonce(below_max(1));
    server->s2c.set_nonce(below_max(1));
    wire.clear();
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(server->s2c.seal(pattern(50), wire));
    opened = open_all(client->s2c, wire);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->size(), 150u);
  }
}

TEST_P(PqRecords, RefusesBrokenRecords) {
  const RecordSetup setup = make_setup(GetParam(), Appearance::Native);
  auto server = server_records(setup);
  ASSERT_TRUE(server);
  Bytes good;
  // Sealed under nonce 4, the one a fresh client expects, so a client that refuses it below does
  // so because of its stored error.
  ASSERT_TRUE(server->s2c.seal(pattern(40), good));
  Bytes bad_tag = good;
  // The last byte belongs to the tag, so header and length still pass and only the decryption
  // fails.
  bad_tag.back() ^= 1;
  // The four header cases carry no body: five bytes are enough to be refused. Lengths 0x0010 and
  // 0x4101 are 16 and 16641, one outside each bound.
  const std::vector<std::pair<Bytes, std::string>> cases{
      {hex("16 03 03 00 20"), "invalid TLS-mimic header: [0x16, 0x03, 0x03]"},
      {hex("17 03 01 00 20"), "invalid TLS-mimic header: [0x17, 0x03, 0x01]"},
      {hex("17 03 03 00 10"), "record length 16 out of range [17, 16640]"},
      {hex("17 03 03 41 01"), "record length 16641 out of range [17, 16640]"},
      {bad_tag, "AEAD decryption failed (bad tag)"},
  };
  for (const auto& [wire, text] : cases) {
    SCOPED_TRACE(text);
    // A new client for each case, as an error sticks to the opener that met it.
    auto client = client_records(setup);
    auto opened = open_all(client->s2c, wire);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(opened.error().message(), text);
    // It stays broken.
    EXPECT_EQ(client->s2c.feed(good).error().message(), text);
  }
  // The bounds themselves are records: one byte and 16624, sealed by hand.
  auto key = derived_aead_key(GetParam(), setup.s2c_context, setup.united_key.span());
  // The sealer stops at 8192 bytes, so the larger size can only be made by hand: 16624 + 16 is
  // 16640, or 41 00 in the header.
  for (const std::size_t n : {std::size_t{1}, std::size_t{16624}}) {
    auto client = client_records(setup);
    Bytes wire{0x17, 0x03, 0x03, static_cast<std::uint8_t>((n + 16) >> 8), static_cast<std::uint8_t>(n + 16)};
    Bytes body = pattern(n);
    body.resize(n + 16);
    ASSERT_TRUE(crypto::aead_seal_detached(*key, nonce_of(4), wire, body));
    wire.insert(wire.end(), body.begin(), body.end());
    auto opened = open_all(client->s2c, wire);
    ASSERT_TRUE(opened.has_value()) << n << ": " << opened.error().message();
    EXPECT_EQ(*opened, pattern(n));
  }
}

// What the client reads when the server's side ends after `wire`.
IoResult<Bytes> read_after(const RecordSetup& setup, Bytes wire) {
  auto client = client_records(setup);
  asio::io_context io;
  auto [near, far] = stream::make_memory_stream_pair(io.get_executor());
  VlessPqStream pq(std::move(near), std::move(*client));
  return vexo::engine::test_support::run(io, [&]() -> asio::awaitable<IoResult<Bytes>> {
    // Write, shutdown and reads follow each other in one coroutine, so the memory stream has to
    // hold all of `wire` before the first read.
    if (!wire.empty()) (void)co_await far->write(wire);
    (void)co_await far->shutdown();
    Bytes out;
    Bytes buf(7);  // smaller than a record: what is left waits for the next read
    for (;;) {
      auto n = co_await pq.read_some(buf);
      if (!n) co_return std::unexpected(n.error());
      // Zero bytes is the clean end; a cut inside a record arrives as an error instead.
      if (*n == 0) co_return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }());
}

// Ends the stream after two whole records, before any byte, and at three points inside the first
// record; only the last three may fail.
TEST_P(PqRecords, EndsBetweenRecordsAreClean) {
  const RecordSetup setup = make_setup(GetParam(), Appearance::Random);
  auto server = server_records(setup);
  ASSERT_TRUE(server);
  Bytes two;
  ASSERT_TRUE(server->s2c.seal(pattern(30), two));
  ASSERT_TRUE(server->s2c.seal(pattern(20), two));
  auto whole = read_after(setup, two);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  Bytes want = pattern(30);
  const Bytes second = pattern(20);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(*whole, want);
  // A server that closes without sending a record is a clean end too, with nothing read.
  EXPECT_EQ(read_after(setup, {})->size(), 0u);
  // The first record is 5 + 30 + 16 = 51 bytes long. Keeping 3 stops in its header, 5 leaves a
  // full header with no body, and 30 leaves 25 of the 46 body bytes.
  const std::vector<std::pair<std::size_t, std::string>> cuts{
      {3, "EOF reading record header"}, {5, "EOF reading record body"}, {30, "EOF reading record body"}};
  for (const auto& [keep, text] : cuts) {
    auto cut = read_after(setup, Bytes(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(keep)));
    ASSERT_FALSE(cut.has_value()) << keep;
    EXPECT_EQ(cut.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(cut.error().message(), text);
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::vless::encryption
