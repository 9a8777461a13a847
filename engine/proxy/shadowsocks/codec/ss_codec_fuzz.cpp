// libFuzzer target: the Shadowsocks codec's decoders on what a peer sends.
// The first byte picks the cipher (bits 0-1: aes-128-gcm, 2022-blake3-
// aes-128-gcm, rc4-md5, or 2022-blake3-aes-128-gcm with users and identity
// headers) and the decoder (bits 2-3: ServerStream::open, ClientStream::open
// after a request, the server's and the client's packet decoding). Random
// bytes never pass a tag, so by default the input is a script the target
// seals as the peer would (payload pieces, the cuts the wire is fed in), and
// may flip one byte or cut the wire short; the second byte's bit 0 takes the
// input's bytes as the wire instead. Besides crashes it checks that a clean
// script reads back as exactly its payload, that a flipped byte under a tag
// is refused and nothing past it is handed out, and that a failed stream
// stays failed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/proxy/shadowsocks/codec/ss_test_support.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::proxy::shadowsocks::codec;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;

constexpr Cipher kCiphers[] = {Cipher::Aes128Gcm, Cipher::Blake3Aes128Gcm, Cipher::Rc4Md5, Cipher::Blake3Aes128Gcm};

// A fixed clock and a counter for random bytes: a seed replays the same.
// Each side counts from its own start, so their salts differ.
ContextPtr fixed_context(std::uint8_t start) {
  auto counter = std::make_shared<std::uint8_t>(start);
  return std::make_shared<Context>(CodecEnvironment{
      .random =
          [counter](std::span<std::uint8_t> out) {
            for (auto& b : out) b = ++*counter;
          },
      .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); }});
}

struct Setup {
  Cipher cipher;
  ServerConfig server;   // the server's keys
  ServerConfig client;   // the client's (with an identity key for users)
  UserManagerPtr users;  // for the identity-header variant
  UserPtr user;          // its one user
  SocksAddr target = *SocksAddr::domain("fuzz.test", 8443);
};

Setup make_setup(std::uint8_t choice) {
  using namespace vexo::engine::proxy::shadowsocks::codec::test_support;
  Setup s{.cipher = kCiphers[choice], .server = {}, .client = {}, .users = nullptr, .user = nullptr};
  s.server = test_config(s.cipher, 1);
  s.client = s.server;
  if (choice == 3) {
    auto user = make_user(s.cipher, "u", test_key_text(16, 2));
    check(user.has_value());
    auto manager = std::make_shared<UserManager>();
    manager->add(*user);
    s.user = *user;
    s.users = manager;
    auto client = make_server_config(s.cipher, test_key_text(16, 1) + ":" + test_key_text(16, 2));
    check(client.has_value());
    s.client = *client;
  }
  return s;
}

