#pragma once
// For tests (header-only): a TLS 1.3 server that answers Encrypted Client
// Hello (RFC 9849), which no stock server on the test machines does. Its
// wire code is its own (only the byte reader of wire.hpp is shared, and the
// OpenSSL pieces beneath it with the REALITY test server), so it and our
// client check each other. One cipher suite, TLS_AES_128_GCM_SHA256,
// and the x25519 share; ECDSA P-256 certificates from the caller's CA.
//
// Three layers:
// - EchServerSetup: made once per server (EchServerSetup::create with
//   EchServerOptions; `ca`/`ca_key` are required, e.g. TestPki's). Holds the
//   ECH key pair and the ECHConfigList it publishes (config_list(): give it
//   to the client as ClientConfig::ech_config_list; config_list_base64()
//   for "ech-opts: config"), the retry list, and a certificate for the
//   inner name and one for the public name (each also for IP 127.0.0.1).
// - EchServerHandshake: the sans-I/O server core of one connection, the
//   shape ClientHandshake has: feed() the client's handshake messages at an
//   epoch (read_epoch()), then pull HandshakeEvents in order: Send at
//   Initial (ServerHello or HelloRetryRequest), ReadSecret and WriteSecret
//   at Handshake, Send at Handshake (EncryptedExtensions .. Finished),
//   WriteSecret at Application; after the client's Finished ReadSecret at
//   Application and Done. exporter_master_secret() once done. QUIC:
//   set_quic_transport_parameters() before the first feed; the client's
//   are in seen().client_quic_transport_parameters after the hello.
// - EchTestServer: the TCP form on 127.0.0.1 (ephemeral port(), a thread
//   per connection). After the handshake it relays the plaintext both ways
//   to a backend on 127.0.0.1:<backend_port>, or echoes it without one; an
//   end on either side becomes close_notify or a half-close on the other.
//   seen() lists what every connection showed; wait_seen(n) waits for n.
//
// Per connection the core reads the outer ClientHello; with an ECH offer of
// its config id and suites it opens the payload (AAD: the outer body with
// the payload zeroed), decodes the inner hello (0xfd00 expanded from the
// outer) and answers the inner one: ServerHello random ending in the accept
// confirmation, the inner transcript, the inner name's certificate, and
// with hello_retry a HelloRetryRequest (cookie) carrying the HRR
// confirmation first. An offer it cannot open (EchServerMode::WrongKey
// decrypts with another key than the list it published, as after a key
// rotation; GREASE; another config id) is rejected: the outer hello is
// answered as the public name, with retry_configs in EncryptedExtensions
// unless send_retry_configs is false.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/base64.hpp"
#include "engine/crypto/hpke.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/tls13_server_kit.hpp"
#include "engine/tls13/handshake.hpp"
#include "engine/tls13/tls13.hpp"
#include "engine/tls13/wire.hpp"

