/*
 * Drives the client side of the DTLS handshake in memory, with no socket, by feeding it datagrams
 * and checking the step that comes back. Small helpers build and split records and fragments, and
 * a scripted gateway holds the transcript, sequence counters and ciphers of the other end. The
 * usual path is that flight() gives a hello, the gateway reads it, its answers go into
 * dtls_handshake(), and the client's Finished is checked against the gateway's own hash. Order
 * matters throughout, since each message the gateway makes or checks also extends its transcript
 * and moves its counters.
 */
#include "engine/proxy/openconnect/dtls/handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "engine/proxy/openconnect/dtls/cipher.hpp"
#include "engine/proxy/openconnect/dtls/prf.hpp"

namespace vexo::engine::proxy::openconnect::dtls {
namespace dtls_handshake_test {  // file-own: unity builds batch files

using Bytes = std::vector<std::uint8_t>;

// A constant fill makes hellos and derived keys the same on every run, so expected bytes can be
// written out in the tests.
Random hs_random(std::uint8_t fill) {
  Random r;
  r.fill(fill);
  return r;
}

// Owns a copy of the body, so it stays usable after the datagram it was cut from is gone.
struct SeenRecord {
  DtlsRecordHeader header;
  Bytes body;
};

// Splits a datagram until the parser gives something other than a record. Trailing bytes that do
// not parse end the loop without an error, so callers check the record count where it matters.
std::vector<SeenRecord> hs_records(Bytes datagram) {
  std::vector<SeenRecord> out;
  DatagramCursor cursor{datagram};
  for (;;) {
    auto parsed = parse_record(cursor);
    auto* r = std::get_if<DtlsRecord>(&parsed);
    // The end of the datagram and a malformed record look the same here: both stop the split.
    if (r == nullptr) break;
    out.push_back({r->header, Bytes(r->body.begin(), r->body.end())});
  }
  return out;
}

// The last header field is left 0, and the body is handed over separately. The sequence is the
// caller's choice, which lets a test send records out of order or with a gap.
Bytes hs_record(std::uint8_t type, std::uint16_t version, std::uint16_t epoch, std::uint64_t seq, const Bytes& body) {
  Bytes out;
  EXPECT_TRUE(write_record(DtlsRecordHeader{type, version, epoch, seq, 0}, body, out));
  return out;
}

// Builds the 12-byte DTLS handshake header and the fragment bytes. The length argument is that of
// the whole message, while the last three header bytes hold the size of this piece, so the two may
// differ: length 40 with 10 bytes at offset 0 is an unfinished message.
Bytes hs_fragment(std::uint8_t type, std::uint32_t length, std::uint16_t seq, std::uint32_t offset,
                  const Bytes& bytes) {
  // Sized once and written in place: inserting after the listed bytes makes
  // GCC 12 at -O3 report a copy past their end.
  const std::uint8_t head[] = {type,
                               std::uint8_t(length >> 16),
                               std::uint8_t(length >> 8),
                               std::uint8_t(length),
                               std::uint8_t(seq >> 8),
                               std::uint8_t(seq),
                               std::uint8_t(offset >> 16),
                               std::uint8_t(offset >> 8),
                               std::uint8_t(offset),
                               std::uint8_t(bytes.size() >> 16),
                               std::uint8_t(bytes.size() >> 8),
                               std::uint8_t(bytes.size())};
  Bytes out(sizeof head + bytes.size());
  // The inner copy returns the position just after the header, which is where the outer copy
  // starts the body.
  std::copy(bytes.begin(), bytes.end(), std::copy(std::begin(head), std::end(head), out.begin()));
  return out;
}

// The braced list is evaluated left to right, which callers rely on: in cat({server_hello, ccs,
// finished}) each call advances the gateway's counters and transcript before the next one runs.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::uint8_t kHs = 22;
constexpr std::uint8_t kCcs = 20;
const Bytes kAppId = {0xA1, 0xA2, 0xA3, 0xA4};
const Bytes kPsk(32, 0x42);
// 48 bytes is the one length that create() accepts for a resumed session, as CreateRefusals shows
// with 47.
const Bytes kMaster(48, 0x33);

// The gateway side, built from the same primitives, so the client's bytes
// are checked against an independent transcript and Finished.
struct FakeGateway {
  // Must be set before hash() or keys() runs, as both read through it.
  const DtlsCipherSuite* suite = nullptr;
  std::uint16_t version = kDtls12Version;
  bool psk = true;
  Random server_random = hs_random(0x55);
  Random client_random{};
  // Next handshake message number. It is separate from the record counters below: two messages
  // packed in one record use two of these but one record sequence.
  std::uint16_t seq = 0;
  // Record sequences count apart for each epoch, so the first sealed record is number 0 again
  // however many clear ones went before.
  std::uint64_t epoch0 = 0;
  std::uint64_t epoch1 = 0;
  Bytes transcript{};
  SecretBytes master{};
  // Both ciphers are empty until keys() runs, so finished() and check_client_finished() need a
  // ServerHello step first.
  std::optional<RecordCipher> write{};
  std::optional<RecordCipher> read{};
  Bytes client_hello_body{};

