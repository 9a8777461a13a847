#pragma once
// For tests and the fuzz target (header-only): the server's side of the
// handshake on our own primitives, so that the client's reader meets
// replies that are right or broken in a chosen way; server keys from fixed
// seeds; a seeded random source. (The independent server is the node
// oracle, pq_oracle_server.hpp.)

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <random>
#include <string>

#include "base/encoding/base64.hpp"
#include "engine/crypto/mlkem768.hpp"
#include "engine/proxy/vless/encryption/pq_handshake.hpp"

namespace vexo::engine::proxy::vless::encryption::test_support {

// Not secure: the same bytes for the same seed.
inline RandomSource seeded_random(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine](std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>((*engine)());
  };
}

// A random source that hands out `script` and then zeros.
inline RandomSource scripted_random(Bytes script) {
  auto rest = std::make_shared<Bytes>(std::move(script));
  return [rest](std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) {
      b = rest->empty() ? 0 : rest->front();
      if (!rest->empty()) rest->erase(rest->begin());
    }
  };
}

enum class KeyKind : std::uint8_t { X25519, MlKem768 };

// The server's long-term key from a seed byte.
struct ServerKey {
  KeyKind kind = KeyKind::X25519;
  Bytes public_key;         // 32 or 1184 bytes
  Bytes x25519_secret;      // X25519
  Bytes decapsulation_key;  // ML-KEM-768

  static ServerKey make(KeyKind kind, std::uint8_t seed) {
    ServerKey key;
    key.kind = kind;
    if (kind == KeyKind::X25519) {
      X25519Keys pair;
      x25519_keys(seeded_random(seed), pair);
      key.x25519_secret.assign(pair.secret.data(), pair.secret.data() + kX25519Bytes);
      key.public_key.assign(pair.public_key.begin(), pair.public_key.end());
    } else {
      std::array<std::uint8_t, 32> d{}, z{};
      d.fill(seed);
      z.fill(static_cast<std::uint8_t>(seed ^ 0x5a));
      const crypto::MlKem768KeyPair pair = crypto::mlkem768_keygen(d, z);
      key.public_key.assign(pair.encapsulation_key.begin(), pair.encapsulation_key.end());
      key.decapsulation_key.assign(pair.decapsulation_key.begin(), pair.decapsulation_key.end());
    }
    return key;
  }
  // As the option text carries it.
  std::string text() const { return encoding::base64_encode(public_key, encoding::Base64Alphabet::UrlSafe, false); }
};

inline const char* appearance_name(Appearance appearance) {
  switch (appearance) {
    case Appearance::Native:
      return "native";
    case Appearance::Xorpub:
      return "xorpub";
    case Appearance::Random:
      return "random";
  }
  return "?";
}

inline VlessEncryption encryption_for(const ServerKey& key, Appearance appearance) {
  VlessEncryption e;
  e.keys = {key.public_key};
  e.key_texts = {key.text()};
  e.appearance = appearance;
  return e;
}

using Failure = std::unexpected<std::string>;

// What the server took from a ClientHello.
struct ServerView {
  Appearance appearance = Appearance::Native;
  crypto::AeadAlgorithm aead = crypto::AeadAlgorithm::Aes256Gcm;
  MaskIv iv{};
  Bytes relay;  // unmasked
  Key nfs_key;
  std::optional<crypto::AeadKey> nfs_aead;
  Bytes pfs_public;
  std::size_t padding_length = 0;
};