namespace vexo::engine::tls13::testing {

namespace ech_server_detail {

using View = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kExtServerName = 0;
inline constexpr std::uint16_t kExtAlpn = 16;
inline constexpr std::uint16_t kExtSupportedVersions = 43;
inline constexpr std::uint16_t kExtCookie = 44;
inline constexpr std::uint16_t kExtKeyShare = 51;
inline constexpr std::uint16_t kExtEch = 0xfe0d;
inline constexpr std::uint16_t kExtEchOuterExtensions = 0xfd00;
inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kSuiteAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kSchemeEcdsaP256Sha256 = 0x0403;
inline constexpr std::uint16_t kEchVersion = 0xfe0d;

inline constexpr std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The TLS 1.3 pieces beneath the wire code, shared with the REALITY test
// server.
namespace pieces = ::vexo::engine::test_support::tls13_server;
using pieces::append;
using pieces::expand_label;
using pieces::gcm;
using pieces::hkdf_expand;
using pieces::hkdf_extract;
using pieces::hmac;
using pieces::put16;
using pieces::put24;
using pieces::random_bytes;
using pieces::sha256;
using pieces::write_all;
using pieces::x25519;
using pieces::x25519_public;

inline void put8(Bytes& out, std::size_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
inline void vec8(Bytes& out, View b) {
  put8(out, b.size());
  append(out, b);
}
inline void vec16(Bytes& out, View b) {
  put16(out, b.size());
  append(out, b);
}
inline void vec24(Bytes& out, View b) {
  put24(out, b.size());
  append(out, b);
}
inline Bytes handshake(std::uint8_t type, View body) {
  Bytes out{type};
  vec24(out, body);
  return out;
}
inline Bytes extension(std::uint16_t type, View body) {
  Bytes out;
  put16(out, type);
  vec16(out, body);
  return out;
}
inline View text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

inline Bytes ecdsa_sha256(EVP_PKEY* key, View content) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  Bytes out;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, content.data(), content.size()) == 1) {
    out.resize(len);
    if (EVP_DigestSign(ctx, out.data(), &len, content.data(), content.size()) == 1) out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// A ClientHello body (no handshake header) as this server reads it. Each
// extension keeps the offset of its body in the hello body, for the ECH AAD.
struct Hello {
  std::uint16_t legacy_version = 0;
  Bytes random;
  Bytes session_id;
  Bytes cipher_suites;
  Bytes compression;
  struct Extension {
    std::uint16_t type = 0;
    Bytes body;
    std::size_t offset = 0;
  };
  std::vector<Extension> extensions;

  const Extension* find(std::uint16_t type) const {
    for (const auto& e : extensions) {
      if (e.type == type) return &e;
    }
    return nullptr;
  }
};

// Reads the hello at the start of `body`; `end` gets where it stopped
// (the inner hello's padding follows it). Duplicate extensions are refused.
inline std::optional<Hello> read_hello(View body, std::size_t* end = nullptr) {
  wire::Reader r(body);
  Hello h;
  auto version = r.u16();
  auto random = version ? r.bytes(32) : std::nullopt;
  auto sid = random ? r.prefixed(1) : std::nullopt;
  auto suites = sid ? r.prefixed(2) : std::nullopt;
  auto compression = suites ? r.prefixed(1) : std::nullopt;
  if (!compression) return std::nullopt;
  h.legacy_version = *version;
  h.random.assign(random->begin(), random->end());
  h.session_id.assign(sid->begin(), sid->end());
  h.cipher_suites.assign(suites->begin(), suites->end());
  h.compression.assign(compression->begin(), compression->end());
  auto block = r.prefixed(2);
  if (!block) return std::nullopt;
  std::size_t at = body.size() - r.remaining() - block->size();
  wire::Reader e(*block);
  while (!e.empty()) {
    auto type = e.u16();
    auto ext = type ? e.prefixed(2) : std::nullopt;
    if (!ext) return std::nullopt;
    if (h.find(*type)) return std::nullopt;
    h.extensions.push_back({*type, Bytes(ext->begin(), ext->end()), at + 4});
    at += 4 + ext->size();
  }
  if (end) *end = body.size() - r.remaining();
  return h;
}

inline Bytes write_hello(const Hello& h) {
  Bytes out;
  put16(out, h.legacy_version);
  append(out, h.random);
  vec8(out, h.session_id);
  vec16(out, h.cipher_suites);
  vec8(out, h.compression);
  Bytes exts;
  for (const auto& e : h.extensions) append(exts, extension(e.type, e.body));
  vec16(out, exts);
  return out;
}

// The list (its 2-byte length taken off) that extension `type` holds;
// none when the hello lacks it or it is too short for its length.
inline std::optional<View> extension_list(const Hello& h, std::uint16_t type) {
  const auto* e = h.find(type);
  if (!e) return std::nullopt;
  wire::Reader r(e->body);
  return r.prefixed(2);
}

inline std::optional<std::string> host_name(const Hello& h) {
  const auto list = extension_list(h, kExtServerName);
  if (!list) return std::nullopt;
  wire::Reader l(*list);
  while (!l.empty()) {
    auto type = l.u8();
    auto name = type ? l.prefixed(2) : std::nullopt;
    if (!name) return std::nullopt;
    if (*type == 0) return std::string(name->begin(), name->end());
  }
  return std::nullopt;
}

inline std::vector<std::string> alpn_list(const Hello& h) {
  std::vector<std::string> out;
  const auto list = extension_list(h, kExtAlpn);
  if (!list) return out;
  wire::Reader l(*list);
  while (!l.empty()) {
    auto name = l.prefixed(1);
    if (!name) break;
    out.emplace_back(name->begin(), name->end());
  }
  return out;
}

inline std::optional<Bytes> x25519_share(const Hello& h) {
  const auto list = extension_list(h, kExtKeyShare);
  if (!list) return std::nullopt;
  wire::Reader l(*list);
  while (!l.empty()) {
    auto group = l.u16();
    auto key = group ? l.prefixed(2) : std::nullopt;
    if (!key) return std::nullopt;
    if (*group == kGroupX25519 && key->size() == 32) return Bytes(key->begin(), key->end());
  }
  return std::nullopt;
}

inline bool offers_u16(View list_with_length, std::size_t prefix, std::uint16_t value) {
  wire::Reader r(list_with_length);
  auto list = r.prefixed(prefix);
  if (!list) return false;
  wire::Reader l(*list);
  while (auto v = l.u16()) {
    if (*v == value) return true;
  }
  return false;
}

inline bool offers_tls13(const Hello& h) {
  const auto* e = h.find(kExtSupportedVersions);
  return e && offers_u16(e->body, 1, 0x0304);
}
inline bool offers_suite(const Hello& h) {
  Bytes with_length;
  vec16(with_length, h.cipher_suites);
  return offers_u16(with_length, 2, kSuiteAes128GcmSha256);
}

}  // namespace ech_server_detail

enum class EchServerMode : std::uint8_t {
  Accept,    // opens offers made with the published list
  WrongKey,  // decrypts with another key than the list it publishes: every offer is rejected
};

struct EchServerOptions {
  std::string inner_name = "inner.vexo.local";    // the name behind ECH (its certificate)
  std::string public_name = "public.vexo.local";  // the config's public_name (its certificate)
  std::uint8_t config_id = 0x2a;
  std::uint8_t maximum_name_length = 32;
  std::vector<crypto::HpkeAead> suites = {crypto::HpkeAead::Aes128Gcm, crypto::HpkeAead::Chacha20Poly1305};
  EchServerMode mode = EchServerMode::Accept;
  bool send_retry_configs = true;  // retry_configs in EncryptedExtensions on a rejection
  // A HelloRetryRequest (with a cookie) before the ServerHello.
  bool hello_retry = false;
  // The server's preference; the first the client offered is chosen, none
  // without a match.
  std::vector<std::string> alpn;
  // The issuer of the two leaf certificates (required; e.g. TestPki's CA).
  X509* ca = nullptr;
  EVP_PKEY* ca_key = nullptr;
};

// Made once per server; shared read-only by its connections.
class EchServerSetup {
 public:
  static std::shared_ptr<const EchServerSetup> create(EchServerOptions options) {
    auto setup = std::shared_ptr<EchServerSetup>(new EchServerSetup(std::move(options)));
    return setup;
  }