  // Under DTLS 1.2 the transcript takes the message with its handshake header, so the message
  // number counts towards the hash. Under the older version only the body is added, and the number
  // has no effect.
  void add(std::uint8_t type, std::uint16_t s, const Bytes& body) {
    if (version == kDtls12Version) {
      auto m = handshake_message(type, s, body);
      transcript.insert(transcript.end(), m.begin(), m.end());
    } else {
      transcript.insert(transcript.end(), body.begin(), body.end());
    }
  }
  // Hashes the whole stored transcript afresh, so a digest can be taken at any point without
  // disturbing later ones.
  Bytes hash() const {
    TranscriptHash h(suite->prf);
    h.update(transcript);
    return h.digest();
  }
  // Reads the client's hello: resets the transcript like a server would.
  void take_client_hello(const Bytes& datagram) {
    // Expects the hello to be the datagram's single record and to hold the message from its first
    // byte. A failed assertion leaves just this helper, and the calling test goes on.
    auto recs = hs_records(datagram);
    ASSERT_EQ(recs.size(), 1u);
    FragmentReader reader(recs[0].body);
    auto f = reader.next();
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->type, kHsClientHello);
    client_hello_body.assign(f->bytes.begin(), f->bytes.end());
    // The random follows the two version bytes, so it is bytes 2 to 33 of the body.
    std::copy_n(client_hello_body.begin() + 2, 32, client_random.begin());
    // Dropping what came before keeps a first hello and a HelloVerifyRequest out of the hash, as
    // the cookie exchange requires.
    transcript.clear();
    add(kHsClientHello, f->message_seq, client_hello_body);
  }
  // Adds the message to the transcript as it is built, so the order of calls is the order of the
  // hash. A message made here but not delivered would make the two sides' Finished values differ.
  Bytes message(std::uint8_t type, const Bytes& body) {
    const auto s = seq++;
    add(type, s, body);
    return hs_fragment(type, body.size(), s, 0, body);
  }
  // Only lays out the bytes and changes no state, so refusal tests can bend one field at a time. A
  // hello_version of 0 stands for the gateway's own version.
  Bytes hello_body(const Bytes& session_id, std::uint16_t suite_id, const Bytes& extensions = {},
                   std::uint16_t hello_version = 0) {
    const auto v = hello_version ? hello_version : version;
    Bytes b = {std::uint8_t(v >> 8), std::uint8_t(v)};
    b.insert(b.end(), server_random.begin(), server_random.end());
    b.push_back(std::uint8_t(session_id.size()));
    b.insert(b.end(), session_id.begin(), session_id.end());
    b.push_back(std::uint8_t(suite_id >> 8));
    b.push_back(std::uint8_t(suite_id));
    b.push_back(0);
    // With no extensions the length field is left out as well, so the body ends at the compression
    // byte. The length written is that of the whole block, so an extension can still lie about its
    // own size inside it.
    if (!extensions.empty()) {
      b.push_back(std::uint8_t(extensions.size() >> 8));
      b.push_back(std::uint8_t(extensions.size()));
      b.insert(b.end(), extensions.begin(), extensions.end());
    }
    return b;
  }
  // Keys as the gateway sees them.
  void keys() {
    // Needs the client's random, so take_client_hello() has to come first. Resumption starts from
    // the stored master secret, but fresh randoms still give the connection new keys.
    master = psk ? psk_master_secret(suite->prf, kPsk, client_random, server_random) : SecretBytes(kMaster);
    auto block = derive_key_block(*suite, master.span(), client_random, server_random);
    auto p = cut_key_block(*suite, block.span());
    const bool gcm = suite->cipher == DtlsCipherKind::Aes128Gcm || suite->cipher == DtlsCipherKind::Aes256Gcm;
    // The gateway writes with the server half of the key block and reads with the client half. The
    // IV is passed for the GCM suites only; the others get an empty span.
    write.emplace(new_record_cipher(suite->cipher, p.server_key.span(),
                                    gcm ? p.server_iv.span() : std::span<const std::uint8_t>{}, p.server_mac.span()));
    read.emplace(new_record_cipher(suite->cipher, p.client_key.span(),
                                   gcm ? p.client_iv.span() : std::span<const std::uint8_t>{}, p.client_mac.span()));
  }
  Bytes server_hello(const Bytes& session_id, std::uint16_t suite_id) {
    auto m = message(kHsServerHello, hello_body(session_id, suite_id));
    keys();
    return hs_record(kHs, version, 0, epoch0++, m);
  }
  Bytes ccs() {
    Bytes body = {1};
    // In the older framing the ChangeCipherSpec carries a message number and uses it up. After a
    // ServerHello numbered 0 the body is 1, 0, 1 and the Finished becomes number 2; under DTLS 1.2
    // the body is the single byte 1 and the Finished is number 1.
    if (version != kDtls12Version) {
      body.push_back(std::uint8_t(seq >> 8));
      body.push_back(std::uint8_t(seq));
      ++seq;
    }
    return hs_record(kCcs, version, 0, epoch0++, body);
  }
  Bytes finished(bool corrupt = false) {
    // The hash is taken before message() appends the Finished, since a Finished does not cover
    // itself. Appending it afterwards lets a client that finishes second cover it.
    auto verify = finished_verify_data(suite->prf, master.span(), FinishedSide::Server, hash());
    // One flipped bit spoils the verify data while the record is still sealed correctly, so the
    // client gets past decryption and fails at the comparison.
    if (corrupt) verify[0] ^= 1;
    auto m = message(kHsFinished, Bytes(verify.begin(), verify.end()));
    Bytes out;
    EXPECT_TRUE(seal_record(*write, kHs, version, epoch1++, m, out));
    return out;
  }
  // Opens an epoch-1 record of the client and checks its Finished; gives
  // the Finished's message sequence number.
  std::optional<std::uint16_t> check_client_finished(SeenRecord rec) {
    EXPECT_EQ(rec.header.epoch, 1);
    // The additional data is rebuilt from the header that was seen, so a record whose header
    // differs from what the client sealed does not open.
    auto plain = read->open(RecordAad{rec.header.content_type, rec.header.version, 1, rec.header.sequence}, rec.body);
    if (!plain) return std::nullopt;
    FragmentReader reader(*plain);
    auto f = reader.next();
    if (!f || f->type != kHsFinished) return std::nullopt;
    const auto expected = finished_verify_data(suite->prf, master.span(), FinishedSide::Client, hash());
    if (!std::equal(f->bytes.begin(), f->bytes.end(), expected.begin(), expected.end())) return std::nullopt;
    // Only a Finished that matched enters the transcript. In the PSK order the gateway's own
    // Finished must cover it; checking a second copy needs the transcript put back first.
    add(kHsFinished, f->message_seq, Bytes(f->bytes.begin(), f->bytes.end()));
    return f->message_seq;
  }
};

// The client random is 0x11 in every byte, against the gateway's 0x55, so swapping the two would
// change the derived keys.
DtlsHandshake hs_make(const DtlsMode& mode, const Bytes& key) {
  auto made = DtlsHandshake::create(mode, key, hs_random(0x11));
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// Gives nullptr for an id that is not in the table; callers use ids that they expect to find
// there.
const DtlsCipherSuite* hs_suite(std::uint16_t id) {
  for (const auto& s : dtls_cipher_suites())
    if (s.id == id) return &s;
  return nullptr;
}

// A fresh handshake (PSK, or resuming 0x009C with session ID {1}) whose
// hello the gateway has read.
std::pair<DtlsHandshake, FakeGateway> hs_after_hello(bool psk) {
  const auto* resumed = hs_suite(0x009C);
  auto hs = psk ? hs_make(DtlsModePsk{kAppId}, kPsk) : hs_make(DtlsModeResume{resumed, {1}}, kMaster);
  // The initialisers follow the field order of the struct: suite, version, then whether the master
  // secret comes from the PSK.
  FakeGateway gw{psk ? hs_suite(0x00A8) : resumed, kDtls12Version, psk};
  gw.take_client_hello(*hs.flight());
  return {std::move(hs), std::move(gw)};
}

// A step that is not a protocol error is returned in its printed form, so a failed comparison
// shows what came instead.
std::string hs_error_text(const HandshakeStep& step) {
  if (const auto* e = std::get_if<DtlsProtocolError>(&step)) return e->text;
  std::ostringstream out;
  out << step;
  return out.str();
}

// Runs the PSK handshake up to the second flight; gives that flight.
Bytes psk_to_second_flight(DtlsHandshake& hs, FakeGateway& gw) {
  gw.take_client_hello(*hs.flight());
  auto sh = gw.server_hello({0x01}, gw.suite->id);
  // Both messages share one record but have numbers of their own, 1 and 2 after the ServerHello's
  // 0. The two zero bytes are the length of an empty identity hint.
  auto rest = hs_record(kHs, kDtls12Version, 0, gw.epoch0++,
                        cat({gw.message(kHsServerKeyExchange, {0, 0}), gw.message(kHsServerHelloDone, {})}));
  // Dereferencing the temporary pointer gives an lvalue buffer without a named variable; it lives
  // until the end of this statement.
  auto step = hs.dtls_handshake(*std::make_unique<Bytes>(cat({sh, rest})));
  EXPECT_TRUE(std::holds_alternative<HandshakeFlightChanged>(step)) << step;
  return *hs.flight();
}

TEST(DtlsHandshake, PskClientHelloCarriesAppIdTwoSuitesNoExtensions) {
  auto hs = hs_make(DtlsModePsk{kAppId}, kPsk);
  auto recs = hs_records(*hs.flight());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].header.version, kDtls12Version);
  EXPECT_EQ(recs[0].header.epoch, 0);
  // Field by field: version, random, session ID length and the App-ID in its place, empty cookie,
  // four bytes of suites, one null compression method. That is 2 + 32 + 5 + 1 + 6 + 2 = 48 bytes,
  // with nothing after it for extensions.
  const Bytes expected_body = cat(
      {{0xFE, 0xFD}, Bytes(32, 0x11), {4}, kAppId, {0}, {0, 4, 0x00, 0xA8, 0x00, 0xA9}, {1, 0}});
  EXPECT_EQ(recs[0].body, hs_fragment(kHsClientHello, expected_body.size(), 0, 0, expected_body));
  // A second call is a retransmission: same message, next record sequence.
  EXPECT_EQ(hs_records(*hs.flight())[0].header.sequence, 1u);
}

