// libFuzzer target: the VLESS encryption's readers of outside bytes. The
// first input byte picks the part:
//   0  the option text: a parse that succeeds holds only keys of 32 or
//      1184 bytes, one text each; the display form never shows a long
//      segment.
//   1  the server's reply to a fixed ClientHello: raw bytes (which must
//      fail at the ServerHello or wait for more), or a reply our test
//      server seals, broken as the input says (the ServerHello's nonce, a
//      changed part, the padding length, a cut), fed in pieces: it
//      completes exactly when nothing is broken, fails with the part's
//      text otherwise, and leaves no secret behind.
//   2  the records read by VlessPqStream from a scripted server: raw
//      bytes, or records sealed from the input's pieces (counters near
//      kMaxNonce when asked), one byte changed or the stream cut where the
//      input says: every whole record before the damage is handed out,
//      then a clean end at a record boundary, an error otherwise.

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/proxy/vless/encryption/pq_test_support.hpp"
#include "engine/proxy/vless/encryption/vless_pq_stream.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::vless::encryption;
using namespace vexo::engine::fuzz_support;
using vexo::engine::session::IoErrorKind;
namespace pq = vexo::engine::proxy::vless::encryption::test_support;
namespace crypto = vexo::engine::crypto;

void option_text(Bytes input) {
  const std::string text(input.begin(), input.end());
  auto parsed = parse_vless_encryption(text);
  if (parsed && *parsed) {
    const VlessEncryption& e = **parsed;
    check(!e.keys.empty() && e.keys.size() == e.key_texts.size());
    for (const auto& key : e.keys) check(key.size() == kX25519KeyBytes || key.size() == kMlKemKeyBytes);
    (void)connect_refusal(e);
  }
  const std::string shown = descriptor_display(text);
  std::size_t run = 0;
  for (const char c : shown) {
    run = c == '.' ? 0 : run + 1;
    check(run <= 24);
  }
}

// The fixed exchange: the server's key and what it read of the hello.
struct Exchange {
  pq::ServerKey key = pq::ServerKey::make(pq::KeyKind::X25519, 1);
  VlessEncryption encryption = pq::encryption_for(key, Appearance::Native);
  std::optional<pq::ServerView> view;
};

Exchange& exchange() {
  static Exchange e = [] {
    Exchange made;
    auto client = ClientHandshake::start(made.encryption,
                                         {.aead = crypto::AeadAlgorithm::Aes256Gcm, .random = pq::seeded_random(7)});
    check(client.has_value());
    auto view = pq::read_client_hello(made.key, Appearance::Native, crypto::AeadAlgorithm::Aes256Gcm,
                                      client->client_hello());
    check(view.has_value());
    made.view.emplace(std::move(*view));
    return made;
  }();
  return e;
}

void server_reply(FuzzInput& input) {
  Exchange& e = exchange();
  auto client = ClientHandshake::start(e.encryption,
                                       {.aead = crypto::AeadAlgorithm::Aes256Gcm, .random = pq::seeded_random(7)});
  check(client.has_value());
  const std::uint8_t mode = input.byte();
  const std::size_t piece = 1 + input.u16() % 2048;
  Bytes reply;
  std::optional<std::string> expected;  // the error; none: done (unless cut)
  std::size_t cut = SIZE_MAX;
  if (mode % 2 == 0) {
    reply = input.rest();
    expected = "ServerHello AEAD decrypt failed";
  } else {
    pq::ReplyOptions options;
    const std::uint8_t nonce = input.byte();
    if (nonce % 8 == 1) options.server_hello_nonce = nonce_of(nonce);
    options.padding_length = input.u16() % 17000;
    const std::uint8_t tamper = input.byte();
    options.tamper = tamper % 6 < 4 && (tamper & 0x80) ? tamper % 6 : -1;
    if (input.byte() % 4 == 0) cut = input.u16();
    auto made = pq::make_reply(*e.view, options, pq::seeded_random(input.byte()));
    check(made.has_value());
    reply = std::move(made->bytes);
    const std::size_t l = options.padding_length;
    if (options.server_hello_nonce != kMaxNonce || options.tamper == 0) {
      expected = "ServerHello AEAD decrypt failed";
    } else if (options.tamper == 1) {
      expected = "PeerAEAD decrypt failed at encryptedTicket (nonce=1)";
    } else if (options.tamper == 2) {
      expected = "PeerAEAD decrypt failed at encryptedLength (nonce=2)";
    } else if (l < kMinPeerPadding || l > kMaxPeerPadding) {
      expected = "peer padding ct length out of range: " + std::to_string(l);
    } else if (options.tamper == 3) {
      expected = "PeerAEAD decrypt failed at encryptedPadding (nonce=3)";
    }
  }
  // The bytes each failure needs before it shows.
  const std::size_t fails_after = !expected                                        ? reply.size()
                                  : *expected == "ServerHello AEAD decrypt failed" ? kServerHelloBytes
                                  : expected->find("Ticket") != std::string::npos  ? kServerHelloBytes + 32
                                  : expected->find("Padding") != std::string::npos ? reply.size()
                                                                                   : kServerHelloBytes + 32 + 18;
  if (cut < reply.size()) reply.resize(cut);
  std::optional<vexo::engine::session::IoError> failure;
  std::size_t at = 0;
  while (!client->done() && !failure && at < reply.size()) {
    const std::size_t n = std::min<std::size_t>({piece, client->wanted(), reply.size() - at});
    if (auto fed = client->feed(std::span(reply).subspan(at, n)); !fed) failure = fed.error();
    at += n;
  }
  if (reply.size() < fails_after) {
    check(!failure && !client->done() && client->wanted() > 0);
    return;
  }
  if (expected) {
    check(failure && failure->kind() == IoErrorKind::InvalidData && failure->message() == *expected);
  } else {
    check(!failure && client->done());
  }
  check(client->secrets_wiped());
}