  const EchServerOptions& options() const { return options_; }
  // The ECHConfigList clients are given (list length included), and in
  // standard Base64 as the outbound option "ech-opts: config" takes it.
  const Bytes& config_list() const { return published_list_; }
  std::string config_list_base64() const { return encoding::base64_encode(published_list_); }
  // The one ECHConfig of that list (version and length included).
  const Bytes& config() const { return published_config_; }
  // What a rejection sends as retry_configs: the list of the key the
  // server really decrypts with.
  const Bytes& retry_config_list() const { return current_list_; }
  const Bytes& current_config() const { return current_config_; }
  const crypto::HpkeKeyPair& current_key() const { return current_key_; }
  const crypto::HpkeKeyPair& published_key() const { return published_key_; }

  // The leaf for `name`'s side: the inner name's or the public name's.
  const Bytes& certificate(bool inner) const { return inner ? inner_cert_ : public_cert_; }
  EVP_PKEY* certificate_key(bool inner) const { return inner ? inner_key_.get() : public_key_.get(); }

  // One ECHConfig (version 0xfe0d) for `key` with these options.
  static Bytes make_config(const EchServerOptions& options, const crypto::HpkeKeyPair& key) {
    using namespace ech_server_detail;
    Bytes contents;
    put8(contents, options.config_id);
    put16(contents, crypto::kHpkeKemX25519HkdfSha256);
    vec16(contents, key.public_key);
    Bytes suites;
    for (auto aead : options.suites) {
      put16(suites, crypto::kHpkeKdfHkdfSha256);
      put16(suites, static_cast<std::uint16_t>(aead));
    }
    vec16(contents, suites);
    put8(contents, options.maximum_name_length);
    vec8(contents, text(options.public_name));
    put16(contents, 0);  // no extensions
    Bytes config;
    put16(config, kEchVersion);
    vec16(config, contents);
    return config;
  }
  static Bytes make_list(std::span<const Bytes> configs) {
    Bytes body;
    for (const auto& c : configs) ech_server_detail::append(body, c);
    Bytes out;
    ech_server_detail::vec16(out, body);
    return out;
  }

 private:
  explicit EchServerSetup(EchServerOptions options) : options_(std::move(options)) {
    published_key_ = *crypto::hpke_generate_key_pair();
    current_key_ = options_.mode == EchServerMode::WrongKey ? *crypto::hpke_generate_key_pair() : published_key_;
    published_config_ = make_config(options_, published_key_);
    current_config_ = make_config(options_, current_key_);
    published_list_ = make_list(std::span(&published_config_, 1));
    current_list_ = make_list(std::span(&current_config_, 1));
    using proxy::transport::testing::make_cert;
    inner_key_.reset(EVP_EC_gen("P-256"));
    public_key_.reset(EVP_EC_gen("P-256"));
    const std::string inner_san = "DNS:" + options_.inner_name + ",IP:127.0.0.1";
    const std::string public_san = "DNS:" + options_.public_name + ",IP:127.0.0.1";
    auto inner = make_cert(inner_key_.get(), options_.inner_name.c_str(), options_.ca, options_.ca_key,
                           inner_san.c_str(), false);
    auto outer = make_cert(public_key_.get(), options_.public_name.c_str(), options_.ca, options_.ca_key,
                           public_san.c_str(), false);
    inner_cert_ = proxy::transport::testing::cert_der(inner.get());
    public_cert_ = proxy::transport::testing::cert_der(outer.get());
  }

  EchServerOptions options_;
  crypto::HpkeKeyPair published_key_;
  crypto::HpkeKeyPair current_key_;
  Bytes published_config_, current_config_, published_list_, current_list_;
  proxy::transport::testing::KeyPtr inner_key_, public_key_;
  Bytes inner_cert_, public_cert_;
};
using EchServerSetupPtr = std::shared_ptr<const EchServerSetup>;

// What one connection showed.
struct EchSeen {
  std::optional<std::string> outer_sni;   // the outer (or only) hello's server_name
  std::optional<std::string> inner_sni;   // the decrypted inner hello's
  bool ech_offered = false;               // an outer ECH extension came
  bool ech_accepted = false;              // the inner hello was taken
  std::optional<std::uint8_t> config_id;  // of the offer
  std::uint16_t kdf = 0;                  // of the offer
  std::optional<crypto::HpkeAead> aead;   // of the offer
  bool hello_retried = false;
  bool retry_configs_sent = false;
  bool inner_marker = false;  // the inner hello carried the inner ECH extension
  // Extension types as they came (the inner after the 0xfd00 expansion),
  // and the types the 0xfd00 list named.
  std::vector<std::uint16_t> outer_extensions;
  std::vector<std::uint16_t> inner_extensions;
  std::vector<std::uint16_t> compressed_extensions;
  std::size_t inner_padding = 0;          // zero bytes after the encoded inner hello
  std::vector<std::string> offered_alpn;  // of the hello answered
  std::optional<std::string> alpn;        // chosen
  std::optional<Bytes> client_quic_transport_parameters;
  bool handshake_ok = false;  // the client's Finished verified
  std::string failure;        // why the server gave up, when it did
};

// The sans-I/O server handshake of one connection.
class EchServerHandshake {
 public:
  explicit EchServerHandshake(EchServerSetupPtr setup) : setup_(std::move(setup)) {}

  // QUIC: the server's transport parameters extension body under `type`
  // (0x39); the client's then become required.
  void set_quic_transport_parameters(Bytes body, std::uint16_t type = hello::ext_type::kQuicTransportParameters) {
    quic_parameters_ = std::move(body);
    quic_type_ = type;
  }

