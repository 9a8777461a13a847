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
#include "engine/tls13/handshake_fuzz_test_support.hpp"
#include "engine/tls13/tls13.hpp"
#include "engine/tls13/tls13_fuzz_test_support.hpp"

namespace {

using namespace vexo::engine;
using namespace vexo::engine::tls13;
using fuzz_support::check;
using fuzz_support::FuzzInput;
using testing::fuzz_client_config;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t selector = input.byte();
  const std::size_t budget = testing::kFuzzFixedOutput + testing::kFuzzOutputPerInputByte * size;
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
  testing::fuzz_handshake_pieces(handshake, input, budget, [](const TlsError&) {});
  check(!handshake.done() || handshake.summary().group != 0);
  return 0;
}