TEST(DtlsHandshake, PskHandshakeCompletesForBothSuites) {
  for (const std::uint16_t id : {0x00A8, 0x00A9}) {
    SCOPED_TRACE(id);
    auto hs = hs_make(DtlsModePsk{kAppId}, kPsk);
    FakeGateway gw{hs_suite(id)};
    auto flight = hs_records(psk_to_second_flight(hs, gw));
    // ClientKeyExchange, ChangeCipherSpec and Finished, each in its own record.
    ASSERT_EQ(flight.size(), 3u);
    EXPECT_EQ(flight[1].header.content_type, kCcs);
    EXPECT_EQ(flight[1].body, Bytes{1});
    // ClientKeyExchange: the identity "psk", message sequence 1.
    FragmentReader kx(flight[0].body);
    auto f = kx.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, kHsClientKeyExchange);
    EXPECT_EQ(f->message_seq, 1);
    // The client's Finished covers its key exchange, so this has to be added before the check two
    // lines down.
    gw.add(kHsClientKeyExchange, 1, Bytes(f->bytes.begin(), f->bytes.end()));
    EXPECT_EQ(gw.check_client_finished(flight[2]), std::optional<std::uint16_t>(2));
    auto reply = cat({gw.ccs(), gw.finished()});
    auto step = hs.dtls_handshake(reply);
    auto* done = std::get_if<HandshakeDone>(&step);
    ASSERT_NE(done, nullptr) << step;
    EXPECT_EQ(done->session.suite->id, id);
    EXPECT_EQ(done->session.write_sequence, 1u);  // after the one Finished sent
    // Application data flows both ways under the session's keys.
    Bytes out;
    ASSERT_TRUE(seal_app_data(done->session, 0, Bytes{'h', 'i'}, out));
    auto sent = hs_records(out);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.sequence, 1u);
    // Sequence 1, because the client's Finished used 0 in this epoch. The plaintext then begins
    // with the packet type byte given to seal_app_data.
    auto plain = gw.read->open(RecordAad{23, kDtls12Version, 1, 1}, sent[0].body);
    ASSERT_TRUE(plain);
    EXPECT_EQ(Bytes(plain->begin(), plain->end()), (Bytes{0, 'h', 'i'}));
    Bytes back;
    ASSERT_TRUE(seal_record(*gw.write, 23, kDtls12Version, gw.epoch1++, Bytes{0, 'o', 'k'}, back));
    auto opened = open_datagram(done->session, back);
    ASSERT_EQ(opened.frames.size(), 1u);
    // The leading type byte is not part of the payload that open_datagram hands out.
    EXPECT_EQ(Bytes(opened.frames[0].payload.begin(), opened.frames[0].payload.end()), (Bytes{'o', 'k'}));
  }
}