  // The client's handshake bytes received at `epoch`.
  TlsResult<void> feed(Epoch epoch, std::span<const std::uint8_t> bytes) {
    if (error_) return std::unexpected(*error_);
    if (epoch != read_epoch_) return fail(alert::kUnexpectedMessage, "handshake bytes at the wrong epoch");
    ech_server_detail::append(buffer_, bytes);
    while (buffer_.size() >= 4) {
      const std::size_t length = static_cast<std::size_t>(buffer_[1]) << 16 | buffer_[2] << 8 | buffer_[3];
      if (length > 128 * 1024) return fail(alert::kIllegalParameter, "handshake message too large");
      if (buffer_.size() < 4 + length) break;
      const Bytes message(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(4 + length));
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(4 + length));
      auto handled = on_message(message);
      if (!handled) return handled;
    }
    return {};
  }

  std::optional<HandshakeEvent> next_event() {
    if (events_.empty()) return std::nullopt;
    HandshakeEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  Epoch read_epoch() const { return read_epoch_; }
  bool done() const { return done_; }
  bool failed() const { return error_.has_value(); }
  const std::optional<TlsError>& error() const { return error_; }
  const EchSeen& seen() const { return seen_; }
  const Bytes& exporter_master_secret() const { return exporter_; }
  // The leaf sent (DER).
  const Bytes& certificate() const { return setup_->certificate(seen_.ech_accepted); }

 private:
  enum class Stage : std::uint8_t { FirstHello, SecondHello, ClientFinished, Done };

  TlsResult<void> fail(std::uint8_t description, std::string text) {
    seen_.failure = text;
    TlsError e;
    e.kind = TlsError::Kind::General;
    e.text = std::move(text);
    e.alert = description;
    error_ = e;
    return std::unexpected(e);
  }

  TlsResult<void> on_message(const Bytes& message) {
    switch (stage_) {
      case Stage::FirstHello:
      case Stage::SecondHello:
        if (message[0] != 1) return fail(alert::kUnexpectedMessage, "expected a ClientHello");
        return on_client_hello(message);
      case Stage::ClientFinished:
        return on_client_finished(message);
      case Stage::Done:
        // Post-handshake messages are not expected from the client.
        return fail(alert::kUnexpectedMessage, "handshake message after the handshake");
    }
    return {};
  }

  // The outer hello's ECH offer, opened; none when it does not open (a
  // rejection), an error when the offer itself is broken.
  TlsResult<std::optional<Bytes>> open_offer(const Bytes& outer_body, const ech_server_detail::Hello& outer) {
    using namespace ech_server_detail;
    const auto* ech = outer.find(kExtEch);
    if (!ech) {
      if (stage_ == Stage::SecondHello && seen_.ech_accepted)
        return std::unexpected(
            TlsError{TlsError::Kind::General, "the second hello dropped ECH", alert::kMissingExtension});
      return std::optional<Bytes>();
    }
    wire::Reader r(ech->body);
    auto type = r.u8();
    if (!type || *type != 0)
      return std::unexpected(
          TlsError{TlsError::Kind::General, "outer ECH extension of the wrong type", alert::kIllegalParameter});
    auto kdf = r.u16();
    auto aead = kdf ? r.u16() : std::nullopt;
    auto config_id = aead ? r.u8() : std::nullopt;
    auto enc = config_id ? r.prefixed(2) : std::nullopt;
    auto payload = enc ? r.prefixed(2) : std::nullopt;
    if (!payload || !r.empty() || payload->empty())
      return std::unexpected(TlsError{TlsError::Kind::General, "malformed outer ECH extension", alert::kDecodeError});
    seen_.ech_offered = true;
    if (stage_ == Stage::SecondHello && seen_.ech_accepted) {
      if (*config_id != *seen_.config_id || *kdf != seen_.kdf || static_cast<crypto::HpkeAead>(*aead) != *seen_.aead)
        return std::unexpected(TlsError{TlsError::Kind::General, "the second hello changed the ECH suite or config",
                                        alert::kIllegalParameter});
      if (!enc->empty())
        return std::unexpected(
            TlsError{TlsError::Kind::General, "the second hello sent a new ECH enc", alert::kIllegalParameter});
    } else if (stage_ == Stage::SecondHello) {
      return std::optional<Bytes>();  // rejected at the first hello: stays rejected
    } else {
      seen_.config_id = *config_id;
      seen_.kdf = *kdf;
      seen_.aead = static_cast<crypto::HpkeAead>(*aead);
    }
    if (stage_ == Stage::FirstHello) {
      const auto& suites = setup_->options().suites;
      const bool known_aead = std::find(suites.begin(), suites.end(), *seen_.aead) != suites.end();
      if (*config_id != setup_->options().config_id || *kdf != crypto::kHpkeKdfHkdfSha256 || !known_aead)
        return std::optional<Bytes>();
      Bytes info;
      append(info, text("tls ech"));
      info.push_back(0);
      append(info, setup_->current_config());
      auto context = crypto::hpke_setup_base_recipient(*seen_.aead, *enc, setup_->current_key().private_key, info);
      if (!context) return std::optional<Bytes>();
      hpke_.emplace(std::move(*context));
    }
    // The AAD: the outer body with the payload zeroed.
    Bytes aad = outer_body;
    const std::size_t payload_at = ech->offset + 1 + 2 + 2 + 1 + 2 + enc->size() + 2;
    std::fill_n(aad.begin() + static_cast<std::ptrdiff_t>(payload_at), payload->size(), 0);
    auto opened = hpke_->open(aad, *payload);
    if (!opened) {
      if (stage_ == Stage::SecondHello)
        return std::unexpected(
            TlsError{TlsError::Kind::General, "the second inner hello does not open", alert::kDecryptError});
      hpke_.reset();
      return std::optional<Bytes>();
    }
    return std::optional<Bytes>(std::move(*opened));
  }

  // The EncodedClientHelloInner turned into the ClientHelloInner body.
  TlsResult<Bytes> decode_inner(const Bytes& encoded, const ech_server_detail::Hello& outer) {
    using namespace ech_server_detail;
    auto bad = [](std::string text) {
      return std::unexpected(TlsError{TlsError::Kind::General, std::move(text), alert::kIllegalParameter});
    };
    std::size_t end = 0;
    auto inner = read_hello(encoded, &end);
    if (!inner) return bad("the inner hello does not parse");
    if (!inner->session_id.empty()) return bad("the encoded inner hello carries a session id");
    seen_.inner_padding = encoded.size() - end;
    for (std::size_t i = end; i < encoded.size(); ++i) {
      if (encoded[i] != 0) return bad("the inner hello's padding is not zero");
    }
    inner->session_id = outer.session_id;
    std::vector<Hello::Extension> expanded;
    std::size_t outer_at = 0;
    bool expanded_once = false;
    for (auto& e : inner->extensions) {
      if (e.type != kExtEchOuterExtensions) {
        expanded.push_back(std::move(e));
        continue;
      }
      if (expanded_once) return bad("two ech_outer_extensions");
      expanded_once = true;
      wire::Reader r(e.body);
      auto list = r.prefixed(1);
      if (!list || !r.empty() || list->empty() || list->size() % 2) return bad("malformed ech_outer_extensions");
      wire::Reader l(*list);
      while (auto type = l.u16()) {
        if (*type == kExtEch) return bad("ech_outer_extensions names the ECH extension");
        seen_.compressed_extensions.push_back(*type);
        while (outer_at < outer.extensions.size() && outer.extensions[outer_at].type != *type) ++outer_at;
        if (outer_at == outer.extensions.size())
          return bad("ech_outer_extensions names an extension the outer hello lacks or has out of order");
        expanded.push_back(outer.extensions[outer_at]);
        ++outer_at;
      }
    }
    inner->extensions = std::move(expanded);
    const auto* marker = inner->find(kExtEch);
    seen_.inner_marker = marker && marker->body.size() == 1 && marker->body[0] == 1;
    if (!seen_.inner_marker) return bad("the inner hello lacks the inner ECH extension");
    return write_hello(*inner);
  }

  TlsResult<void> on_client_hello(const Bytes& message) {
    using namespace ech_server_detail;
    const Bytes outer_body(message.begin() + 4, message.end());
    auto outer = read_hello(outer_body);
    if (!outer) return fail(alert::kDecodeError, "the ClientHello does not parse");
    if (stage_ == Stage::FirstHello) {
      seen_.outer_sni = host_name(*outer);
      for (const auto& e : outer->extensions) seen_.outer_extensions.push_back(e.type);
    }
    auto opened = open_offer(outer_body, *outer);
    if (!opened) return fail(*opened.error().alert, opened.error().text);

    Bytes hello_message = message;  // the hello answered: the inner when accepted
    if (*opened) {
      auto inner_body = decode_inner(**opened, *outer);
      if (!inner_body) return fail(*inner_body.error().alert, inner_body.error().text);
      hello_message = handshake(1, *inner_body);
      if (stage_ == Stage::FirstHello) seen_.ech_accepted = true;
    } else if (stage_ == Stage::SecondHello && seen_.ech_accepted) {
      return fail(alert::kDecryptError, "the second inner hello does not open");
    }
    auto hello = read_hello(View(hello_message).subspan(4));
    if (!hello) return fail(alert::kDecodeError, "the inner ClientHello does not parse");
    if (seen_.ech_accepted && stage_ == Stage::FirstHello) {
      seen_.inner_sni = host_name(*hello);
      for (const auto& e : hello->extensions) seen_.inner_extensions.push_back(e.type);
    }
    if (!offers_tls13(*hello)) return fail(alert::kProtocolVersion, "the hello does not offer TLS 1.3");
    if (!offers_suite(*hello)) return fail(alert::kHandshakeFailure, "the hello does not offer TLS_AES_128_GCM_SHA256");
    seen_.offered_alpn = alpn_list(*hello);
    if (quic_parameters_) {
      const auto* tp = hello->find(quic_type_);
      if (!tp) return fail(alert::kMissingExtension, "the hello lacks QUIC transport parameters");
      seen_.client_quic_transport_parameters = tp->body;
    }
    const auto share = x25519_share(*hello);

    if (stage_ == Stage::SecondHello) {
      if (cookie_) {
        const auto* cookie = hello->find(kExtCookie);
        Bytes expected;
        vec16(expected, *cookie_);
        if (!cookie || cookie->body != expected)
          return fail(alert::kIllegalParameter, "the second hello lost the cookie");
      }
      if (!share) return fail(alert::kIllegalParameter, "the second hello has no x25519 share");
      return server_hello(hello_message, *hello, *share);
    }
    if (setup_->options().hello_retry || !share) return hello_retry(hello_message, *hello, !share);
    return server_hello(hello_message, *hello, *share);
  }

  // The accept confirmation: the last 8 bytes of HKDF-Expand-Label over the
  // inner random, `label` and the transcript hash.
  Bytes confirmation(std::string_view label, ech_server_detail::View inner_random,
                     ech_server_detail::View transcript) const {
    using namespace ech_server_detail;
    return expand_label(hkdf_extract({}, inner_random), label, sha256(transcript), 8);
  }

  TlsResult<void> hello_retry(const Bytes& hello_message, const ech_server_detail::Hello& hello, bool ask_share) {
    using namespace ech_server_detail;
    seen_.hello_retried = true;
    cookie_ = random_bytes(16);
    Bytes body;
    put16(body, 0x0303);
    append(body, kHelloRetryRandom);
    vec8(body, hello.session_id);
    put16(body, kSuiteAes128GcmSha256);
    put8(body, 0);
    Bytes exts;
    const std::uint8_t tls13[2] = {0x03, 0x04};
    append(exts, extension(kExtSupportedVersions, tls13));
    if (ask_share) {
      Bytes group;
      put16(group, kGroupX25519);
      append(exts, extension(kExtKeyShare, group));
    }
    Bytes cookie;
    vec16(cookie, *cookie_);
    append(exts, extension(kExtCookie, cookie));
    std::size_t confirmation_at = 0;
    if (seen_.ech_accepted) {
      const Bytes zeros(8, 0);
      append(exts, extension(kExtEch, zeros));
      confirmation_at = 4 + body.size() + 2 + exts.size() - 8;
    }
    vec16(body, exts);
    Bytes hrr = handshake(2, body);
    // The transcript restarts as message_hash(ClientHello1).
    transcript_ = {254, 0, 0, 32};
    append(transcript_, sha256(hello_message));
    if (seen_.ech_accepted) {
      Bytes zeroed = transcript_;
      append(zeroed, hrr);
      const Bytes conf = confirmation("hrr ech accept confirmation", hello.random, zeroed);
      std::copy(conf.begin(), conf.end(), hrr.begin() + static_cast<std::ptrdiff_t>(confirmation_at));
    }
    append(transcript_, hrr);
    events_.push_back(HandshakeEvent{HandshakeEvent::Kind::Send, Epoch::Initial, hrr, {}});
    stage_ = Stage::SecondHello;
    return {};
  }

  TlsResult<void> server_hello(const Bytes& hello_message, const ech_server_detail::Hello& hello, const Bytes& share) {
    using namespace ech_server_detail;
    const Bytes ephemeral = random_bytes(32);
    const auto shared = x25519(ephemeral, share);
    if (!shared) return fail(alert::kIllegalParameter, "the x25519 share does not agree");
    append(transcript_, hello_message);

    Bytes body;
    put16(body, 0x0303);
    Bytes random = random_bytes(32);
    if (seen_.ech_accepted) std::fill(random.begin() + 24, random.end(), 0);
    const std::size_t random_at = 4 + 2;
    append(body, random);
    vec8(body, hello.session_id);
    put16(body, kSuiteAes128GcmSha256);
    put8(body, 0);
    Bytes exts;
    const std::uint8_t tls13[2] = {0x03, 0x04};
    append(exts, extension(kExtSupportedVersions, tls13));
    Bytes key_share;
    put16(key_share, kGroupX25519);
    vec16(key_share, x25519_public(ephemeral));
    append(exts, extension(kExtKeyShare, key_share));
    vec16(body, exts);
    Bytes sh = handshake(2, body);
    if (seen_.ech_accepted) {
      Bytes zeroed = transcript_;
      append(zeroed, sh);
      const Bytes conf = confirmation("ech accept confirmation", hello.random, zeroed);
      std::copy(conf.begin(), conf.end(), sh.begin() + static_cast<std::ptrdiff_t>(random_at + 24));
    }
    append(transcript_, sh);

    const Bytes zeros(32, 0);
    const Bytes empty_hash = sha256({});
    const Bytes early = hkdf_extract({}, zeros);
    const Bytes handshake_secret = hkdf_extract(expand_label(early, "derived", empty_hash, 32), *shared);
    const Bytes th = sha256(transcript_);
    client_hs_ = expand_label(handshake_secret, "c hs traffic", th, 32);
    const Bytes server_hs = expand_label(handshake_secret, "s hs traffic", th, 32);
    const Bytes master = hkdf_extract(expand_label(handshake_secret, "derived", empty_hash, 32), zeros);

    events_.push_back(HandshakeEvent{HandshakeEvent::Kind::Send, Epoch::Initial, sh, {}});
    events_.push_back(HandshakeEvent{HandshakeEvent::Kind::ReadSecret,
                                     Epoch::Handshake,
                                     {},
                                     TrafficSecret{CipherSuite::Aes128GcmSha256, client_hs_}});
    events_.push_back(HandshakeEvent{HandshakeEvent::Kind::WriteSecret,
                                     Epoch::Handshake,
                                     {},
                                     TrafficSecret{CipherSuite::Aes128GcmSha256, server_hs}});

    // EncryptedExtensions .. Finished.
    Bytes ee_exts;
    for (const auto& want : setup_->options().alpn) {
      if (std::find(seen_.offered_alpn.begin(), seen_.offered_alpn.end(), want) == seen_.offered_alpn.end()) continue;
      seen_.alpn = want;
      Bytes name;
      vec8(name, text(want));
      Bytes list;
      vec16(list, name);
      append(ee_exts, extension(kExtAlpn, list));
      break;
    }
    if (quic_parameters_) append(ee_exts, extension(quic_type_, *quic_parameters_));
    if (seen_.ech_offered && !seen_.ech_accepted && setup_->options().send_retry_configs) {
      append(ee_exts, extension(kExtEch, setup_->retry_config_list()));
      seen_.retry_configs_sent = true;
    }
    Bytes ee_body;
    vec16(ee_body, ee_exts);
    Bytes flight = handshake(8, ee_body);

    const bool inner = seen_.ech_accepted;
    Bytes entry;
    vec24(entry, setup_->certificate(inner));
    put16(entry, 0);
    Bytes cert_body{0};
    vec24(cert_body, entry);
    append(flight, handshake(11, cert_body));
    append(transcript_, flight);

    Bytes content(64, 0x20);
    append(content, text("TLS 1.3, server CertificateVerify"));
    content.push_back(0);
    append(content, sha256(transcript_));
    Bytes cv_body;
    put16(cv_body, kSchemeEcdsaP256Sha256);
    vec16(cv_body, ecdsa_sha256(setup_->certificate_key(inner), content));
    const Bytes cv = handshake(15, cv_body);
    append(transcript_, cv);
    const Bytes fin = handshake(20, hmac(expand_label(server_hs, "finished", {}, 32), sha256(transcript_)));
    append(transcript_, fin);
    append(flight, cv);
    append(flight, fin);

    const Bytes th_fin = sha256(transcript_);
    client_ap_ = expand_label(master, "c ap traffic", th_fin, 32);
    const Bytes server_ap = expand_label(master, "s ap traffic", th_fin, 32);
    exporter_ = expand_label(master, "exp master", th_fin, 32);
    events_.push_back(HandshakeEvent{HandshakeEvent::Kind::Send, Epoch::Handshake, flight, {}});
    events_.push_back(HandshakeEvent{HandshakeEvent::Kind::WriteSecret,
                                     Epoch::Application,
                                     {},
                                     TrafficSecret{CipherSuite::Aes128GcmSha256, server_ap}});
    expected_finished_ = hmac(expand_label(client_hs_, "finished", {}, 32), th_fin);
    read_epoch_ = Epoch::Handshake;
    stage_ = Stage::ClientFinished;
    return {};
  }

  TlsResult<void> on_client_finished(const Bytes& message) {
    if (message[0] != 20) return fail(alert::kUnexpectedMessage, "expected the client's Finished");
    const Bytes verify(message.begin() + 4, message.end());
    if (verify != expected_finished_) return fail(alert::kDecryptError, "the client's Finished does not verify");
    ech_server_detail::append(transcript_, message);
    seen_.handshake_ok = true;
    done_ = true;
    stage_ = Stage::Done;
    read_epoch_ = Epoch::Application;
    events_.push_back(HandshakeEvent{HandshakeEvent::Kind::ReadSecret,
                                     Epoch::Application,
                                     {},
                                     TrafficSecret{CipherSuite::Aes128GcmSha256, client_ap_}});
    events_.push_back(HandshakeEvent{HandshakeEvent::Kind::Done, Epoch::Application, {}, {}});
    return {};
  }

  EchServerSetupPtr setup_;
  std::optional<Bytes> quic_parameters_;
  std::uint16_t quic_type_ = hello::ext_type::kQuicTransportParameters;
  Stage stage_ = Stage::FirstHello;
  Epoch read_epoch_ = Epoch::Initial;
  Bytes buffer_;
  std::deque<HandshakeEvent> events_;
  std::optional<TlsError> error_;
  bool done_ = false;
  EchSeen seen_;
  std::optional<crypto::HpkeRecipientContext> hpke_;
  std::optional<Bytes> cookie_;
  Bytes transcript_;
  Bytes client_hs_, client_ap_, expected_finished_, exporter_;
};

namespace ech_server_detail {

// One direction of AES-128-GCM records.
struct RecordKeys {
  Bytes key;
  Bytes iv;
  std::uint64_t sequence = 0;
  bool active = false;

