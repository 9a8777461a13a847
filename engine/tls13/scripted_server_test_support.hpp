/*
 * Plays the server half of one handshake in memory: it parses a client hello, builds each answer
 * as bytes and appends both sides' messages to one transcript, from which the traffic secrets, the
 * signature and the Finished values are computed. Calls must follow the handshake:
 * hello_retry_request when wanted, then server_hello, flight and check_client_flight, since each
 * extends the transcript and uses what the one before left there. With an ECH key in the options,
 * the hello is first opened and rebuilt, and the acceptance flag and inner random found there
 * steer the messages that follow. Free helpers do the parsing, compression and signing and make
 * the ECH keys.
 */
#pragma once
// A TLS 1.3 server written out message by message, for what OpenSSL 3.0's
// server cannot play: the X25519MLKEM768 share, Ed25519 and Ed448
// signatures, compressed certificates, application settings (ALPS) and
// broken messages; and the server side of ECH (it opens the offer with its
// HPKE key and takes the inner hello, with the confirmation in its random
// or its HelloRetryRequest, or turns the offer down with retry
// configurations). Its key schedule is OpenSSL's own TLS13-KDF, so the
// client's derivation is checked against another implementation; the
// messages are handed to ClientHandshake directly (no records).

#include <brotli/encode.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/hpke.hpp"
#include "engine/crypto/mlkem768.hpp"
#include "engine/tls13/cert_compression.hpp"
#include "engine/tls13/tls13.hpp"
#include "engine/tls13/tls13_fuzz_test_support.hpp"
#include "engine/tls13/wire.hpp"

namespace vexo::engine::tls13::testing {

// The client's hello as the scripted server reads it.
struct SeenClientHello {
  Bytes session_id;
  // Filled from the key_share extension in the order offered. The raw extension body stays in
  // `extensions` as well.
  std::vector<std::pair<std::uint16_t, Bytes>> shares;
  std::vector<std::pair<std::uint16_t, Bytes>> extensions;