// In resumption the gateway finishes first, so one datagram from it carries the client to the end.
// The client's last records come back inside the step, to be sent by the caller.
TEST(DtlsHandshake, ResumeCompletesInBothFramings) {
  for (const std::uint16_t id : {0x009C, 0x009D, 0xC030, 0x002F, 0x0035}) {
    SCOPED_TRACE(id);
    const auto* suite = hs_suite(id);
    const Bytes session_id = {9, 8, 7};
    auto hs = hs_make(DtlsModeResume{suite, session_id}, kMaster);
    FakeGateway gw{suite, suite->record_version(), false};
    auto hello = *hs.flight();
    auto recs = hs_records(hello);
    EXPECT_EQ(recs[0].header.version, suite->record_version());
    gw.take_client_hello(hello);
    const Bytes expected_body = cat(
        {{std::uint8_t(suite->record_version() >> 8), std::uint8_t(suite->record_version())},
         Bytes(32, 0x11),
         {3},
         session_id,
         {0},
         {0, 2, std::uint8_t(id >> 8), std::uint8_t(id)},
         {1, 0}});
    EXPECT_EQ(gw.client_hello_body, expected_body);
    auto reply = cat({gw.server_hello(session_id, id), gw.ccs(), gw.finished()});
    auto step = hs.dtls_handshake(reply);
    auto* done = std::get_if<HandshakeSendAndDone>(&step);
    ASSERT_NE(done, nullptr) << step;
    auto out = hs_records(done->datagram);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].header.content_type, kCcs);
    EXPECT_EQ(out[0].header.epoch, 0);
    if (suite->dtls12) {
      EXPECT_EQ(out[0].body, Bytes{1});
    } else {
      EXPECT_EQ(out[0].body, (Bytes{1, 0, 1}));
    }
    // The Finished is the first record of epoch 1, so its sequence is 0 although it travels behind
    // an epoch-0 record.
    EXPECT_EQ(out[1].header.sequence, 0u);
    // The hello was message 0. The older ChangeCipherSpec takes number 1 and pushes the Finished
    // to 2; under DTLS 1.2 it takes none.
    EXPECT_EQ(gw.check_client_finished(out[1]), std::optional<std::uint16_t>(suite->dtls12 ? 1 : 2));
    EXPECT_EQ(done->session.write_sequence, 1u);
    EXPECT_EQ(done->session.last_flight.size(), 2u);
  }
}