RecordSetup record_setup(bool random, crypto::AeadAlgorithm aead) {
  RecordSetup s;
  s.aead = aead;
  for (std::size_t i = 0; i < kUnitedKeyBytes; ++i) s.united_key.data()[i] = static_cast<std::uint8_t>(i);
  s.c2s_context = Bytes(8, 1);
  s.s2c_context = Bytes(8, 2);
  s.s2c_nonce = nonce_of(3);
  if (random) {
    s.c2s_mask_iv = MaskIv{9};
    s.s2c_mask_iv = MaskIv{8};
  }
  return s;
}

asio::awaitable<void> records(asio::io_context& io, FuzzInput& input) {
  const std::uint8_t flags = input.byte();
  const RecordSetup setup = record_setup((flags & 1) != 0, flags & 2 ? crypto::AeadAlgorithm::Chacha20Poly1305
                                                                     : crypto::AeadAlgorithm::Aes256Gcm);
  const bool sealed = (flags & 4) != 0;
  const bool jump = (flags & 8) != 0;
  const std::size_t step = 1 + input.byte();
  Bytes cuts = input.take(2);
  Nonce near_max = kMaxNonce;
  near_max.back() = 0xfd;

  Bytes wire;
  Bytes expected;                   // what every whole record carries
  std::vector<std::size_t> ends;    // where each record ends on the wire
  std::vector<std::size_t> plains;  // the plaintext carried up to it
  std::size_t damage = SIZE_MAX;    // the first byte changed or cut off
  bool tampered = false;
  if (!sealed) {
    wire = input.rest();
  } else {
    auto server = server_records(setup);
    check(server.has_value());
    if (jump) server->s2c.set_nonce(near_max);
    const std::size_t tamper_at = input.u16();
    const std::size_t cut_at = input.u16();
    const bool tamper = (flags & 16) != 0, cut = (flags & 32) != 0;
    while (!input.empty()) {
      const Bytes piece = input.field();
      if (piece.empty()) continue;
      check(server->s2c.seal(piece, wire).has_value());
      expected.insert(expected.end(), piece.begin(), piece.end());
      ends.push_back(wire.size());
      plains.push_back(expected.size());
    }
    if (tamper && tamper_at < wire.size()) {
      wire[tamper_at] ^= 0x40;
      damage = tamper_at;
      tampered = true;
    }
    if (cut && cut_at < wire.size()) {
      wire.resize(cut_at);
      damage = std::min(damage, cut_at);
      tampered = tampered && tamper_at < cut_at;
    }
  }
  auto client = client_records(setup);
  check(client.has_value());
  VlessPqStream stream(scripted_stream(io, wire, std::move(cuts)), std::move(*client));
  if (jump) stream.set_nonces(Nonce{}, near_max);
  Bytes got;
  Bytes buf(step);
  std::optional<vexo::engine::session::IoError> error;
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) {
      error = n.error();
      break;
    }
    if (*n == 0) break;
    check(*n <= buf.size());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (error) {
    check(error->kind() == IoErrorKind::InvalidData || error->kind() == IoErrorKind::UnexpectedEof);
  }
  if (!sealed) co_return;
  // The records wholly before the damage come out whole.
  std::size_t intact = 0;
  for (std::size_t i = 0; i < ends.size() && ends[i] <= damage; ++i) intact = plains[i];
  check(got.size() >= intact &&
        std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(intact), expected.begin()));
  if (damage == SIZE_MAX) {
    check(!error && got == expected);
  } else if (!tampered && (damage == 0 || std::find(ends.begin(), ends.end(), damage) != ends.end())) {
    check(!error && got.size() == intact);  // cut between records: a clean end
  } else {
    check(error.has_value() && got.size() == intact);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  switch (input.byte() % 3) {
    case 0:
      option_text(input.rest());
      break;
    case 1:
      server_reply(input);
      break;
    case 2: {
      asio::io_context io;
      run(io, records(io, input));
      break;
    }
  }
  return 0;
}
