// libFuzzer target: the VMess client's reading of what a server sends, the
// response header and then the body chunks. Random bytes never pass an AEAD
// tag, so by default the input is a script the target seals the way a
// server does (with fixed session keys): the response header's fields, then
// chunks, raw bytes, damaged chunks, oversized chunks and the end chunk; one
// mode bit takes the bytes as they are instead. Besides crashes it checks
// that a clean script reads back as exactly its payload, ended the way the
// script ends, and that the stream's buffered-bytes hint never promises more
// than the next read hands out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/proxy/vmess/vmess_stream.hpp"
#include "engine/proxy/vmess/vmess_test_support.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::vmess;
using namespace vexo::engine::fuzz_support;

Bytes response_header(const VmessSessionKeys& keys, Bytes plain) {
  auto header = server_response_header(keys, std::move(plain));
  check(header.has_value());
  return *std::move(header);
}

// What the script makes: the wire, and for a clean one the payload it
// carries and whether it ends with the end chunk.
struct Script {
  Bytes wire;
  Bytes payload;
  bool clean = true;
  bool ended = false;
};

Script make_script(const VmessSessionKeys& keys, FuzzInput& input) {
  Script s;
  std::optional<VmessAeadCipher> to_client;
  if (keys.security != kSecurityNone) to_client.emplace(keys.security, keys.response_key, keys.response_iv);
  auto chunk = [&](Bytes body) {
    const std::size_t text = body.size();
    if (to_client) {
      body.resize(text + kTagBytes);
      check(to_client->seal(std::span(body).first(text), std::span(body).subspan(text)).has_value());
    }
    s.wire.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    s.wire.push_back(static_cast<std::uint8_t>(body.size()));
    s.wire.insert(s.wire.end(), body.begin(), body.end());
    return body.size();
  };

  const std::uint8_t header_flags = input.byte();
  Bytes plain{keys.response_v, input.byte(), 0, 0};
  if (header_flags & 1) plain[0] ^= 0x01;         // a version that does not match
  if (header_flags & 2) plain[2] = input.byte();  // a command
  const Bytes extra = input.take(header_flags >> 4);
  plain.insert(plain.end(), extra.begin(), extra.end());
  s.clean = (plain[0] == keys.response_v && plain[2] == 0);
  const Bytes header = response_header(keys, std::move(plain));
  s.wire.insert(s.wire.end(), header.begin(), header.end());

  while (!input.empty() && !s.ended) {
    const std::uint8_t op = input.byte();
    switch (op % 5) {
      case 0: {  // a chunk of the next bytes
        Bytes body = input.field();
        if (body.empty()) break;  // would be the end chunk
        s.payload.insert(s.payload.end(), body.begin(), body.end());
        chunk(std::move(body));
        break;
      }
      case 1: {  // raw bytes
        const Bytes raw = input.field();
        s.wire.insert(s.wire.end(), raw.begin(), raw.end());
        s.clean = s.clean && raw.empty();
        break;
      }
      case 2: {  // a chunk with one byte changed after sealing
        const std::size_t at = s.wire.size();
        const std::size_t sealed = chunk(input.field());
        const std::size_t pos = input.u16() % (sealed + 2);
        const std::uint8_t flip = input.byte() | 1;
        s.wire[at + pos] ^= flip;
        s.clean = false;
        break;
      }
      case 3: {  // a large chunk of one byte value, possibly over the limit
        const std::size_t n = 1 + input.u16() % (kMaxReadChunk + 64);
        Bytes body(n, input.byte());
        const std::size_t sealed = chunk(body);
        if (sealed > kMaxReadChunk) {
          s.clean = false;
        } else {
          s.payload.insert(s.payload.end(), body.begin(), body.end());
        }
        break;
      }
      case 4:  // the end chunk
        chunk({});
        s.ended = true;
        break;
    }
    if (!s.clean) break;
  }
  // Whatever follows the end, or damaged bytes, is raw.
  const Bytes rest = input.rest();
  s.wire.insert(s.wire.end(), rest.begin(), rest.end());
  return s;
}

std::size_t read_size(std::uint8_t b) {
  if (b == 0) return kMaxReadChunk;
  if (b < 128) return b;
  return static_cast<std::size_t>(b - 127) * 512;
}

asio::awaitable<void> read_all(asio::io_context& io, VmessSessionKeys keys, bool one_chunk, std::size_t size,
                               Bytes cuts, Script script) {
  auto wire = scripted_stream(io, script.wire, std::move(cuts));
  VmessStream stream(std::move(wire), keys);
  Bytes got;
  Bytes buf(size);
  bool clean_end = false;
  for (;;) {
    const std::size_t hint = stream.buffered_bytes();
    // Named, not two co_awaits in a conditional (GCC 12).
    auto read = one_chunk ? stream.read_chunk(buf) : stream.read_some(buf);
    auto n = co_await std::move(read);
    if (!n) break;
    if (hint > 0) check(*n >= std::min(hint, buf.size()));
    if (*n == 0) {
      clean_end = true;
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (!script.clean) co_return;
  check(got == script.payload);
  // Only the end chunk ends the stream cleanly; anything else is an error.
  check(clean_end == script.ended);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  constexpr std::uint8_t kSecurities[] = {kSecurityNone, kSecurityAes128Gcm, kSecurityChacha20Poly1305, kSecurityNone};
  const VmessSessionKeys keys = fixed_session_keys(kSecurities[mode & 3], (mode & 4) == 0);
  const bool raw = mode & 8;
  const bool one_chunk = mode & 16;
  const std::size_t buffer = read_size(input.byte());
  Bytes cuts = input.take(2);
  Script script;
  if (raw) {
    script.wire = input.rest();
    script.clean = false;
  } else {
    script = make_script(keys, input);
  }
  asio::io_context io;
  run(io, read_all(io, keys, one_chunk, buffer, std::move(cuts), std::move(script)));
  return 0;
}