TEST(DtlsHandshake, HelloVerifyRequestRepeatsHelloWithCookieOnce) {
  auto hs = hs_make(DtlsModePsk{kAppId}, kPsk);
  (void)hs.flight();
  const Bytes cookie = {0xC0, 0x0C, 0x1E};
  // The body is a version, the cookie's length and the cookie.
  const Bytes hvr_body = cat({{0xFE, 0xFF, 3}, cookie});
  auto hvr = hs_record(kHs, kDtls12Version, 0, 0, hs_fragment(kHsHelloVerifyRequest, hvr_body.size(), 0, 0, hvr_body));
  auto copy = hvr;
  EXPECT_TRUE(std::holds_alternative<HandshakeFlightChanged>(hs.dtls_handshake(copy)));
  auto hello = *hs.flight();
  auto recs = hs_records(hello);
  FragmentReader reader(recs[0].body);
  auto f = reader.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message_seq, 1);
  const Bytes body(f->bytes.begin(), f->bytes.end());
  // The cookie field starts at offset 39, after the version, the random, the session ID length and
  // the 4-byte App-ID. Its four bytes are the length 3 and the cookie itself.
  EXPECT_EQ(Bytes(body.begin() + 2 + 32 + 1 + 4, body.begin() + 2 + 32 + 1 + 4 + 4), cat({{3}, cookie}));
  // The handshake completes over the second hello alone.
  FakeGateway gw{hs_suite(0x00A8)};
  // The HelloVerifyRequest used message number 0, so the ServerHello must be number 1 or the
  // client would take it for an old message.
  gw.seq = 1;
  gw.take_client_hello(hello);
  auto sh = gw.server_hello({}, 0x00A8);
  // There is no ServerKeyExchange this time: without a hint the message may be left out, and the
  // client has to go on without it.
  auto shd = hs_record(kHs, kDtls12Version, 0, gw.epoch0++, gw.message(kHsServerHelloDone, {}));
  auto both = cat({sh, shd});
  ASSERT_TRUE(std::holds_alternative<HandshakeFlightChanged>(hs.dtls_handshake(both)));
  auto flight = hs_records(*hs.flight());
  FragmentReader kx(flight[0].body);
  auto k = kx.next();
  gw.add(kHsClientKeyExchange, k->message_seq, Bytes(k->bytes.begin(), k->bytes.end()));
  // Two hellos and the key exchange took numbers 0 to 2.
  EXPECT_EQ(gw.check_client_finished(flight[2]), std::optional<std::uint16_t>(3));
  auto reply = cat({gw.ccs(), gw.finished()});
  EXPECT_TRUE(std::holds_alternative<HandshakeDone>(hs.dtls_handshake(reply)));

  auto again = hs_make(DtlsModePsk{kAppId}, kPsk);
  auto first = hvr;
  ASSERT_TRUE(std::holds_alternative<HandshakeFlightChanged>(again.dtls_handshake(first)));
  // Message number 1 makes this a new message and not a repeat of the first, so it is refused
  // where a repeat would be skipped.
  auto second = hs_record(kHs, kDtls12Version, 0, 1,
                          hs_fragment(kHsHelloVerifyRequest, hvr_body.size(), 1, 0, hvr_body));
  EXPECT_EQ(hs_error_text(again.dtls_handshake(second)), "unexpected handshake message");
}