  void install(View secret) {
    key = expand_label(secret, "key", {}, 16);
    iv = expand_label(secret, "iv", {}, 12);
    sequence = 0;
    active = true;
  }
  Bytes nonce() { return pieces::record_nonce(iv, sequence++); }
  // Records of `data` with inner type `type`, appended to `out`.
  void seal(std::uint8_t type, View data, Bytes& out) {
    do {
      const std::size_t take = std::min<std::size_t>(data.size(), 16384);
      Bytes inner(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      inner.push_back(type);
      Bytes header{23, 3, 3};
      put16(header, inner.size() + 16);
      const Bytes n = nonce();
      auto sealed = gcm(true, EVP_aes_128_gcm(), key, n, header, inner);
      append(out, header);
      append(out, *sealed);
      data = data.subspan(take);
    } while (!data.empty());
  }
  // A record's inner type and content; none when it does not open.
  std::optional<std::pair<std::uint8_t, Bytes>> open(View header, View body) {
    const Bytes n = nonce();
    auto plain = gcm(false, EVP_aes_128_gcm(), key, n, header, body);
    if (!plain) return std::nullopt;
    while (!plain->empty() && plain->back() == 0) plain->pop_back();
    if (plain->empty()) return std::nullopt;
    const std::uint8_t type = plain->back();
    plain->pop_back();
    return std::pair{type, std::move(*plain)};
  }
};

inline void plain_records(std::uint8_t type, View data, Bytes& out) {
  do {
    const std::size_t take = std::min<std::size_t>(data.size(), 16384);
    out.insert(out.end(), {type, 3, 3});
    put16(out, take);
    append(out, data.first(take));
    data = data.subspan(take);
  } while (!data.empty());
}

// Whole records from a socket.
class RecordReader {
 public:
  explicit RecordReader(int fd) : fd_(fd) {}
  // The next record (header, body); none at EOF or an error.
  std::optional<std::pair<Bytes, Bytes>> next() {
    for (;;) {
      if (buffer_.size() >= 5) {
        const std::size_t length = static_cast<std::size_t>(buffer_[3]) << 8 | buffer_[4];
        if (buffer_.size() >= 5 + length) {
          Bytes header(buffer_.begin(), buffer_.begin() + 5);
          Bytes body(buffer_.begin() + 5, buffer_.begin() + static_cast<std::ptrdiff_t>(5 + length));
          buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(5 + length));
          return std::pair{std::move(header), std::move(body)};
        }
      }
      std::uint8_t chunk[16384];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      buffer_.insert(buffer_.end(), chunk, chunk + got);
    }
  }
  // Whether a whole record is buffered already.
  bool buffered() const {
    return buffer_.size() >= 5 && buffer_.size() >= 5 + (static_cast<std::size_t>(buffer_[3]) << 8 | buffer_[4]);
  }

