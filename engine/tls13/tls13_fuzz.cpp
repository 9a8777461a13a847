// libFuzzer target: arbitrary server bytes into our TLS 1.3 client. The
// first byte picks the way in and the profile:
// - even: raw records into a fresh Tls13Connection, in pieces the input
//   sizes (a 16-bit length, then the bytes), then the end of the stream;
// - odd: handshake messages fed straight to a ClientHandshake, each piece
//   behind an epoch byte and a 16-bit length.
// Every random byte of the client is drawn from a fixed sequence, so a
// seed can carry a server flight that matches the client's keys (and so
// reach the encrypted records and the messages after the handshake). The
// verifier accepts everything. Besides crashes it checks that the output
// stays bounded by the input, that a failure is final, and that no
// plaintext appears before the handshake is done.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/testing/fuzz_support.hpp"
#include "engine/tls13/handshake.hpp"
#include "engine/tls13/tls13.hpp"

namespace {

using namespace vexo::engine;
using namespace vexo::engine::tls13;
using fuzz_support::check;
using fuzz_support::FuzzInput;

class AcceptEverything final : public CertificateVerifier {
 public:
  TlsResult<void> verify_chain(const std::vector<Bytes>&, const std::string&) const override { return {}; }
  TlsResult<void> verify_signature(std::uint16_t, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                   std::span<const std::uint8_t>) const override {
    return {};
  }
  bool accepts_unoffered_scheme(std::uint16_t) const override { return true; }
};

constexpr BrowserFingerprint kProfiles[] = {BrowserFingerprint::Chrome131, BrowserFingerprint::Ios26,
                                            BrowserFingerprint::ChromeAndroid149, BrowserFingerprint::Edge150,
                                            BrowserFingerprint::Firefox152, BrowserFingerprint::ChromeQuic154};

// The byte budget of what the client may write: its hellos and flight,
// and per input byte at most a few (KeyUpdate answers, the alert).
constexpr std::size_t kFixedOutput = 16 * 1024;
constexpr std::size_t kOutputPerInputByte = 8;

// The config the seeds were made for (engine/tls13/fuzz_seeds).
ClientConfig fuzz_client_config(std::uint8_t selector) {
  ClientConfig config;
  config.fingerprint = kProfiles[(selector >> 1) % std::size(kProfiles)];
  config.server_name = "fuzz.vexo.local";
  config.alpn = {"h2", "http/1.1"};
  config.verifier = std::make_shared<AcceptEverything>();
  if (config.fingerprint == BrowserFingerprint::ChromeQuic154) config.quic_transport_parameters = Bytes{0x01, 0x02};
  auto counter = std::make_shared<std::uint64_t>(0x5eed);
  config.random = [counter](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      *counter = *counter * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(*counter >> 56);
    }
    return true;
  };
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t selector = input.byte();
  const std::size_t budget = kFixedOutput + kOutputPerInputByte * size;
  ClientConfig config = fuzz_client_config(selector);

  if ((selector & 1) == 0) {
    if (config.quic_transport_parameters) return 0;  // QUIC has no records
    auto connection = Tls13Connection::create(std::move(config));
    check(connection.has_value());
    Tls13Connection& c = **connection;
    Bytes out;
    c.take_output(out);
    bool failed = false;
    while (!input.empty() && !failed) {
      const Bytes piece = input.take(input.u16());
      failed = !c.feed(piece);
      c.take_output(out);
      check(out.size() <= budget);
      check(c.handshake_done() || c.plaintext_available() == 0);
      check(c.plaintext_available() <= size);
      Bytes plain(c.plaintext_available());
      check(c.read_plaintext(plain) == plain.size());
      if (c.handshake_done() && !failed) {
        failed = !c.write_plaintext(plain);
        c.take_output(out);
      }
    }
    if (failed) {
      check(!c.feed(Bytes{0x17, 0x03, 0x03, 0x00, 0x00}));
      check(!c.write_plaintext(Bytes{1}));
    } else {
      (void)c.feed_eof();
      c.close();
    }
    c.take_output(out);
    check(out.size() <= budget);
    check(c.take_unprocessed().size() <= size);
    return 0;
  }

  ClientHandshake handshake(std::move(config));
  check(handshake.start().has_value());
  std::size_t sent = 0;
  const auto drain = [&] {
    while (auto event = handshake.next_event()) sent += event->data.size();
    check(sent <= budget);
  };
  drain();
  while (!input.empty()) {
    const auto epoch = static_cast<Epoch>(input.byte() % 3);
    const Bytes piece = input.take(input.u16());
    const bool ok = handshake.feed(epoch, piece).has_value();
    drain();
    check(ok || handshake.failed());
    if (!ok) {
      check(!handshake.feed(handshake.read_epoch(), {}).has_value());
      break;
    }
  }
  check(!handshake.done() || handshake.summary().group != 0);
  return 0;
}