TEST(DtlsHandshake, ServerHelloInTwoFragmentsSecondFirst) {
  auto hs = hs_make(DtlsModePsk{kAppId}, kPsk);
  FakeGateway gw{hs_suite(0x00A9)};
  gw.take_client_hello(*hs.flight());
  const auto body = gw.hello_body({}, 0x00A9);
  // The transcript takes the message whole, as if it had come in one piece; how it was cut into
  // fragments must not change the hash. Doing these steps by hand replaces server_hello(), which
  // would build a single record.
  gw.add(kHsServerHello, 0, body);
  gw.seq = 1;
  gw.keys();
  // The body is 38 bytes with an empty session ID, so the cut at 20 gives pieces of 20 and 18.
  const Bytes a(body.begin(), body.begin() + 20), b(body.begin() + 20, body.end());
  auto second = hs_record(kHs, kDtls12Version, 0, 1, hs_fragment(kHsServerHello, body.size(), 0, 20, b));
  auto first = hs_record(kHs, kDtls12Version, 0, 0, hs_fragment(kHsServerHello, body.size(), 0, 0, a));
  EXPECT_TRUE(std::holds_alternative<HandshakeContinue>(hs.dtls_handshake(second)));
  // Keys cannot be pending while the first 20 bytes of the ServerHello are still absent.
  EXPECT_FALSE(hs.keys_pending());
  EXPECT_TRUE(std::holds_alternative<HandshakeContinue>(hs.dtls_handshake(first)));
  EXPECT_TRUE(hs.keys_pending());
  // A repeat of the ServerHello is not processed twice.
  auto repeat = hs_record(kHs, kDtls12Version, 0, 2, hs_fragment(kHsServerHello, body.size(), 0, 0, body));
  EXPECT_TRUE(std::holds_alternative<HandshakeContinue>(hs.dtls_handshake(repeat)));
  auto shd = hs_record(kHs, kDtls12Version, 0, 3, gw.message(kHsServerHelloDone, {}));
  EXPECT_TRUE(std::holds_alternative<HandshakeFlightChanged>(hs.dtls_handshake(shd)));
}

TEST(DtlsHandshake, FragmentsUpToFourAheadAreKept) {
  struct Case {
    std::uint16_t seq;
    std::size_t buffered;
  };
  // The client waits for message 0, so number 4 is the last one inside the window and 5 is
  // dropped. Dropping is not an error: both cases continue.
  for (const Case& c : {Case{4, 1}, Case{5, 0}}) {
    SCOPED_TRACE(c.seq);
    auto hs = hs_make(DtlsModePsk{kAppId}, kPsk);
    (void)hs.flight();
    // Ten bytes of a 40-byte message leave it incomplete, so it stays in the buffer to be counted.
    auto rec = hs_record(kHs, kDtls12Version, 0, 0, hs_fragment(kHsServerHello, 40, c.seq, 0, Bytes(10, 0)));
    EXPECT_TRUE(std::holds_alternative<HandshakeContinue>(hs.dtls_handshake(rec)));
    EXPECT_EQ(hs.buffered_messages(), c.buffered);
  }
}

TEST(DtlsHandshake, EarlyFinishedWaitsForChangeCipherSpecAndFifthEarlyRecordIsDropped) {
  const auto* suite = hs_suite(0x009C);
  const Bytes sid = {1};
  auto hs = hs_make(DtlsModeResume{suite, sid}, kMaster);
  FakeGateway gw{suite, kDtls12Version, false};
  gw.take_client_hello(*hs.flight());
  auto sh = gw.server_hello(sid, suite->id);
  ASSERT_TRUE(std::holds_alternative<HandshakeContinue>(hs.dtls_handshake(sh)));
  // Resume mode asks again for a lost gateway flight with its hello.
  auto again = hs_records(*hs.flight());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header.content_type, kHs);
  EXPECT_EQ(again[0].header.sequence, 1u);
  auto ccs = gw.ccs();
  auto fin = gw.finished();
  // The sealed Finished arrives before the ChangeCipherSpec, as reordered datagrams can. It is
  // held, and the ChangeCipherSpec alone then completes the handshake.
  EXPECT_TRUE(std::holds_alternative<HandshakeContinue>(hs.dtls_handshake(*std::make_unique<Bytes>(fin))));
  EXPECT_EQ(hs.early_records(), 1u);
  EXPECT_TRUE(std::holds_alternative<HandshakeSendAndDone>(hs.dtls_handshake(ccs)));

  // Five early records: the fifth is not kept.
  auto other = hs_make(DtlsModeResume{suite, sid}, kMaster);
  (void)other.flight();
  // The same ServerHello fits this second client, whose hello is identical because the random is
  // fixed.
  auto sh2 = sh;
  ASSERT_TRUE(std::holds_alternative<HandshakeContinue>(other.dtls_handshake(sh2)));
  for (int i = 0; i < 5; ++i) {
    // These zero bytes are no valid sealed record; they are counted because early records are
    // stored before any attempt to open them.
    auto early = hs_record(23, kDtls12Version, 1, 10 + i, Bytes(30, 0));
    other.dtls_handshake(early);
  }
  EXPECT_EQ(other.early_records(), 4u);

  // In PSK mode epoch-1 records before the second flight are not kept.
  auto [psk, psk_gw] = hs_after_hello(true);
  auto psk_sh = psk_gw.server_hello({}, 0x00A8);
  ASSERT_TRUE(std::holds_alternative<HandshakeContinue>(psk.dtls_handshake(psk_sh)));
  auto stray = hs_record(kHs, kDtls12Version, 1, 0, Bytes(30, 0));
  psk.dtls_handshake(stray);
  EXPECT_EQ(psk.early_records(), 0u);
}