// Reads a whole ClientHello as the server does: every sealed part must
// open under its nonce, the lengths must agree, the padding be zeros.
inline std::expected<ServerView, std::string> read_client_hello(const ServerKey& key, Appearance appearance,
                                                                crypto::AeadAlgorithm aead, Bytes hello) {
  ServerView view;
  view.appearance = appearance;
  view.aead = aead;
  const std::size_t relay_length = key.kind == KeyKind::X25519 ? kX25519Bytes : crypto::kMlKem768CiphertextBytes;
  if (hello.size() < kMaskIvBytes + relay_length) return Failure("short hello");
  std::copy_n(hello.begin(), kMaskIvBytes, view.iv.begin());
  view.relay.assign(hello.begin() + kMaskIvBytes,
                    hello.begin() + static_cast<std::ptrdiff_t>(kMaskIvBytes + relay_length));
  if (appearance != Appearance::Native) {
    auto mask = MaskStream::make(key.public_key, view.iv);
    if (!mask) return Failure("mask");
    mask->apply(view.relay);
  }
  if (key.kind == KeyKind::X25519) {
    if (!x25519_shared(std::span<const std::uint8_t, 32>(key.x25519_secret.data(), 32),
                       std::span<const std::uint8_t, 32>(view.relay.data(), 32), view.nfs_key.span())) {
      return Failure("nfs x25519");
    }
  } else {
    auto shared = crypto::mlkem768_decapsulate(key.decapsulation_key, view.relay);
    if (!shared) return Failure("nfs decapsulation");
    std::copy(shared->begin(), shared->end(), view.nfs_key.data());
  }
  auto nfs = derived_aead_key(aead, view.iv, view.nfs_key.span());
  if (!nfs) return Failure("nfs key");
  view.nfs_aead.emplace(std::move(*nfs));
  std::size_t at = kMaskIvBytes + relay_length;
  Nonce nonce{};
  auto open = [&](std::size_t size) -> std::optional<Bytes> {
    if (hello.size() - at < size || size < crypto::kAeadTagBytes) return std::nullopt;
    Bytes part(hello.begin() + static_cast<std::ptrdiff_t>(at), hello.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    increment_nonce(nonce);
    if (!crypto::aead_open_detached(*view.nfs_aead, nonce, {}, part)) return std::nullopt;
    part.resize(size - crypto::kAeadTagBytes);
    return part;
  };
  auto length = open(18);
  if (!length || *length != Bytes{0x04, 0xd0}) return Failure("sealed length");
  auto pfs = open(1232);
  if (!pfs) return Failure("sealed PFS key");
  view.pfs_public = std::move(*pfs);
  auto padding_length = open(18);
  if (!padding_length) return Failure("sealed padding length");
  const std::size_t sealed_padding = static_cast<std::size_t>((*padding_length)[0]) << 8 | (*padding_length)[1];
  auto padding = open(sealed_padding);
  if (!padding || !std::all_of(padding->begin(), padding->end(), [](std::uint8_t b) { return b == 0; })) {
    return Failure("sealed padding");
  }
  if (at != hello.size()) return Failure("bytes after the padding");
  view.padding_length = padding->size();
  return view;
}

// How the server's reply goes wrong, if it does.
struct ReplyOptions {
  Nonce server_hello_nonce = kMaxNonce;
  std::size_t padding_length = 64;  // L, the sealed padding's length
  // Flips a byte of part 0 (ServerHello), 1 (ticket), 2 (length) or 3
  // (padding); -1 for none.
  int tamper = -1;
};

struct Reply {
  Bytes bytes;
  RecordSetup setup;  // the server's view of the records (server_records)
};

inline std::expected<Reply, std::string> make_reply(ServerView& view, const ReplyOptions& options,
                                                    const RandomSource& random) {
  Reply reply;
  const auto client_ek = std::span<const std::uint8_t>(view.pfs_public).first(crypto::kMlKem768EncapsulationKeyBytes);
  const auto client_x25519 = std::span<const std::uint8_t>(view.pfs_public).last<kX25519Bytes>();
  Secret<32> m;
  random(m.span());
  auto encapsulated = crypto::mlkem768_encapsulate(client_ek, m.span());
  if (!encapsulated) return Failure("encapsulation");
  X25519Keys ephemeral;
  if (!x25519_keys(random, ephemeral)) return Failure("x25519 keys");
  UnitedKey& united = reply.setup.united_key;
  std::copy(encapsulated->shared_secret.begin(), encapsulated->shared_secret.end(), united.data());
  if (!x25519_shared(ephemeral.secret.span(), client_x25519, united.span().subspan<32, 32>())) return Failure("x25519");
  std::copy(view.nfs_key.data(), view.nfs_key.data() + 32, united.data() + 64);

  // Sized once: a copied ciphertext grown by insert makes GCC 12 at -O3
  // report a move past its end.
  const auto& ciphertext = encapsulated->ciphertext;
  Bytes plain(ciphertext.size() + ephemeral.public_key.size());
  std::copy(ephemeral.public_key.begin(), ephemeral.public_key.end(),
            std::copy(ciphertext.begin(), ciphertext.end(), plain.begin()));
  std::vector<Bytes> parts;
  Bytes hello = plain;
  hello.resize(hello.size() + crypto::kAeadTagBytes);
  if (!crypto::aead_seal_detached(*view.nfs_aead, options.server_hello_nonce, {}, hello)) return Failure("seal");
  parts.push_back(std::move(hello));

  auto peer = derived_aead_key(view.aead, plain, united.span());
  if (!peer) return Failure("peer key");
  Nonce nonce{};
  auto sealed = [&](Bytes part) {
    part.resize(part.size() + crypto::kAeadTagBytes);
    increment_nonce(nonce);
    (void)crypto::aead_seal_detached(*peer, nonce, {}, part);
    return part;
  };
  Bytes ticket(kTicketBytes);
  random(ticket);
  parts.push_back(sealed(ticket));
  const std::size_t l = options.padding_length;
  parts.push_back(sealed(Bytes{static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)}));
  Bytes padding(l > crypto::kAeadTagBytes ? l - crypto::kAeadTagBytes : 0, 0x5a);
  parts.push_back(sealed(padding));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (options.tamper == static_cast<int>(i)) parts[i][parts[i].size() / 2] ^= 0x01;
    reply.bytes.insert(reply.bytes.end(), parts[i].begin(), parts[i].end());
  }

  RecordSetup& setup = reply.setup;
  setup.aead = view.aead;
  setup.c2s_context = view.pfs_public;
  setup.s2c_context = plain;
  setup.s2c_nonce = nonce;
  if (view.appearance == Appearance::Random) {
    setup.c2s_mask_iv = view.iv;
    setup.s2c_mask_iv.emplace();
    std::copy(ticket.begin(), ticket.end(), setup.s2c_mask_iv->begin());
  }
  return reply;
}

}  // namespace vexo::engine::proxy::vless::encryption::test_support