// Payload pieces: a field each, repeated by the next byte (so pieces reach
// past the chunk caps).
std::vector<Bytes> pieces(FuzzInput& in) {
  std::vector<Bytes> out(std::min<std::size_t>(in.byte() % 9, 8));
  for (auto& piece : out) {
    const Bytes unit = in.field();
    const std::size_t times = 1 + in.byte();
    for (std::size_t i = 0; i < times && !unit.empty(); ++i) piece.insert(piece.end(), unit.begin(), unit.end());
  }
  return out;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Damage {
  bool flip = false;
  std::size_t at = 0;
  std::uint8_t mask = 1;
  bool cut = false;
  std::size_t keep = 0;
};

Damage damage(FuzzInput& in, std::uint8_t flags) {
  Damage d;
  d.flip = (flags & 2) != 0;
  d.at = in.u16();
  d.mask = static_cast<std::uint8_t>(in.byte() | 1);
  d.cut = (flags & 4) != 0;
  d.keep = in.u16();
  return d;
}

// Applies the damage; answers where a flip landed (none when it did not).
std::optional<std::size_t> apply(const Damage& d, Bytes& wire) {
  std::optional<std::size_t> flipped;
  if (d.flip && !wire.empty()) {
    flipped = d.at % wire.size();
    wire[*flipped] ^= d.mask;
  }
  if (d.cut) wire.resize(std::min(wire.size(), d.keep));
  return flipped;
}

// Feeds `wire` in the cuts (cycled; 0 or none: the rest at once) and
// answers whether every call succeeded; a failure must stay.
template <class Stream>
bool feed(Stream& stream, const Bytes& wire, const Bytes& cuts, Bytes& plain) {
  std::size_t at = 0;
  for (std::size_t turn = 0; at < wire.size(); ++turn) {
    const std::size_t cut = cuts.empty() ? 0 : cuts[turn % cuts.size()];
    const std::size_t n = cut == 0 || turn > 4096 ? wire.size() - at : std::min<std::size_t>(cut, wire.size() - at);
    if (!stream.open(std::span(wire).subspan(at, n), plain)) {
      Bytes more;
      check(!stream.open(std::span(wire).first(std::min<std::size_t>(wire.size(), 1)), more));
      check(more.empty());
      return false;
    }
    at += n;
  }
  return true;
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// What every stream decoder must keep: a clean script reads back whole, a
// flip under a tag is refused, and nothing that was not sent comes out.
void judge(const Setup& s, bool ok, const Bytes& plain, const Bytes& payload, std::optional<std::size_t> flipped,
           bool cut) {
  if (!flipped && !cut) {
    check(ok);
    check(plain == payload);
    return;
  }
  if (is_stream_cipher(s.cipher)) return;  // no tag to refuse anything with
  check(is_prefix(plain, payload));
  if (flipped && !cut) check(!ok);
}

void server_stream(const Setup& s, FuzzInput& in, std::uint8_t flags) {
  const Bytes cuts = in.field();
  const auto parts = pieces(in);
  const Damage d = damage(in, flags);
  ServerStream server(s.server, fixed_context(100), s.users);
  Bytes wire, plain;
  Bytes payload;
  if ((flags & 1) != 0) {
    wire = in.rest();
    feed(server, wire, cuts, plain);
    return;
  }
  ClientStream client(s.client, fixed_context(0), s.target);
  if (parts.empty()) check(client.seal({}, wire).has_value());
  for (const auto& part : parts) check(client.seal(part, wire).has_value());
  payload = joined(parts);
  const auto flipped = apply(d, wire);
  const bool ok = feed(server, wire, cuts, plain);
  judge(s, ok, plain, payload, flipped, d.cut);
  if (ok && !flipped && !d.cut) check(server.destination() == s.target);
}

void client_stream(const Setup& s, FuzzInput& in, std::uint8_t flags) {
  const Bytes cuts = in.field();
  const auto parts = pieces(in);
  const Damage d = damage(in, flags);
  ClientStream client(s.client, fixed_context(0), s.target);
  Bytes request;
  check(client.seal(Bytes{1, 2, 3}, request).has_value());
  Bytes wire, plain;
  if ((flags & 1) != 0) {
    wire = in.rest();
    feed(client, wire, cuts, plain);
    return;
  }
  ServerStream server(s.server, fixed_context(100), s.users);
  Bytes ignored;
  check(server.open(request, ignored).has_value());
  for (const auto& part : parts) check(server.seal(part, wire).has_value());
  const Bytes payload = joined(parts);
  const auto flipped = apply(d, wire);
  judge(s, feed(client, wire, cuts, plain), plain, payload, flipped, d.cut);
}

void packets(const Setup& s, FuzzInput& in, std::uint8_t flags, bool at_server) {
  const Bytes payload = in.field();
  const Damage d = damage(in, flags);
  auto context = fixed_context(0);
  // An answer to the user of the identity-header variant is sealed with
  // that user's key.
  const UdpControl control{.client_session_id = 0x0102030405060708,
                           .server_session_id = 0x1111,
                           .packet_id = in.u16(),
                           .user = at_server ? nullptr : s.user};
  Bytes datagram;
  if ((flags & 1) != 0) {
    datagram = in.rest();
  } else {
    auto encoded = at_server ? encode_client_packet(s.client, *context, control, s.target, payload)
                             : encode_server_packet(s.server, *context, control, s.target, payload);
    check(encoded.has_value());
    datagram = *encoded;
  }
  const auto flipped = (flags & 1) != 0 ? std::nullopt : apply(d, datagram);
  auto decoded = at_server ? decode_client_packet(s.server, *fixed_context(100), s.users, datagram)
                           : decode_server_packet(s.client, *fixed_context(100), control, datagram);
  if ((flags & 1) != 0) return;
  if (!flipped && !d.cut) {
    check(decoded.has_value());
    check(decoded->payload == payload);
    check(decoded->address == s.target);
  } else if (!is_stream_cipher(s.cipher) && flipped) {
    check(!decoded.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t selector = in.byte();
  const std::uint8_t flags = in.byte();
  const Setup setup = make_setup(selector & 3);
  switch ((selector >> 2) & 3) {
    case 0:
      server_stream(setup, in, flags);
      break;
    case 1:
      client_stream(setup, in, flags);
      break;
    case 2:
      packets(setup, in, flags, true);
      break;
    default:
      packets(setup, in, flags, false);
      break;
  }
  return 0;
}