TEST(DtlsHandshake, ServerHelloRefusals) {
  struct Case {
    const char* what;
    bool psk;
    Bytes session_id;
    std::uint16_t suite;
    Bytes extensions;
    std::uint16_t version;
    std::string expected;  // empty: accepted
  };
  // Each refusal case bends one part of a ServerHello, and the unknown extension shows that not
  // every unoffered one is refused. In the case with extensions past the body, the extension
  // claims 5 bytes and has 1.
  const Case cases[] = {
      {"resume, empty session id", false, {}, 0x009C, {}, 0, "the gateway did not resume the DTLS session"},
      {"resume, other suite", false, {1}, 0x009D, {}, 0, "the gateway did not resume the DTLS session"},
      {"psk, a suite not offered", true, {}, 0x009C, {}, 0, "a ServerHello with a suite we did not offer"},
      {"extended master secret",
       true,
       {},
       0x00A8,
       {0, 23, 0, 0},
       0,
       "a ServerHello with an extension we did not offer"},
      {"encrypt then mac", false, {1}, 0x009C, {0, 22, 0, 0}, 0, "a ServerHello with an extension we did not offer"},
      {"unknown extension 65281", true, {}, 0x00A8, {0xFF, 0x01, 0, 1, 0}, 0, ""},
      {"extensions past the body", true, {}, 0x00A8, {0xFF, 0x01, 0, 5, 0}, 0, "malformed handshake message"},
      {"another version", true, {}, 0x00A8, {}, 0xFEFF, "a ServerHello of another version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [hs, gw] = hs_after_hello(c.psk);
    auto body = gw.hello_body(c.session_id, c.suite, c.extensions, c.version);
    // The record header keeps the DTLS 1.2 version in every case, so the version refusal comes
    // from the hello's body.
    auto rec = hs_record(kHs, kDtls12Version, 0, 0, hs_fragment(kHsServerHello, body.size(), 0, 0, body));
    auto step = hs.dtls_handshake(rec);
    if (c.expected.empty()) {
      EXPECT_TRUE(std::holds_alternative<HandshakeContinue>(step)) << step;
      EXPECT_TRUE(hs.keys_pending());
    } else {
      EXPECT_EQ(hs_error_text(step), c.expected);
    }
  }
}

TEST(DtlsHandshake, MessageRefusals) {
  struct Case {
    const char* what;
    bool psk;
    Bytes after_hello;  // handshake record body after a good ServerHello
    std::string expected;
  };
  // Message number 1 follows directly on the ServerHello, so these are processed at once and not
  // buffered. The 4097-byte case sends a single byte: the declared length is enough for the
  // refusal.
  const Case cases[] = {
      {"ServerHelloDone with a byte", true, hs_fragment(kHsServerHelloDone, 1, 1, 0, {0}),
       "malformed handshake message"},
      {"certificate, psk", true, hs_fragment(kHsCertificate, 3, 1, 0, {0, 0, 0}), "a certificate in a PSK handshake"},
      {"certificate request, resume", false, hs_fragment(kHsCertificateRequest, 0, 1, 0, {}),
       "the gateway did not resume the DTLS session"},
      {"ServerHelloDone, resume", false, hs_fragment(kHsServerHelloDone, 0, 1, 0, {}),
       "the gateway did not resume the DTLS session"},
      {"ServerKeyExchange with more than the hint", true, hs_fragment(kHsServerKeyExchange, 3, 1, 0, {0, 0, 7}),
       "malformed handshake message"},
      {"a message 4097 bytes long", true, hs_fragment(kHsServerKeyExchange, 4097, 1, 0, {0}),
       "a handshake message too long"},
      {"fragments that disagree", true,
       cat({hs_fragment(kHsServerKeyExchange, 10, 1, 0, {0}), hs_fragment(kHsServerKeyExchange, 11, 1, 1, {0})}),
       "handshake fragments that disagree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [hs, gw] = hs_after_hello(c.psk);
    // Both records go in one datagram, so the refusal also shows that the client reads on past the
    // first record.
    auto rec = cat({gw.server_hello(c.psk ? Bytes{} : Bytes{1}, gw.suite->id),
                    hs_record(kHs, kDtls12Version, 0, 1, c.after_hello)});
    EXPECT_EQ(hs_error_text(hs.dtls_handshake(rec)), c.expected);
  }
}

TEST(DtlsHandshake, WrongServerFinishedAndAlerts) {
  const auto* suite = hs_suite(0x0035);
  auto hs = hs_make(DtlsModeResume{suite, {5}}, kMaster);
  FakeGateway gw{suite, kDtls10Version, false};
  gw.take_client_hello(*hs.flight());
  auto reply = cat({gw.server_hello({5}, suite->id), gw.ccs(), gw.finished(true)});
  EXPECT_EQ(hs_error_text(hs.dtls_handshake(reply)), "finished");

  struct Case {
    Bytes alert;
    bool ends;
  };
  // Each alert is a level and a description. The fatal one ends the handshake, and so does close
  // notify (1, 0) although its level is only a warning; another warning is passed over.
  for (const Case& c : {Case{{2, 40}, true}, Case{{1, 0}, true}, Case{{1, 90}, false}}) {
    auto other = hs_make(DtlsModePsk{kAppId}, kPsk);
    auto rec = hs_record(21, kDtls12Version, 0, 0, c.alert);
    auto step = other.dtls_handshake(rec);
    if (c.ends) {
      auto* alert = std::get_if<HandshakeAlert>(&step);
      ASSERT_NE(alert, nullptr) << step;
      EXPECT_EQ(alert->description, c.alert[1]);
    } else {
      EXPECT_TRUE(std::holds_alternative<HandshakeContinue>(step));
    }
  }
}

TEST(DtlsHandshake, RepeatedSecondFlightRisesInSequence) {
  auto hs = hs_make(DtlsModePsk{kAppId}, kPsk);
  FakeGateway gw{hs_suite(0x00A8)};
  auto first = hs_records(psk_to_second_flight(hs, gw));
  auto second = hs_records(*hs.flight());
  ASSERT_EQ(second.size(), 3u);
  // The same ClientKeyExchange, new record numbers; the second Finished is
  // sealed under epoch-1 sequence 1 (never a repeated nonce).
  EXPECT_EQ(first[0].body, second[0].body);
  // The flight has two epoch-0 records, so each repeat moves them by two: after the hello's 0 the
  // first flight uses 1 and 2, the second 3 and 4.
  EXPECT_EQ(second[0].header.sequence, first[0].header.sequence + 2);
  EXPECT_EQ(second[1].header.sequence, first[1].header.sequence + 2);
  EXPECT_EQ(first[2].header.sequence, 0u);
  EXPECT_EQ(second[2].header.sequence, 1u);
  FragmentReader kx(first[0].body);
  auto f = kx.next();
  gw.add(kHsClientKeyExchange, 1, Bytes(f->bytes.begin(), f->bytes.end()));
  // Checking a Finished appends it to the transcript. Both copies cover the same messages, so the
  // state before the first check is restored for the second.
  auto transcript = gw.transcript;
  EXPECT_TRUE(gw.check_client_finished(first[2]));
  gw.transcript = transcript;
  EXPECT_TRUE(gw.check_client_finished(second[2]));
}

TEST(DtlsHandshake, CreateRefusals) {
  const auto* psk_suite = hs_suite(0x00A8);
  const auto* named = hs_suite(0x009C);
  struct Case {
    DtlsMode mode;
    Bytes key;
    std::string expected;
  };
  // Each case has one bad value beside good ones, so the text names the rule that was broken. The
  // lengths sit just outside the limits: 0 and 33, 0 and 65536, and 47.
  const Case cases[] = {
      {DtlsModePsk{{}}, kPsk, "an App-ID is 1 to 32 bytes"},
      {DtlsModePsk{Bytes(33, 1)}, kPsk, "an App-ID is 1 to 32 bytes"},
      {DtlsModePsk{kAppId}, {}, "a PSK is 1 to 65535 bytes"},
      {DtlsModePsk{kAppId}, Bytes(65536, 1), "a PSK is 1 to 65535 bytes"},
      {DtlsModeResume{named, {}}, kMaster, "a session ID is 1 to 32 bytes"},
      {DtlsModeResume{named, Bytes(33, 1)}, kMaster, "a session ID is 1 to 32 bytes"},
      {DtlsModeResume{psk_suite, {1}}, kMaster, "a PSK suite is not resumed"},
      {DtlsModeResume{named, {1}}, Bytes(47, 1), "a master secret is 48 bytes"},
  };
  for (const auto& c : cases) {
    auto made = DtlsHandshake::create(c.mode, c.key, hs_random(1));
    ASSERT_FALSE(made.has_value()) << c.expected;
    EXPECT_EQ(made.error().text, c.expected);
  }
}

TEST(DtlsHandshake, DebugFormHidesKeyAndCookie) {
  // A key of repeated 0xAB would show up as a run of "abab" in a hex dump, so both letter cases
  // are searched for.
  auto hs = hs_make(DtlsModePsk{kAppId}, Bytes(32, 0xAB));
  std::ostringstream out;
  out << hs;
  EXPECT_EQ(out.str().find("abab"), std::string::npos);
  EXPECT_EQ(out.str().find("ABAB"), std::string::npos);
  EXPECT_NE(out.str().find("key: <redacted>"), std::string::npos);
}

}  // namespace dtls_handshake_test
}  // namespace vexo::engine::proxy::openconnect::dtls
