// libFuzzer target: the VMess client's reading of what a server sends, the
// response header and then the body chunks. Random bytes never pass an AEAD
// tag, so by default the input is a script the target seals the way a
// server does (with fixed session keys): the response header's fields, then
// chunks, raw bytes, damaged chunks, oversized chunks and the end chunk; one
// mode bit takes the bytes as they are instead. Besides crashes it checks
// that a clean script reads back as exactly its payload, ended the way the
// script ends, and that the stream's buffered-bytes hint never promises more
// than the next read hands out.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/proxy/vmess/vmess_stream.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::vmess;
using vexo::engine::fuzz_support::Bytes;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;
using vexo::engine::fuzz_support::run;
using vexo::engine::fuzz_support::scripted_stream;

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

VmessSessionKeys session_keys(std::uint8_t security, bool aead) {
  VmessSessionKeys keys;
  for (int i = 0; i < 16; ++i) {
    keys.request_key[i] = static_cast<std::uint8_t>(i);
    keys.request_iv[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  keys.response_v = 0x5e;
  keys.is_aead = aead;
  keys.security = security;
  derive_response_keys(keys);
  return keys;
}

// The response header a server sends: `plain` is V, option, command,
// command length and whatever follows.
Bytes response_header(const VmessSessionKeys& keys, Bytes plain) {
  if (!keys.is_aead) {
    plain.resize(4);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    check(ctx != nullptr);
    check(EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, keys.response_key.data(), keys.response_iv.data()) ==
          1);
    check(EVP_EncryptUpdate(ctx, plain.data(), &len, plain.data(), 4) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return plain;
  }
  Bytes out{static_cast<std::uint8_t>(plain.size() >> 8), static_cast<std::uint8_t>(plain.size())};
  out.resize(18);
  const auto lk = vmess_kdf(keys.response_key, {text_bytes("AEAD Resp Header Len Key")});
  const auto li = vmess_kdf(keys.response_iv, {text_bytes("AEAD Resp Header Len IV")});
  check(aead_seal(kSecurityAes128Gcm, std::span(lk).first(16), std::span(li).first(12), {}, std::span(out).first(2),
                  std::span(out).subspan(2))
            .has_value());
  const auto hk = vmess_kdf(keys.response_key, {text_bytes("AEAD Resp Header Key")});
  const auto hi = vmess_kdf(keys.response_iv, {text_bytes("AEAD Resp Header IV")});
  const std::size_t n = plain.size();
  plain.resize(n + 16);
  check(aead_seal(kSecurityAes128Gcm, std::span(hk).first(16), std::span(hi).first(12), {}, std::span(plain).first(n),
                  std::span(plain).subspan(n))
            .has_value());
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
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
  if (header_flags & 1) plain[0] ^= 0x01;  // a version that does not match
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
  const VmessSessionKeys keys = session_keys(kSecurities[mode & 3], (mode & 4) == 0);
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
