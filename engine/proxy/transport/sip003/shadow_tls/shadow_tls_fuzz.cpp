// libFuzzer target: the shadow-tls readers. The first byte picks the part:
// is_tls13_server_hello over the raw input; or the handshake reader or the
// data stream over a server's records that the target builds (and tags)
// itself from the input's script, fed in pieces the input chooses. The
// readers must hand out exactly what the script says they should: tagged
// handshake records unwrapped and the rest as they came; data payloads in
// order, leftovers and other records skipped, a wrong tag refused, the end
// clean only between records.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls.hpp"
#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls_test_server.hpp"
#include "engine/testing/fuzz_support.hpp"
#include "engine/testing/stream_checks.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::transport::sip003::shadow_tls;
using namespace vexo::engine::fuzz_support;
using test_server::bytes_of;
using vexo::engine::session::IoErrorKind;

constexpr std::string_view kPassword = "fuzz";

Bytes plain_record(std::uint8_t type, const Bytes& body) {
  Bytes out;
  test_server::put_header(out, type, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes server_hello(const ServerRandom& random, bool tls13) {
  Bytes body = {0x02, 0x00, 0x00, 0x00, 0x03, 0x03};
  body.insert(body.end(), random.begin(), random.end());
  const Bytes rest = tls13 ? Bytes{0x00, 0x13, 0x01, 0x00, 0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04}
                           : Bytes{0x00, 0xc0, 0x2f, 0x00};
  body.insert(body.end(), rest.begin(), rest.end());
  body[3] = static_cast<std::uint8_t>(body.size() - 4);
  return plain_record(0x16, body);
}

asio::awaitable<void> handshake(asio::io_context& io, FuzzInput& input) {
  Bytes cuts = input.field();
  const std::size_t step = input.u16();
  Bytes script;
  Bytes expected;
  std::optional<Hmac> running;
  std::array<std::uint8_t, 32> key{};
  std::optional<ServerRandom> random;
  bool tls13 = false;
  bool authenticated = false;
  bool garbage = false;
  while (!input.empty() && !garbage) {
    switch (input.byte() % 4) {
      case 0: {
        ServerRandom r{};
        const Bytes drawn = input.take(r.size());
        std::copy(drawn.begin(), drawn.end(), r.begin());
        tls13 = input.byte() % 2 == 0;
        const Bytes record = server_hello(r, tls13);
        script.insert(script.end(), record.begin(), record.end());
        expected.insert(expected.end(), record.begin(), record.end());
        random = r;
        running = hmac_new(bytes_of(kPassword), r, {});
        key = test_server::scramble_key(kPassword, r);
        break;
      }
      case 1: {
        const Bytes body = input.field();
        if (running && !body.empty()) {
          const Bytes record = test_server::handshake_record(*running, key, body);
          script.insert(script.end(), record.begin(), record.end());
          const Bytes unwrapped = plain_record(0x17, body);
          expected.insert(expected.end(), unwrapped.begin(), unwrapped.end());
          authenticated = true;
          break;
        }
        [[fallthrough]];
      }
      case 2: {
        // A record the server did not tag: handed on as it is. Short
        // bodies of other types stand for alerts and the like.
        std::uint8_t type = input.byte();
        const Bytes body = input.field();
        if (type == 0x16 && !body.empty() && body[0] == 0x02) type = 0x15;
        const Bytes record = plain_record(type, body);
        if (type == 0x17) {
          if (running && body.size() > kTagSize) running->update(std::span<const std::uint8_t>(body).subspan(kTagSize));
          authenticated = false;
        }
        script.insert(script.end(), record.begin(), record.end());
        expected.insert(expected.end(), record.begin(), record.end());
        break;
      }
      default: {
        const Bytes tail = input.rest();
        script.insert(script.end(), tail.begin(), tail.end());
        garbage = true;
      }
    }
  }
  auto stream = scripted_stream(io, script, std::move(cuts));
  ShadowTlsHandshakeReader reader(*stream, std::string(kPassword));
  const auto reading = co_await vexo::engine::test_support::read_until_end(reader, step);
  if (garbage) co_return;
  // An untagged record might carry a right tag by chance only.
  check(!reading.error && reading.bytes == expected);
  check(reader.server_random() == random && reader.tls13_selected() == (random && tls13));
  check(reader.authenticated() == authenticated);
}

asio::awaitable<void> data(asio::io_context& io, FuzzInput& input) {
  Bytes cuts = input.field();
  const std::size_t step = input.u16();
  ServerRandom random{};
  // The script's copies move on as it is built; the stream starts where
  // they started.
  const Hmac handshake_start = hmac_new(bytes_of(kPassword), random, {});
  const Hmac server_start = hmac_new(bytes_of(kPassword), random, bytes_of("S"));
  Hmac handshake = handshake_start;
  Hmac server = server_start;
  const auto key = test_server::scramble_key(kPassword, random);
  Bytes script;
  Bytes expected;
  bool leftovers = true;  // no data record yet
  std::optional<IoErrorKind> error;
  bool garbage = false;
  while (!input.empty() && !error && !garbage) {
    Bytes record;
    switch (input.byte() % 6) {
      case 0: {
        const Bytes payload = input.field();
        record = test_server::data_record(server, payload);
        expected.insert(expected.end(), payload.begin(), payload.end());
        leftovers = false;
        break;
      }
      case 1: {
        const Bytes payload = input.field();
        record = test_server::handshake_record(handshake, key, payload);
        if (!leftovers) error = IoErrorKind::InvalidData;
        break;
      }
      case 2: {
        std::uint8_t type = input.byte();
        if (type == 0x17) type = 0x15;
        record = plain_record(type, input.field());
        break;
      }
      case 3: {
        // A body too short for a tag.
        record = plain_record(0x17, input.take(input.byte() % kTagSize));
        error = IoErrorKind::InvalidData;
        break;
      }
      case 4: {
        record = test_server::data_record(server, input.field());
        record[5 + input.byte() % (record.size() - 5)] ^= 0x01;
        error = IoErrorKind::InvalidData;
        break;
      }
      default:
        record = input.rest();
        garbage = true;
    }
    script.insert(script.end(), record.begin(), record.end());
  }
  ShadowTlsDataStream stream(scripted_stream(io, script, std::move(cuts)), handshake_start,
                             hmac_new(bytes_of(kPassword), random, bytes_of("C")), server_start);
  const auto reading = co_await vexo::engine::test_support::read_until_end(stream, step);
  check(reading.bytes.size() <= expected.size() || garbage);
  check(std::equal(reading.bytes.begin(),
                   reading.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(reading.bytes.size(), expected.size())),
                   expected.begin()));
  if (garbage) co_return;
  if (error) {
    check(reading.error && reading.error->kind() == *error && reading.bytes == expected);
  } else {
    check(!reading.error && reading.bytes == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data_bytes, std::size_t size) {
  FuzzInput input(data_bytes, size);
  const std::uint8_t pick = input.byte() % 3;
  if (pick == 0) {
    const Bytes record = input.rest();
    (void)is_tls13_server_hello(record);
    return 0;
  }
  asio::io_context io;
  if (pick == 1) {
    run(io, handshake(io, input));
  } else {
    run(io, data(io, input));
  }
  return 0;
}