  // The pointer leads into this object, so it holds only until the hello is assigned again. If a
  // group comes twice the first entry wins.
  const Bytes* share(std::uint16_t group) const {
    for (const auto& [g, key] : shares) {
      if (g == group) return &key;
    }
    return nullptr;
  }
  const Bytes* extension(std::uint16_t type) const {
    for (const auto& [t, body] : extensions) {
      if (t == type) return &body;
    }
    return nullptr;
  }
};

inline std::optional<SeenClientHello> read_client_hello(std::span<const std::uint8_t> message) {
  wire::Reader r(message);
  SeenClientHello out;
  auto type = r.u8();
  // Each read is tried only when the one before it succeeded, so the single check at the end of
  // such a chain covers every field in it.
  auto body = type ? r.prefixed(3) : std::nullopt;
  if (!body || *type != 1) return std::nullopt;
  wire::Reader h(*body);
  // The version and the random are passed over here; nothing that uses the result needs them.
  h.u16();
  h.bytes(32);
  auto sid = h.prefixed(1);
  auto suites = sid ? h.prefixed(2) : std::nullopt;
  auto compression = suites ? h.prefixed(1) : std::nullopt;
  auto block = compression ? h.prefixed(2) : std::nullopt;
  if (!block) return std::nullopt;
  out.session_id.assign(sid->begin(), sid->end());
  wire::Reader e(*block);
  while (!e.empty()) {
    auto t = e.u16();
    auto b = t ? e.prefixed(2) : std::nullopt;
    if (!b) return std::nullopt;
    out.extensions.emplace_back(*t, Bytes(b->begin(), b->end()));
    if (*t == hello::ext_type::kKeyShare) {
      // The body is a 2-byte list length, then entries of group, 2-byte key length and key. An
      // X25519 entry thus takes 2 + 2 + 32 = 36 bytes. An entry cut short rejects the whole hello.
      wire::Reader k(*b);
      auto list = k.prefixed(2);
      if (!list) return std::nullopt;
      wire::Reader entries(*list);
      while (!entries.empty()) {
        auto g = entries.u16();
        auto key = g ? entries.prefixed(2) : std::nullopt;
        if (!key) return std::nullopt;
        out.shares.emplace_back(*g, Bytes(key->begin(), key->end()));
      }
    }
  }
  return out;
}

// Messages one after the other.
inline Bytes joined_messages(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const auto& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

// Sized once and written in place: byte-wise push_back followed by insert
// makes GCC 12 at -O3 report a copy past a zero-sized block.
inline Bytes extension_bytes(std::uint16_t type, std::span<const std::uint8_t> body) {
  // Type and length are written high byte first, so supported_versions with the body 03 04 becomes
  // 00 2b 00 02 03 04. The length has two bytes, so a body may hold at most 65535.
  Bytes out(4 + body.size());
  out[0] = static_cast<std::uint8_t>(type >> 8);
  out[1] = static_cast<std::uint8_t>(type);
  out[2] = static_cast<std::uint8_t>(body.size() >> 8);
  out[3] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

inline Bytes compress_with(std::uint16_t algorithm, std::span<const std::uint8_t> in) {
  // Room for input that grows when compressed: 100 bytes in get a buffer of 1224. The compressor
  // reports what it used and the buffer is cut to that at the end.
  Bytes out(in.size() * 2 + 1024);
  std::size_t size = out.size();
  if (algorithm == cert_compression::kBrotli) {
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(),
                          &size, out.data());
  } else if (algorithm == cert_compression::kZlib) {
    // zlib wants a pointer to its own length type, which need not be the same type as std::size_t,
    // hence the separate variable.
    uLongf len = out.size();
    compress2(out.data(), &len, in.data(), in.size(), 6);
    size = len;
  } else {
    // Any algorithm other than Brotli and zlib ends up here.
    size = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  }
  out.resize(size);
  return out;
}

// A TLS 1.3 signature with `scheme` by `key` over `content`.
inline Bytes sign_with(EVP_PKEY* key, std::uint16_t scheme, std::span<const std::uint8_t> content) {
  const EVP_MD* md = nullptr;
  // The two ranges are the RSA-PSS schemes for ordinary RSA keys and for PSS-only keys. Between
  // them lie 0x0807 and 0x0808, Ed25519 and Ed448, which must get neither padding nor a digest.
  const bool pss = (scheme >= 0x0804 && scheme <= 0x0806) || (scheme >= 0x0809 && scheme <= 0x080b);
  switch (scheme) {
    case 0x0403:
    case 0x0804:
    case 0x0809:
      md = EVP_sha256();
      break;
    case 0x0503:
    case 0x0805:
    case 0x080a:
      md = EVP_sha384();
      break;
    case 0x0603:
    case 0x0806:
    case 0x080b:
      md = EVP_sha512();
      break;
    default:
      break;  // EdDSA signs the message itself
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes signature;
  std::size_t len = 0;
  // `pctx` belongs to `ctx` and is freed with it. PSS padding is set before the salt length, which
  // only applies to PSS, and TLS 1.3 wants a salt as long as the digest. The one-shot call is used
  // because EdDSA has no update step.
  if (EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1 &&
      (!pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1)) &&
      EVP_DigestSign(ctx, nullptr, &len, content.data(), content.size()) == 1) {
    // The first call gives an upper bound, the second the true length. An ECDSA signature is DER
    // and often a byte or more shorter than the bound, so it is cut again. On failure before this
    // point the result is empty.
    signature.resize(len);
    if (EVP_DigestSign(ctx, signature.data(), &len, content.data(), content.size()) == 1) signature.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  return signature;
}

// An ECH configuration of the server's (version 0xfe0d, X25519 with
// HKDF-SHA256 and `aead`) and its key pair.
struct EchServerKey {
  crypto::HpkeKeyPair keys;
  // These exact bytes go into the HPKE info when an offer is opened, so they must be the ones the
  // client was given.
  Bytes config;  // the whole ECHConfig
  std::uint8_t config_id = 7;

  // The configuration list a client is given.
  Bytes list() const { return ech_list_of(config); }
};

// The id is stored in the key and encoded in the configuration from the same argument, which keeps
// them equal; open_offer compares an offer's id with the stored one. The default `aead`, 0x0001,
// is AES-128-GCM.
inline EchServerKey ech_key_of(const crypto::HpkeKeyPair& keys, std::string_view public_name,
                               std::uint8_t config_id = 7, std::uint16_t aead = 0x0001,
                               std::uint8_t maximum_name_length = 0) {
  EchServerKey key;
  key.keys = keys;
  key.config_id = config_id;
  key.config = ech_config_bytes(keys.public_key, public_name, config_id, aead, maximum_name_length);
  return key;
}

// Each call draws a fresh key pair, so two keys made with the same name and id still do not open
// each other's offers.
inline EchServerKey make_ech_key(std::string_view public_name, std::uint8_t config_id = 7, std::uint16_t aead = 0x0001,
                                 std::uint8_t maximum_name_length = 0) {
  return ech_key_of(*crypto::hpke_generate_key_pair(), public_name, config_id, aead, maximum_name_length);
}

struct ScriptOptions {
  std::uint16_t group = hello::group::kX25519;
  std::uint16_t suite = 0x1301;
  Bytes certificate;        // DER of the leaf
  // Borrowed: the server signs with it in flight() and does not free it, so the caller must keep
  // it alive until then. Its type has to suit `scheme`.
  EVP_PKEY* key = nullptr;  // its private key
  std::uint16_t scheme = 0x0403;
  // Given without the block's 2-byte length, which flight() puts in front.
  Bytes ee_extensions;                       // the EncryptedExtensions block's content
  std::optional<std::uint16_t> compression;  // send CompressedCertificate
  bool certificate_request = false;
  // ECH: the server's key; with `ech_accept` false it turns a real offer
  // down and sends `ech_retry_configs` (when any) in EncryptedExtensions.
  std::optional<EchServerKey> ech;
  // Has no effect unless `ech` is set.
  bool ech_accept = true;
  std::optional<Bytes> ech_retry_configs;
};

// One server handshake over one client hello.
class ScriptedServer {
 public:
  explicit ScriptedServer(ScriptOptions options) : options_(std::move(options)) {
    // The suite fixes the hash for the whole key schedule: SHA-384 and 48 bytes for 0x1302,
    // SHA-256 and 32 bytes for any other value.
    md_ = options_.suite == 0x1302 ? EVP_sha384() : EVP_sha256();
    hash_length_ = static_cast<std::size_t>(EVP_MD_get_size(md_));
  }

  // After an accepted ECH offer this is the rebuilt inner hello, not the one that came over.
  const SeenClientHello& client_hello() const { return hello_; }
  // The outer hello as it came, when it carried an ECH offer the server took.
  const SeenClientHello& outer_hello() const { return outer_; }
  bool ech_accepted() const { return ech_accepted_; }
  // Why the last ECH offer did not open, empty when it did or none came.
  const std::string& ech_failure() const { return ech_failure_; }
  // The handshake secrets are empty until server_hello has succeeded, the application secrets
  // until flight() has run.
  const Bytes& client_handshake_secret() const { return client_hs_; }
  const Bytes& server_handshake_secret() const { return server_hs_; }
  const Bytes& client_application_secret() const { return client_ap_; }
  const Bytes& server_application_secret() const { return server_ap_; }
  const EVP_MD* md() const { return md_; }

  // The ServerHello that answers `client_hello`; empty when the hello has
  // no share of the group.
  Bytes server_hello(std::span<const std::uint8_t> client_hello_message) {
    // When this method gives up and returns empty, nothing has been added to the transcript yet,
    // though hello_ and the ECH state may already have changed.
    const Bytes client_hello = take_client_hello(client_hello_message);
    auto seen = read_client_hello(client_hello);
    if (!seen) return {};
    hello_ = std::move(*seen);
    const Bytes* client_share = hello_.share(options_.group);
    if (!client_share) return {};
    Bytes share;
    Bytes shared;
    if (!exchange(*client_share, share, shared)) return {};

    Bytes random(32);
    RAND_bytes(random.data(), 32);
    Bytes key_share;
    wire::put_u16(key_share, options_.group);
    wire::put_prefixed(key_share, share, 2);
    Bytes message = server_hello_message(random, extension_bytes(hello::ext_type::kKeyShare, key_share));

    // The client's hello must be in the transcript before the confirmation is computed, which
    // hashes everything up to it plus the new ServerHello. After an ECH offer is accepted, it is
    // the inner hello that goes in.
    add(client_hello);
    if (ech_accepted_) {
      // The last 8 bytes of the random confirm the inner hello.
      constexpr std::size_t at = 4 + 2 + 24;
      // Offset 30 skips the 4-byte header, the 2-byte version and 24 bytes of random, so bytes 30
      // to 37 are replaced. They must be zero while the hash is taken, because the client computes
      // it over the same zeroed form.
      std::fill_n(message.begin() + at, 8, 0);
      const Bytes confirmation = ech_confirmation("ech accept confirmation", transcript_, message);
      std::copy(confirmation.begin(), confirmation.end(), message.begin() + at);
    }
    // Added only now, with the confirmation in place. Both handshake secrets below are bound to
    // the transcript that ends with this message, so nothing may be added between here and their
    // derivation.
    add(message);
    // No PSK is in play, so the early secret comes from empty inputs, for which the KDF puts in
    // zeros. The chain then runs early, handshake, master, each extract taking the previous
    // secret.
    const Bytes early = extract({}, {});
    handshake_secret_ = extract(early, shared);
    client_hs_ = expand(handshake_secret_, "c hs traffic", transcript_hash(), hash_length_);
    server_hs_ = expand(handshake_secret_, "s hs traffic", transcript_hash(), hash_length_);
    master_ = extract(handshake_secret_, {});
    return message;
  }

  // A HelloRetryRequest for `group` (none: for a cookie alone) that
  // answers the first hello (taking or turning down its ECH offer as the
  // options say); server_hello then answers the second.
  Bytes hello_retry_request(std::span<const std::uint8_t> client_hello_message, std::optional<std::uint16_t> group) {
    const Bytes client_hello = take_client_hello(client_hello_message);
    auto seen = read_client_hello(client_hello);
    if (!seen) return {};
    hello_ = std::move(*seen);
    static constexpr std::uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                      0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                      0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
    Bytes extensions;
    if (group) {
      Bytes key_share;
      // In a HelloRetryRequest, key_share names the wanted group alone and carries no key.
      wire::put_u16(key_share, *group);
      wire::put_bytes(extensions, extension_bytes(hello::ext_type::kKeyShare, key_share));
    } else {
      Bytes cookie;
      wire::put_prefixed(cookie, Bytes{'c', 'o', 'o', 'k', 'i', 'e'}, 2);
      wire::put_bytes(extensions, extension_bytes(hello::ext_type::kCookie, cookie));
    }
    // Eight zero bytes hold the place of the confirmation. This extension has to come last, since
    // the code below finds it by counting back from the end of the message.
    if (ech_accepted_) wire::put_bytes(extensions, extension_bytes(hello::ext_type::kEncryptedClientHello, Bytes(8)));
    Bytes message = server_hello_message(kRetryRandom, extensions);

    Bytes hash(hash_length_);
    unsigned int len = 0;
    EVP_Digest(client_hello.data(), client_hello.size(), hash.data(), &len, md_, nullptr);
    // After a retry, TLS 1.3 replaces the first hello in the transcript with a message of type 254
    // that holds its hash. With SHA-256 that is 4 + 32 = 36 bytes. The retry and the second hello
    // are then added after it.
    transcript_.clear();
    add(wire::handshake_message(254, hash));
    if (ech_accepted_) {
      const std::size_t at = message.size() - 8;
      const Bytes confirmation = ech_confirmation("hrr ech accept confirmation", transcript_, message);
      std::copy(confirmation.begin(), confirmation.end(), message.begin() + static_cast<std::ptrdiff_t>(at));
    }
    add(message);
    // The following server_hello looks for a share of this group. With a cookie alone the
    // configured group stays.
    if (group) options_.group = *group;
    return message;
  }

  // EncryptedExtensions to Finished, each message on its own.
  std::vector<Bytes> flight() {
    // Needs the secrets that server_hello derived. Each message enters the transcript before the
    // next is computed: the signature covers everything through the certificate, the Finished
    // everything through the signature.
    std::vector<Bytes> messages;
    Bytes ee_extensions = options_.ee_extensions;
    // Reached also when an offer was meant to be accepted but did not open. The options are copied
    // first, so the stored extensions do not grow.
    if (options_.ech && !ech_accepted_ && options_.ech_retry_configs) {
      wire::put_bytes(ee_extensions,
                      extension_bytes(hello::ext_type::kEncryptedClientHello, *options_.ech_retry_configs));
    }
    Bytes ee;
    wire::put_prefixed(ee, ee_extensions, 2);
    messages.push_back(add(wire::handshake_message(8, ee)));
    if (options_.certificate_request) {
      Bytes request;
      // A non-empty request context, which the client has to repeat in its Certificate message;
      // client_messages() lets a caller look at it.
      const std::uint8_t context[3] = {'c', 't', 'x'};
      wire::put_prefixed(request, context, 1);
      Bytes schemes;
      // The length of the scheme list in bytes: one scheme of two bytes.
      wire::put_u16(schemes, 2);
      wire::put_u16(schemes, 0x0403);
      wire::put_prefixed(request, extension_bytes(hello::ext_type::kSignatureAlgorithms, schemes), 2);
      messages.push_back(add(wire::handshake_message(13, request)));
    }
    Bytes certificate;
    // An empty request context, then a list with one entry that has no extensions. A 500-byte leaf
    // gives an entry of 3 + 500 + 2 = 505 bytes and a body of 1 + 3 + 505 = 509.
    wire::put_u8(certificate, 0);
    Bytes entry;
    wire::put_prefixed(entry, options_.certificate, 3);
    wire::put_u16(entry, 0);
    wire::put_prefixed(certificate, entry, 3);
    if (options_.compression) {
      Bytes compressed;
      wire::put_u16(compressed, *options_.compression);
      // The uncompressed length counts the Certificate body without its handshake header. The
      // transcript takes the compressed message as sent, not the Certificate it stands for.
      wire::put_u24(compressed, static_cast<std::uint32_t>(certificate.size()));
      wire::put_prefixed(compressed, compress_with(*options_.compression, certificate), 3);
      messages.push_back(add(wire::handshake_message(25, compressed)));
    } else {
      messages.push_back(add(wire::handshake_message(11, certificate)));
    }
    Bytes verify;
    wire::put_u16(verify, options_.scheme);
    wire::put_prefixed(verify, sign(signed_content()), 2);
    messages.push_back(add(wire::handshake_message(15, verify)));
    messages.push_back(add(wire::handshake_message(20, mac(server_hs_, transcript_hash()))));
    // The application secrets cover the transcript through the server's Finished, so they must be
    // derived before any message of the client's second flight is added.
    client_ap_ = expand(master_, "c ap traffic", transcript_hash(), hash_length_);
    server_ap_ = expand(master_, "s ap traffic", transcript_hash(), hash_length_);
    return messages;
  }

  // The client's second flight: the message types before its Finished,
  // none when the Finished does not verify.
  std::optional<std::vector<std::uint8_t>> check_client_flight(std::span<const std::uint8_t> flight) {
    // Messages before the Finished are recorded and hashed, not judged; a caller inspects them
    // through client_messages(). A flight of a Finished alone gives an empty list, which is not
    // the same as nullopt. A failed call leaves the messages it has read in the transcript.
    std::vector<std::uint8_t> types;
    wire::Reader r(flight);
    while (!r.empty()) {
      const std::size_t before = r.remaining();
      auto type = r.u8();
      auto body = type ? r.prefixed(3) : std::nullopt;
      if (!body) return std::nullopt;
      // Cuts out the message with its 4-byte header. If 60 of 100 bytes were left before it was
      // read, it starts at offset 40.
      const std::span<const std::uint8_t> message = flight.subspan(flight.size() - before, 4 + body->size());
      if (*type == 20) {
        // The expected value is taken before this Finished is added, because it covers only what
        // came earlier. The Finished must also be the last message in the flight.
        const Bytes expected = mac(client_hs_, transcript_hash());
        if (!r.empty() || !std::equal(body->begin(), body->end(), expected.begin(), expected.end()))
          return std::nullopt;
        add(message);
        return types;
      }
      types.push_back(*type);
      client_messages_.emplace_back(message.begin(), message.end());
      add(message);
    }
    return std::nullopt;
  }
  const std::vector<Bytes>& client_messages() const { return client_messages_; }

  // The next application secret after a KeyUpdate.
  Bytes next_secret(const Bytes& secret) const { return expand(secret, "traffic upd", {}, hash_length_); }

 private:
  // A ServerHello message (a HelloRetryRequest by its random) answering
  // the hello: supported_versions for TLS 1.3, then `extensions`.
  Bytes server_hello_message(std::span<const std::uint8_t> random, std::span<const std::uint8_t> extensions) const {
    Bytes body;
    // The version field stays at TLS 1.2; the real version is in supported_versions. The session
    // id is echoed because the client compares it with its own.
    wire::put_u16(body, 0x0303);
    wire::put_bytes(body, random);
    wire::put_prefixed(body, hello_.session_id, 1);
    wire::put_u16(body, options_.suite);
    wire::put_u8(body, 0);
    Bytes block;
    const std::uint8_t tls13[2] = {0x03, 0x04};
    wire::put_bytes(block, extension_bytes(hello::ext_type::kSupportedVersions, tls13));
    // The caller's extensions end the message, and hello_retry_request relies on that to place its
    // confirmation.
    wire::put_bytes(block, extensions);
    wire::put_prefixed(body, block, 2);
    return wire::handshake_message(2, body);
  }

  // The hello the server goes on with: the inner one rebuilt from an ECH
  // offer it takes, else the one that came.
  Bytes take_client_hello(std::span<const std::uint8_t> message) {
    Bytes outer(message.begin(), message.end());
    ech_failure_.clear();
    if (!options_.ech) return outer;
    auto seen = read_client_hello(outer);
    const Bytes* offer = seen ? seen->extension(hello::ext_type::kEncryptedClientHello) : nullptr;
    // The flag is worked out anew for each hello, so a second hello without an offer that opens
    // clears an earlier acceptance.
    if (!offer || !options_.ech_accept) {
      ech_accepted_ = false;
      return outer;
    }
    auto inner = open_offer(outer, *offer);
    if (!inner) {
      ech_accepted_ = false;
      return outer;
    }
    outer_ = std::move(*seen);
    ech_accepted_ = true;
    return std::move(*inner);
  }

  std::optional<Bytes> open_offer(const Bytes& outer, const Bytes& offer) {
    const auto refuse = [&](std::string why) -> std::optional<Bytes> {
      ech_failure_ = std::move(why);
      return std::nullopt;
    };
    wire::Reader r(offer);
    auto kind = r.u8();
    auto kdf = kind ? r.u16() : std::nullopt;
    auto aead = kdf ? r.u16() : std::nullopt;
    auto config_id = aead ? r.u8() : std::nullopt;
    auto enc = config_id ? r.prefixed(2) : std::nullopt;
    auto payload = enc ? r.prefixed(2) : std::nullopt;
    if (!payload || !r.empty() || *kind != 0) return refuse("malformed outer ECH extension");
    if (*kdf != 0x0001 || *config_id != options_.ech->config_id) return refuse("unknown config or suite");
    // The first offer sets up the HPKE context. The offer after a HelloRetryRequest must come with
    // an empty enc and is opened with the same context, whose sequence number has moved on; a
    // fresh context would not match the client's.
    if (!ech_context_) {
      if (enc->size() != 32) return refuse("first offer without a 32-byte enc");
      // The info is the text "tls ech", a zero byte and the whole configuration, which ties the
      // context to that configuration.
      Bytes info = bytes_of_text("tls ech");
      info.push_back(0);
      info.insert(info.end(), options_.ech->config.begin(), options_.ech->config.end());
      auto context = crypto::hpke_setup_base_recipient(static_cast<crypto::HpkeAead>(*aead), *enc,
                                                       options_.ech->keys.private_key, info);
      if (!context) return refuse("HPKE set-up failed");
      ech_context_.emplace(std::move(*context));
    } else if (!enc->empty()) {
      return refuse("second offer with an enc");
    }
    // The AAD: the outer body with the payload zeroed.
    const auto offer_at = static_cast<std::size_t>(std::search(outer.begin(), outer.end(), offer.begin(), offer.end()) -
                                                   outer.begin());
    // `payload` points into `offer`, so the difference is its offset there. With a 32-byte enc
    // that is 1 + 2 + 2 + 1 + 2 + 32 + 2 = 42; an offer found at 200 has its payload at 242.
    const auto payload_at = offer_at + static_cast<std::size_t>(payload->data() - offer.data());
    // The 4-byte handshake header is not part of the AAD, so positions in it are four lower than
    // in `outer`: 242 becomes 238.
    Bytes aad(outer.begin() + 4, outer.end());
    std::fill_n(aad.begin() + static_cast<std::ptrdiff_t>(payload_at - 4), payload->size(), 0);
    auto encoded = ech_context_->open(aad, *payload);
    if (!encoded) return refuse("the payload does not open");
    // Kept before the rebuild, so encoded_inner() shows the plaintext even when the rebuild
    // refuses it.
    encoded_inner_ = *encoded;
    return rebuild_inner(outer, *encoded, refuse);
  }

  // Turns the encoded inner hello into the full message the client hashes. The encoded form has no
  // handshake header, an empty session id, references in place of extensions it shares with the
  // outer hello, and zero padding at the end.
  template <class Refuse>
  std::optional<Bytes> rebuild_inner(const Bytes& outer, const Bytes& encoded, Refuse refuse) {
    wire::Reader h(encoded);
    auto version = h.u16();
    auto random = version ? h.bytes(32) : std::nullopt;
    auto sid = random ? h.prefixed(1) : std::nullopt;
    auto suites = sid ? h.prefixed(2) : std::nullopt;
    auto compression = suites ? h.prefixed(1) : std::nullopt;
    auto block = compression ? h.prefixed(2) : std::nullopt;
    if (!block) return refuse("malformed inner hello");
    if (!sid->empty()) return refuse("inner hello with a session id");
    while (!h.empty()) {
      if (*h.u8() != 0) return refuse("non-zero padding");
    }
    auto seen_outer = read_client_hello(outer);
    Bytes extensions;
    bool marker = false;
    std::size_t outer_at = 0;  // references walk the outer extensions forwards
    wire::Reader e(*block);
    while (!e.empty()) {
      auto type = e.u16();
      auto body = type ? e.prefixed(2) : std::nullopt;
      if (!body) return refuse("malformed inner extensions");
      if (*type == hello::ext_type::kEchOuterExtensions) {
        wire::Reader list_reader(*body);
        auto list = list_reader.prefixed(1);
        if (!list || list->size() % 2 != 0) return refuse("malformed ech_outer_extensions");
        wire::Reader types(*list);
        while (!types.empty()) {
          const std::uint16_t wanted = *types.u16();
          if (wanted == hello::ext_type::kEncryptedClientHello) return refuse("ech_outer_extensions names ECH");
          // The position never moves back, so references must follow the outer order. With outer
          // types 10, 13, 51, the list 10, 51 works by stepping over 13, while 51, 10 runs to the
          // end and is refused.
          while (outer_at < seen_outer->extensions.size() && seen_outer->extensions[outer_at].first != wanted)
            ++outer_at;
          if (outer_at == seen_outer->extensions.size())
            return refuse("a referenced extension is not in the outer hello");
          wire::put_bytes(extensions, extension_bytes(wanted, seen_outer->extensions[outer_at].second));
          ++outer_at;
        }
        continue;
      }
      if (*type == hello::ext_type::kEncryptedClientHello) {
        // The inner hello marks itself with an ECH extension whose body is the single byte 1. It
        // stays in the rebuilt hello, as the client hashes it too.
        if (body->size() != 1 || (*body)[0] != 1) return refuse("bad inner marker");
        marker = true;
      }
      wire::put_bytes(extensions, extension_bytes(*type, *body));
    }
    if (!marker) return refuse("no inner marker");
    inner_random_.assign(random->begin(), random->end());
    Bytes body;
    wire::put_u16(body, *version);
    wire::put_bytes(body, *random);
    // The outer session id takes the place of the empty one, so the ServerHello echoes what the
    // client sent and both sides hash the same inner hello.
    wire::put_prefixed(body, seen_outer->session_id, 1);
    wire::put_prefixed(body, *suites, 2);
    wire::put_prefixed(body, *compression, 1);
    wire::put_prefixed(body, extensions, 2);
    return wire::handshake_message(1, body);
  }

  static Bytes bytes_of_text(std::string_view text) { return Bytes(text.begin(), text.end()); }

  // HKDF-Expand-Label(HKDF-Extract(0, inner random), label,
  // Hash(prefix || message), 8); `message` has its confirmation zeroed.
  Bytes ech_confirmation(std::string_view label, const Bytes& prefix, const Bytes& message) const {
    // Works on a copy, so the transcript does not change and the caller can add the finished
    // message afterwards.
    Bytes hashed = prefix;
    hashed.insert(hashed.end(), message.begin(), message.end());
    Bytes hash(hash_length_);
    unsigned int len = 0;
    EVP_Digest(hashed.data(), hashed.size(), hash.data(), &len, md_, nullptr);
    const Bytes zeros(hash_length_, 0);
    Bytes secret(hash_length_);
    // HKDF-Extract is an HMAC keyed with the salt, here zeros of the hash length.
    HMAC(md_, zeros.data(), static_cast<int>(zeros.size()), inner_random_.data(), inner_random_.size(), secret.data(),
         &len);
    return expand(secret, label, hash, 8);
  }

 public:
  // The encoded inner hello of the last offer opened (padding included).
  const Bytes& encoded_inner() const { return encoded_inner_; }

 private:
  // `share` receives the server's public part for the ServerHello, `shared` the secret for the key
  // schedule. False means that the client's share had the wrong length or that no secret came out.
  bool exchange(const Bytes& client_share, Bytes& share, Bytes& shared) {
    using hello::group::kX25519;
    using hello::group::kX25519MlKem768;
    if (options_.group == kX25519 || options_.group == kX25519MlKem768) {
      // Zero for plain X25519, so one path serves both groups. The hybrid puts ML-KEM first
      // everywhere: the client sends 1184 + 32 bytes, the server answers with 1088 + 32, and the
      // secret is 32 + 32. The X25519 parts must therefore be appended, not assigned.
      const std::size_t kem_bytes = options_.group == kX25519MlKem768 ? crypto::kMlKem768EncapsulationKeyBytes : 0;
      if (client_share.size() != kem_bytes + 32) return false;
      if (kem_bytes) {
        auto kem = crypto::mlkem768_encapsulate(std::span(client_share).first(kem_bytes));
        if (!kem) return false;
        share.assign(kem->ciphertext.begin(), kem->ciphertext.end());
        shared.assign(kem->shared_secret.begin(), kem->shared_secret.end());
      }
      EVP_PKEY* ours = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
      EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, client_share.data() + kem_bytes, 32);
      Bytes pub(32);
      std::size_t len = 32;
      EVP_PKEY_get_raw_public_key(ours, pub.data(), &len);
      share.insert(share.end(), pub.begin(), pub.end());
      const Bytes secret = derive(ours, peer);
      shared.insert(shared.end(), secret.begin(), secret.end());
      EVP_PKEY_free(ours);
      EVP_PKEY_free(peer);
      return secret.size() == 32;
    }
    EVP_PKEY* ours = EVP_EC_gen(options_.group == hello::group::kSecp384r1 ? "P-384" : "P-256");
    EVP_PKEY* peer = EVP_PKEY_new();
    // The peer key needs the curve's parameters before an encoded point can be loaded into it.
    EVP_PKEY_copy_parameters(peer, ours);
    EVP_PKEY_set1_encoded_public_key(peer, client_share.data(), client_share.size());
    unsigned char* encoded = nullptr;
    const std::size_t n = EVP_PKEY_get1_encoded_public_key(ours, &encoded);
    share.assign(encoded, encoded + n);
    OPENSSL_free(encoded);
    shared = derive(ours, peer);
    EVP_PKEY_free(ours);
    EVP_PKEY_free(peer);
    return !shared.empty();
  }

  // Asks for the length first, then derives. Any failure gives an empty result, which exchange
  // turns into false.
  static Bytes derive(EVP_PKEY* ours, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr);
    std::size_t len = 0;
    Bytes out;
    if (EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
        EVP_PKEY_derive(ctx, nullptr, &len) == 1) {
      out.resize(len);
      if (EVP_PKEY_derive(ctx, out.data(), &len) != 1) out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
  }

  // OpenSSL's TLS13-KDF: extract with the "derived" step of a previous
  // secret, or HKDF-Expand-Label.
  Bytes tls13_kdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                  std::string_view label, std::span<const std::uint8_t> data, std::size_t length) const {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The parameters hold pointers, not copies, so these strings must live until the derivation
    // has run.
    std::string digest = EVP_MD_get0_name(md_);
    std::string prefix = "tls13 ";
    std::string label_text(label);
    // Exactly enough for the seven possible parameters and the end marker; a further one needs a
    // larger array.
    OSSL_PARAM params[8];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0);
    // Empty inputs are left out, not passed with length zero. In extract mode the KDF then uses
    // zeros for a missing key or salt.
    if (!key.empty()) {
      params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                      key.size());
    }
    if (!salt.empty()) {
      params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                      salt.size());
    }
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix.data(), prefix.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, label_text.data(), label_text.size());
    if (!data.empty()) {
      params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA, const_cast<std::uint8_t*>(data.data()),
                                                      data.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) out.clear();
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
  }
  Bytes extract(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> input) const {
    // The arguments change places: the new input is the KDF's key and the previous secret its
    // salt. The KDF runs the "derived" step on that salt itself, so callers pass the previous
    // secret as it is.
    return tls13_kdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, input, previous, "derived", {}, hash_length_);
  }
  Bytes expand(std::span<const std::uint8_t> secret, std::string_view label, std::span<const std::uint8_t> context,
               std::size_t length) const {
    return tls13_kdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, label, context, length);
  }
  Bytes mac(const Bytes& base, const Bytes& hash) const {
    // The Finished key comes from one side's handshake secret: flight() passes the server's,
    // check_client_flight the client's.
    const Bytes key = expand(base, "finished", {}, hash_length_);
    Bytes out(hash_length_);
    unsigned int len = 0;
    HMAC(md_, key.data(), static_cast<int>(key.size()), hash.data(), hash.size(), out.data(), &len);
    return out;
  }

  // Returns a copy so that a message can be hashed and queued in one expression. A message must be
  // added only once.
  Bytes add(std::span<const std::uint8_t> message) {
    transcript_.insert(transcript_.end(), message.begin(), message.end());
    return Bytes(message.begin(), message.end());
  }
  Bytes transcript_hash() const {
    Bytes out(hash_length_);
    unsigned int len = 0;
    EVP_Digest(transcript_.data(), transcript_.size(), out.data(), &len, md_, nullptr);
    return out;
  }
  Bytes signed_content() const {
    // Sized once and written in place: inserting after the 64 spaces makes
    // GCC 12 at -O3 report a copy past their end.
    const std::string_view context = "TLS 1.3, server CertificateVerify";
    const Bytes hash = transcript_hash();
    // The fill value supplies the 64 leading spaces. With SHA-256 the content is 64 + 33 + 1 + 32
    // = 130 bytes.
    Bytes content(64 + context.size() + 1 + hash.size(), 0x20);
    auto at = std::copy(context.begin(), context.end(), content.begin() + 64);
    *at++ = 0;
    std::copy(hash.begin(), hash.end(), at);
    return content;
  }
  Bytes sign(const Bytes& content) const { return sign_with(options_.key, options_.scheme, content); }

  ScriptOptions options_;
  const EVP_MD* md_ = nullptr;
  std::size_t hash_length_ = 32;
  SeenClientHello hello_;
  SeenClientHello outer_;
  // Lives from the first offer to the one after a retry, so a server object serves a single
  // client.
  std::optional<crypto::HpkeRecipientContext> ech_context_;
  bool ech_accepted_ = false;
  std::string ech_failure_;
  Bytes inner_random_;
  Bytes encoded_inner_;
  // Raw messages, not a running hash, so that a hash can be taken at any point and a retry can
  // replace the first hello.
  Bytes transcript_;
  Bytes handshake_secret_, master_, client_hs_, server_hs_, client_ap_, server_ap_;
  std::vector<Bytes> client_messages_;
};

}  // namespace vexo::engine::tls13::testing
