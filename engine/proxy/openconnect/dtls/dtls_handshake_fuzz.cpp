// libFuzzer target: the handshake fed arbitrary datagrams, in PSK mode and
// in Resume mode (first byte: the mode and, for Resume, the suite). The
// rest is a list of datagrams, each behind a two-byte length. Besides
// crashes it checks the bounds the handshake promises: at most 4 early
// epoch-1 records and 5 messages in reassembly, every flight a datagram of
// whole records at the handshake's version, and nothing but "continue"
// once the handshake has failed or finished.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/proxy/openconnect/dtls/handshake.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {
using namespace vexo::engine::proxy::openconnect;
using namespace vexo::engine::proxy::openconnect::dtls;
using vexo::engine::fuzz_support::check;

std::optional<DtlsHandshake> dtls_handshake_fuzz_make(std::uint8_t pick) {
  Random random;
  random.fill(0x11);
  if ((pick & 1) == 0) {
    const std::vector<std::uint8_t> psk(32, 0x42);
    auto made = DtlsHandshake::create(DtlsModePsk{{1, 2, 3, 4}}, psk, random);
    return made ? std::optional<DtlsHandshake>(std::move(*made)) : std::nullopt;
  }
  const auto suites = dtls_cipher_suites();
  const auto& suite = suites[2 + (pick >> 1) % (suites.size() - 2)];  // the named suites
  const std::vector<std::uint8_t> master(48, 0x33);
  auto made = DtlsHandshake::create(DtlsModeResume{&suite, {9, 8, 7}}, master, random);
  return made ? std::optional<DtlsHandshake>(std::move(*made)) : std::nullopt;
}

void dtls_handshake_fuzz_check_flight(DtlsHandshake& hs) {
  auto flight = hs.flight();
  check(flight.has_value());  // a flight is always sealed
  DatagramCursor cursor{*flight};
  std::size_t records = 0;
  for (;;) {
    auto parsed = parse_record(cursor);
    if (std::holds_alternative<RecordsEnd>(parsed)) break;
    check(std::holds_alternative<DtlsRecord>(parsed));                   // a flight holds whole records
    check(std::get<DtlsRecord>(parsed).header.version == hs.version());  // a flight keeps the version
    ++records;
  }
  check(records == 1 || records == 3);  // a flight is the hello or the second flight
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto hs = dtls_handshake_fuzz_make(data[0]);
  check(hs.has_value());  // the fixed modes are accepted
  dtls_handshake_fuzz_check_flight(*hs);
  std::size_t at = 1;
  bool over = false;
  while (at + 2 <= size) {
    const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    const std::size_t take = std::min(length, size - at);
    std::vector<std::uint8_t> datagram(data + at, data + at + take);
    at += take;
    auto step = hs->dtls_handshake(datagram);
    if (over) check(std::holds_alternative<HandshakeContinue>(step));  // an ended handshake takes nothing more
    if (handshake_failed(step) || handshake_done(step)) over = true;
    check(hs->early_records() <= 4);      // at most 4 early records
    check(hs->buffered_messages() <= 5);  // reassembly holds the expected message and four after it
    if (!over) dtls_handshake_fuzz_check_flight(*hs);
  }
  return 0;
}