 private:
  int fd_;
  Bytes buffer_;
};

}  // namespace ech_server_detail

// The TCP form: a thread per connection on 127.0.0.1.
class EchTestServer {
 public:
  // `backend_port`: the plaintext goes to 127.0.0.1 on it after the
  // handshake; without one it is echoed.
  explicit EchTestServer(EchServerSetupPtr setup, std::optional<std::uint16_t> backend_port = std::nullopt)
      : setup_(std::move(setup)), backend_port_(backend_port), listener_([this](int fd) { serve(fd); }) {}
  EchTestServer(const EchTestServer&) = delete;
  EchTestServer& operator=(const EchTestServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  const EchServerSetup& setup() const { return *setup_; }
  // One entry per connection whose handshake ended (well or not).
  std::vector<EchSeen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // seen() once `count` connections have ended their handshakes: a client
  // that failed its handshake returns before the server has noted it.
  std::vector<EchSeen> wait_seen(std::size_t count) const {
    std::unique_lock lock(mutex_);
    seen_changed_.wait(lock, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  void record(const EchSeen& seen) {
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    seen_changed_.notify_all();
  }

  void serve(int fd) {
    using namespace ech_server_detail;
    EchServerHandshake hs(setup_);
    RecordReader reader(fd);
    RecordKeys read_keys, write_keys;
    bool sent_ccs = false;
    bool ok = false;
    while (!hs.done()) {
      auto rec = reader.next();
      if (!rec) break;
      const auto& [header, body] = *rec;
      Bytes content;
      std::uint8_t type = header[0];
      if (type == 20) continue;  // the compatibility ChangeCipherSpec
      if (read_keys.active) {
        if (type != 23) break;
        auto opened = read_keys.open(header, body);
        if (!opened) break;
        type = opened->first;
        content = std::move(opened->second);
      } else {
        content = body;
      }
      if (type == 21) break;  // the client's alert
      if (type != 22) break;
      auto fed = hs.feed(hs.read_epoch(), content);
      Bytes out;
      while (auto event = hs.next_event()) {
        switch (event->kind) {
          case HandshakeEvent::Kind::Send:
            if (write_keys.active) {
              write_keys.seal(22, event->data, out);
            } else {
              plain_records(22, event->data, out);
              if (!sent_ccs) {
                out.insert(out.end(), {20, 3, 3, 0, 1, 1});
                sent_ccs = true;
              }
            }
            break;
          case HandshakeEvent::Kind::ReadSecret:
            read_keys.install(event->secret.secret);
            break;
          case HandshakeEvent::Kind::WriteSecret:
            write_keys.install(event->secret.secret);
            break;
          case HandshakeEvent::Kind::Done:
            ok = true;
            break;
        }
      }
      if (!fed) {
        const std::uint8_t alert_body[2] = {2, fed.error().alert.value_or(alert::kInternalError)};
        if (write_keys.active) {
          write_keys.seal(21, alert_body, out);
        } else {
          plain_records(21, alert_body, out);
        }
      }
      if (!write_all(fd, out) || !fed) break;
    }
    EchSeen seen = hs.seen();
    if (!ok && seen.failure.empty()) seen.failure = "the client left during the handshake";
    record(seen);
    if (!ok) return;
    relay(fd, reader, read_keys, write_keys);
  }

  void relay(int fd, ech_server_detail::RecordReader& reader, ech_server_detail::RecordKeys& read_keys,
             ech_server_detail::RecordKeys& write_keys) {
    using namespace ech_server_detail;
    int backend = -1;
    if (backend_port_) {
      backend = ::socket(AF_INET, SOCK_STREAM, 0);
      listener_.track(backend);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(*backend_port_);
      if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        listener_.forget(backend);
        ::close(backend);
        return;
      }
    }
    bool client_done = false;
    bool backend_done = backend < 0;
    auto close_notify = [&] {
      Bytes out;
      const std::uint8_t body[2] = {1, 0};
      write_keys.seal(21, body, out);
      write_all(fd, out);
    };
    while (!client_done || !backend_done) {
      pollfd fds[2] = {{fd, static_cast<short>(client_done ? 0 : POLLIN), 0},
                       {backend, static_cast<short>(backend_done ? 0 : POLLIN), 0}};
      if (!reader.buffered() && ::poll(fds, backend < 0 ? 1 : 2, -1) <= 0) break;
      if (!client_done && (reader.buffered() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
        auto rec = reader.next();
        std::optional<std::pair<std::uint8_t, Bytes>> opened;
        if (rec && rec->first[0] == 23) opened = read_keys.open(rec->first, rec->second);
        if (opened && opened->first == 23) {
          Bytes out;
          if (backend < 0) {
            write_keys.seal(23, opened->second, out);
            if (!write_all(fd, out)) break;
          } else if (!write_all(backend, opened->second)) {
            break;
          }
        } else if (opened && opened->first == 22) {
          // Post-handshake messages from the client are not used here.
        } else {
          // close_notify, EOF or a broken record: the client's side ends.
          client_done = true;
          if (backend < 0) {
            close_notify();
            break;
          }
          ::shutdown(backend, SHUT_WR);
        }
        continue;
      }
      if (!backend_done && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::uint8_t buf[16384];
        const ssize_t n = ::read(backend, buf, sizeof buf);
        if (n <= 0) {
          backend_done = true;
          close_notify();
          continue;
        }
        Bytes out;
        write_keys.seal(23, View(buf, static_cast<std::size_t>(n)), out);
        if (!write_all(fd, out)) break;
      }
    }
    if (backend >= 0) {
      listener_.forget(backend);
      ::close(backend);
    }
  }

  EchServerSetupPtr setup_;
  std::optional<std::uint16_t> backend_port_;
  mutable std::mutex mutex_;
  mutable std::condition_variable seen_changed_;
  std::vector<EchSeen> seen_;
  // Last: its connections use the members above until it has joined them.
  ech_server_detail::pieces::LoopbackThreadListener listener_;
};

}  // namespace vexo::engine::tls13::testing
