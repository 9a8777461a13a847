#pragma once
// For tests (header-only): a REALITY server on 127.0.0.1. A REALITY server
// must sign its handshake with an Ed25519 certificate the browser hello
// never offered, which no stock TLS server does, so this one speaks its
// own small TLS 1.3 (one cipher suite, AES-128-GCM-SHA256; x25519 or
// X25519MLKEM768) on OpenSSL's primitives, apart from the client's code.
//
// Per connection (a thread each): the ClientHello's session id is opened
// with the server's static x25519 key; an authentic client with a known
// short id gets the temporary certificate (the HMAC in its signature field,
// and the ML-DSA-65 signature of the handshake in its first extension when
// the server holds a signing key), anyone else is relayed byte for byte to
// the camouflage site, as a REALITY server does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/crypto/mlkem768.hpp"
#include "engine/crypto/pq_oracle_test_support.hpp"
#include "engine/testing/tls13_server_kit.hpp"

namespace vexo::engine::proxy::transport::testing {

using RBytes = std::vector<std::uint8_t>;

namespace reality_detail {

// The TLS 1.3 pieces beneath the wire code, shared with the ECH test server.
namespace pieces = ::vexo::engine::test_support::tls13_server;
using pieces::append;
using pieces::derive_secret;
using pieces::expand_label;
using pieces::gcm;
using pieces::hkdf_expand;
using pieces::hkdf_extract;
using pieces::hmac;
using pieces::Pkey;
using pieces::put16;
using pieces::put24;
using pieces::random_bytes;
using pieces::sha256;
using pieces::write_all;
using pieces::x25519;
using pieces::x25519_public;

inline std::size_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::size_t>(b[at]) << 8 | b[at + 1];
}

inline bool read_exact(int fd, std::uint8_t* at, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One direction of TLS 1.3 records with AES-128-GCM.
struct RecordKeys {
  RBytes key;
  RBytes iv;
  std::uint64_t seq = 0;

  static RecordKeys from(std::span<const std::uint8_t> secret) {
    return RecordKeys{expand_label(secret, "key", {}, 16), expand_label(secret, "iv", {}, 12), 0};
  }
  RBytes nonce() { return pieces::record_nonce(iv, seq++); }
};

inline constexpr std::uint16_t kX25519 = 0x001d;
inline constexpr std::uint16_t kX25519MlKem768 = 0x11ec;
inline constexpr std::uint16_t kSecp256r1 = 0x0017;

// An Ed25519 certificate for `key`, its extensions first the ML-DSA one
// when given, and the signature field replaced by `signature_field`.
inline RBytes reality_certificate(EVP_PKEY* key, const std::optional<RBytes>& mldsa_extension,
                                  std::span<const std::uint8_t> signature_field) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  if (mldsa_extension) {
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, mldsa_extension->data(), static_cast<int>(mldsa_extension->size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  X509_sign(cert, key, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  RBytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(cert);
  std::copy(signature_field.begin(), signature_field.end(), out.end() - 64);
  return out;
}

}  // namespace reality_detail

// What the server made of one ClientHello.
struct SeenRealityHello {
  bool authentic = false;  // the session id opened and its short id is known
  bool opened = false;     // the session id opened at all
  RBytes session_id;       // as on the wire
  RBytes plain_token;      // the opened session id (16 bytes)
  std::string sni;
  std::vector<std::string> offered_alpn;
  std::uint16_t share_group = 0;  // the share the auth key came from
  bool relayed = false;
  bool handshake_ok = false;  // an authentic client finished the handshake
};

struct RealityServerSettings {
  std::array<std::uint8_t, 32> private_key{};
  std::vector<RBytes> short_ids;  // each padded with zeros to 8 bytes
  // The camouflage site that non-REALITY clients are relayed to.
  std::uint16_t fallback_port = 0;
  // The ML-DSA-65 signing key; with it the certificate carries the
  // signature extension.
  std::optional<RBytes> mldsa_secret_key;
  enum class PqFault : std::uint8_t { None, NoExtension, ShortExtension, WrongSignature } pq_fault = PqFault::None;
  // Answer every hello with a HelloRetryRequest for secp256r1.
  bool hello_retry = false;
  // Key agreement on the hybrid share when the client offers one.
  bool prefer_mlkem = false;
  std::string select_alpn = "h2";  // empty: no ALPN
};

// A REALITY connection after the handshake, for the test's script.
class RealityPeer {
 public:
  RealityPeer(int fd, reality_detail::RecordKeys read, reality_detail::RecordKeys write, RBytes raw)
      : fd_(fd), read_(std::move(read)), write_(std::move(write)), raw_(std::move(raw)) {}

  int fd() const { return fd_; }

  // The next application data record's plaintext; nullopt at close_notify,
  // EOF or a bad record.
  std::optional<RBytes> read_record() {
    auto record = read_inner();
    // Alerts (close_notify or worse) and post-handshake messages end it.
    if (!record || record->first != 23) return std::nullopt;
    return std::move(record->second);
  }

  // The next record's content type and plaintext, ChangeCipherSpec skipped.
  std::optional<std::pair<std::uint8_t, RBytes>> read_inner() {
    for (;;) {
      RBytes header(5);
      if (!take(header.data(), 5)) return std::nullopt;
      const std::size_t len = reality_detail::get16(header, 3);
      RBytes body(len);
      if (!take(body.data(), len)) return std::nullopt;
      if (header[0] == 20) continue;
      if (header[0] != 23) return std::nullopt;
      auto plain = reality_detail::gcm(false, EVP_aes_128_gcm(), read_.key, read_.nonce(), header, body);
      if (!plain) return std::nullopt;
      while (!plain->empty() && plain->back() == 0) plain->pop_back();
      if (plain->empty()) return std::nullopt;
      const std::uint8_t type = plain->back();
      plain->pop_back();
      return std::pair{type, std::move(*plain)};
    }
  }

  bool write(std::span<const std::uint8_t> data, std::uint8_t type = 23) {
    do {
      const std::size_t take = std::min<std::size_t>(data.size(), 16384);
      RBytes inner(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      inner.push_back(type);
      RBytes header{23, 3, 3};
      reality_detail::put16(header, inner.size() + 16);
      auto sealed = reality_detail::gcm(true, EVP_aes_128_gcm(), write_.key, write_.nonce(), header, inner);
      RBytes record = header;
      reality_detail::append(record, *sealed);
      if (!reality_detail::write_all(fd_, record)) return false;
      data = data.subspan(take);
    } while (!data.empty());
    return true;
  }
  void close_notify() {
    const std::uint8_t alert[] = {1, 0};
    write(alert, 21);
  }

  // Bytes read from the socket behind the last record taken; the raw bytes
  // of a spliced stream start here.
  RBytes take_raw() {
    RBytes out(raw_.begin() + static_cast<std::ptrdiff_t>(raw_at_), raw_.end());
    raw_.clear();
    raw_at_ = 0;
    return out;
  }
  // Raw bytes: what take_raw left first, then the socket.
  std::size_t read_raw(std::uint8_t* at, std::size_t n) {
    if (raw_at_ < raw_.size()) {
      const std::size_t k = std::min(n, raw_.size() - raw_at_);
      std::memcpy(at, raw_.data() + raw_at_, k);
      raw_at_ += k;
      return k;
    }
    const ssize_t got = ::read(fd_, at, n);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  bool take(std::uint8_t* at, std::size_t n) {
    while (n > 0) {
      if (raw_at_ == raw_.size()) {
        raw_.assign(16 * 1024 + 512, 0);
        const ssize_t got = ::read(fd_, raw_.data(), raw_.size());
        if (got <= 0) {
          raw_.clear();
          raw_at_ = 0;
          return false;
        }
        raw_.resize(static_cast<std::size_t>(got));
        raw_at_ = 0;
      }
      const std::size_t k = std::min(n, raw_.size() - raw_at_);
      std::memcpy(at, raw_.data() + raw_at_, k);
      raw_at_ += k;
      at += k;
      n -= k;
    }
    return true;
  }

  int fd_;
  reality_detail::RecordKeys read_;
  reality_detail::RecordKeys write_;
  RBytes raw_;
  std::size_t raw_at_ = 0;
};

class RealityTestServer {
 public:
  using Script = std::function<void(RealityPeer&)>;

  // The script for echo: records come back until close_notify.
  static void echo(RealityPeer& peer) {
    while (auto record = peer.read_record()) {
      if (!peer.write(*record)) return;
    }
    peer.close_notify();
  }

  RealityTestServer(RealityServerSettings settings, Script script)
      : settings_(std::move(settings)), script_(std::move(script)), listener_([this](int fd) { serve(fd); }) {}
  RealityTestServer(const RealityTestServer&) = delete;
  RealityTestServer& operator=(const RealityTestServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  std::vector<SeenRealityHello> hellos() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The public key clients are given.
  std::array<std::uint8_t, 32> public_key() const {
    const RBytes pub = reality_detail::x25519_public(settings_.private_key);
    std::array<std::uint8_t, 32> out{};
    std::copy(pub.begin(), pub.end(), out.begin());
    return out;
  }

 private:
  void record_seen(const SeenRealityHello& seen) {
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
  }

  // The raw bytes already read go to the camouflage site first, then both
  // directions are copied until either side ends.
  void relay(int fd, std::span<const std::uint8_t> first) {
    const int site = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(settings_.fallback_port);
    if (::connect(site, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !reality_detail::write_all(site, first)) {
      ::close(site);
      return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {site, POLLIN, 0}};
    std::uint8_t buf[16384];
    for (;;) {
      if (::poll(fds, 2, 10000) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || !reality_detail::write_all(fds[1 - i].fd, {buf, static_cast<std::size_t>(n)})) done = true;
      }
      if (done) break;
    }
    ::close(site);
  }

  void serve(int fd) {
    using namespace reality_detail;
    RBytes wire(5);
    if (!read_exact(fd, wire.data(), 5) || wire[0] != 22) return;
    const std::size_t record_len = get16(wire, 3);
    wire.resize(5 + record_len);
    if (!read_exact(fd, wire.data() + 5, record_len)) return;
    const std::span<const std::uint8_t> msg = std::span<const std::uint8_t>(wire).subspan(5);
    if (msg.size() < 4 || msg[0] != 1) return;
    const std::size_t msg_len = static_cast<std::size_t>(msg[1]) << 16 | get16(msg, 2);
    if (msg_len + 4 != msg.size()) return;  // a hello over one record is not needed here
    const RBytes client_hello(msg.begin(), msg.end());

    // ClientHello fields.
    std::size_t at = 4 + 2;
    const std::span<const std::uint8_t> random = msg.subspan(at, 32);
    at += 32;
    const std::size_t sid_len = msg[at++];
    const RBytes session_id(msg.begin() + static_cast<std::ptrdiff_t>(at),
                            msg.begin() + static_cast<std::ptrdiff_t>(at + sid_len));
    const std::size_t sid_at = at;
    at += sid_len;
    at += 2 + get16(msg, at);  // cipher suites
    at += 1 + msg[at];         // compression
    const std::size_t ext_end = at + 2 + get16(msg, at);
    at += 2;
    SeenRealityHello seen;
    seen.session_id = session_id;
    std::vector<std::pair<std::uint16_t, RBytes>> shares;
    while (at + 4 <= ext_end) {
      const std::uint16_t type = static_cast<std::uint16_t>(get16(msg, at));
      const std::size_t len = get16(msg, at + 2);
      const std::span<const std::uint8_t> body = msg.subspan(at + 4, len);
      at += 4 + len;
      if (type == 0 && body.size() > 5) {
        seen.sni.assign(body.begin() + 5, body.end());
      } else if (type == 16) {
        for (std::size_t i = 2; i < body.size();) {
          seen.offered_alpn.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                         body.begin() + static_cast<std::ptrdiff_t>(i + 1 + body[i]));
          i += 1 + body[i];
        }
      } else if (type == 51) {
        for (std::size_t i = 2; i + 4 <= body.size();) {
          const std::uint16_t group = static_cast<std::uint16_t>(get16(body, i));
          const std::size_t n = get16(body, i + 2);
          shares.emplace_back(group, RBytes(body.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                            body.begin() + static_cast<std::ptrdiff_t>(i + 4 + n)));
          i += 4 + n;
        }
      }
    }

    // The auth key from the first x25519 or hybrid share, as REALITY
    // servers take it.
    std::optional<RBytes> auth_key;
    for (const auto& [group, data] : shares) {
      std::span<const std::uint8_t> pub;
      if (group == kX25519 && data.size() == 32) pub = data;
      else if (group == kX25519MlKem768 && data.size() == 1216) pub = std::span<const std::uint8_t>(data).subspan(1184);
      else continue;
      seen.share_group = group;
      if (auto shared = x25519(settings_.private_key, pub)) {
        auth_key = hkdf_expand(hkdf_extract(random.first(20), *shared),
                               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("REALITY"), 7), 32);
      }
      break;
    }
    if (auth_key && sid_len == 32) {
      RBytes aad = client_hello;
      std::fill_n(aad.begin() + static_cast<std::ptrdiff_t>(sid_at), 32, 0);
      if (auto token = gcm(false, EVP_aes_256_gcm(), *auth_key, random.subspan(20, 12), aad, session_id)) {
        seen.opened = true;
        seen.plain_token = *token;
        const RBytes short_id(token->begin() + 8, token->end());
        seen.authentic = std::find(settings_.short_ids.begin(), settings_.short_ids.end(), short_id) !=
                         settings_.short_ids.end();
      }
    }
    if (!seen.authentic) {
      seen.relayed = true;
      record_seen(seen);
      relay(fd, wire);
      return;
    }

    if (settings_.hello_retry) {
      record_seen(seen);
      // The HelloRetryRequest: a ServerHello with the fixed random.
      static constexpr std::uint8_t kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                      0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                      0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
      RBytes body{3, 3};
      body.insert(body.end(), std::begin(kHrrRandom), std::end(kHrrRandom));
      body.push_back(static_cast<std::uint8_t>(session_id.size()));
      append(body, session_id);
      put16(body, 0x1301);
      body.push_back(0);
      RBytes ext;
      put16(ext, 43);
      put16(ext, 2);
      put16(ext, 0x0304);
      put16(ext, 51);
      put16(ext, 2);
      put16(ext, kSecp256r1);
      put16(body, ext.size());
      append(body, ext);
      send_plain_handshake(fd, 2, body);
      std::uint8_t buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      return;
    }

    // Key agreement.
    std::uint16_t group = 0;
    RBytes server_share;
    RBytes shared;
    for (const auto& [g, data] : shares) {
      if (settings_.prefer_mlkem && g == kX25519MlKem768 && data.size() == 1216) {
        auto enc = crypto::mlkem768_encapsulate(std::span<const std::uint8_t>(data).first(1184));
        const RBytes eph = random_bytes(32);
        auto classic = x25519(eph, std::span<const std::uint8_t>(data).subspan(1184));
        if (!enc || !classic) return;
        group = g;
        server_share.assign(enc->ciphertext.begin(), enc->ciphertext.end());
        append(server_share, x25519_public(eph));
        shared.assign(enc->shared_secret.begin(), enc->shared_secret.end());
        append(shared, *classic);
        break;
      }
    }
    if (group == 0) {
      for (const auto& [g, data] : shares) {
        if (g != kX25519 || data.size() != 32) continue;
        const RBytes eph = random_bytes(32);
        auto classic = x25519(eph, data);
        if (!classic) return;
        group = g;
        server_share = x25519_public(eph);
        shared = *classic;
        break;
      }
    }
    if (group == 0) return;

    // ServerHello.
    RBytes sh_body{3, 3};
    append(sh_body, random_bytes(32));
    sh_body.push_back(static_cast<std::uint8_t>(session_id.size()));
    append(sh_body, session_id);
    put16(sh_body, 0x1301);
    sh_body.push_back(0);
    RBytes ext;
    put16(ext, 43);
    put16(ext, 2);
    put16(ext, 0x0304);
    put16(ext, 51);
    put16(ext, 4 + server_share.size());
    put16(ext, group);
    put16(ext, server_share.size());
    append(ext, server_share);
    put16(sh_body, ext.size());
    append(sh_body, ext);
    const RBytes server_hello = handshake_message(2, sh_body);

    RBytes transcript = client_hello;
    append(transcript, server_hello);
    const RBytes zeros(32, 0);
    const RBytes early = hkdf_extract({}, zeros);
    const RBytes derived = derive_secret(early, "derived", {});
    const RBytes handshake_secret = hkdf_extract(derived, shared);
    const RBytes c_hs = derive_secret(handshake_secret, "c hs traffic", transcript);
    const RBytes s_hs = derive_secret(handshake_secret, "s hs traffic", transcript);
    RecordKeys server_hs = RecordKeys::from(s_hs);
    RecordKeys client_hs = RecordKeys::from(c_hs);

    // EncryptedExtensions.
    RBytes ee_ext;
    const bool alpn = !settings_.select_alpn.empty() && std::find(seen.offered_alpn.begin(), seen.offered_alpn.end(),
                                                                  settings_.select_alpn) != seen.offered_alpn.end();
    if (alpn) {
      put16(ee_ext, 16);
      put16(ee_ext, 3 + settings_.select_alpn.size());
      put16(ee_ext, 1 + settings_.select_alpn.size());
      ee_ext.push_back(static_cast<std::uint8_t>(settings_.select_alpn.size()));
      ee_ext.insert(ee_ext.end(), settings_.select_alpn.begin(), settings_.select_alpn.end());
    }
    RBytes ee_body;
    put16(ee_body, ee_ext.size());
    append(ee_body, ee_ext);
    const RBytes ee = handshake_message(8, ee_body);

    // The temporary certificate.
    EVP_PKEY* raw_key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &raw_key);
    EVP_PKEY_CTX_free(kctx);
    Pkey ed_key(raw_key);
    RBytes ed_pub(32);
    std::size_t pub_len = 32;
    EVP_PKEY_get_raw_public_key(ed_key.get(), ed_pub.data(), &pub_len);
    RBytes mac = hmac(EVP_sha512(), *auth_key, ed_pub);
    std::optional<RBytes> pq_ext;
    using PqFault = RealityServerSettings::PqFault;
    if (settings_.mldsa_secret_key && settings_.pq_fault != PqFault::NoExtension) {
      RBytes signed_data = ed_pub;
      append(signed_data, client_hello);
      append(signed_data, server_hello);
      const RBytes message = hmac(EVP_sha512(), *auth_key, signed_data);
      auto signature = crypto::test_support::mldsa65_oracle_sign(*settings_.mldsa_secret_key, message, {});
      if (!signature) return;
      if (settings_.pq_fault == PqFault::ShortExtension) signature->pop_back();
      if (settings_.pq_fault == PqFault::WrongSignature) (*signature)[100] ^= 1;
      pq_ext = std::move(*signature);
    }
    const RBytes cert = reality_certificate(ed_key.get(), pq_ext, mac);
    RBytes cert_body{0};
    put24(cert_body, 3 + cert.size() + 2);
    put24(cert_body, cert.size());
    append(cert_body, cert);
    put16(cert_body, 0);
    const RBytes certificate = handshake_message(11, cert_body);

    RBytes th = transcript;
    append(th, ee);
    append(th, certificate);
    RBytes to_sign(64, 0x20);
    const std::string context = "TLS 1.3, server CertificateVerify";
    to_sign.insert(to_sign.end(), context.begin(), context.end());
    to_sign.push_back(0);
    append(to_sign, sha256(th));
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    RBytes signature(64);
    std::size_t sig_len = signature.size();
    EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, ed_key.get());
    EVP_DigestSign(mctx, signature.data(), &sig_len, to_sign.data(), to_sign.size());
    EVP_MD_CTX_free(mctx);
    RBytes cv_body;
    put16(cv_body, 0x0807);
    put16(cv_body, signature.size());
    append(cv_body, signature);
    const RBytes cert_verify = handshake_message(15, cv_body);
    append(th, cert_verify);

    const RBytes s_finished_key = expand_label(s_hs, "finished", {}, 32);
    const RBytes finished = handshake_message(20, hmac(EVP_sha256(), s_finished_key, sha256(th)));
    append(th, finished);

    // The flight: ServerHello in the clear, the compatibility
    // ChangeCipherSpec, then the encrypted rest in one record.
    RBytes flight;
    append(flight, plain_record(22, server_hello));
    append(flight, RBytes{20, 3, 3, 0, 1, 1});
    RBytes encrypted = ee;
    append(encrypted, certificate);
    append(encrypted, cert_verify);
    append(encrypted, finished);
    append(flight, sealed_records(server_hs, encrypted, 22));
    if (!write_all(fd, flight)) {
      record_seen(seen);
      return;
    }

    const RBytes master = hkdf_extract(derive_secret(handshake_secret, "derived", {}), zeros);
    const RBytes c_ap = derive_secret(master, "c ap traffic", th);
    const RBytes s_ap = derive_secret(master, "s ap traffic", th);

    // The client's Finished, under its handshake keys.
    RealityPeer handshake_reader(fd, client_hs, server_hs, {});
    const RBytes expected = hmac(EVP_sha256(), expand_label(c_hs, "finished", {}, 32), sha256(th));
    auto client_finished = handshake_reader.read_inner();
    seen.handshake_ok = client_finished && client_finished->first == 22 &&
                        client_finished->second.size() == 4 + expected.size() &&
                        std::equal(expected.begin(), expected.end(), client_finished->second.begin() + 4);
    record_seen(seen);
    if (!seen.handshake_ok) return;
    RealityPeer peer(fd, RecordKeys::from(c_ap), RecordKeys::from(s_ap), handshake_reader.take_raw());
    script_(peer);
  }

  static RBytes handshake_message(std::uint8_t type, std::span<const std::uint8_t> body) {
    RBytes out{type};
    reality_detail::put24(out, body.size());
    reality_detail::append(out, body);
    return out;
  }
  static RBytes plain_record(std::uint8_t type, std::span<const std::uint8_t> body) {
    RBytes out{type, 3, 3};
    reality_detail::put16(out, body.size());
    reality_detail::append(out, body);
    return out;
  }
  static void send_plain_handshake(int fd, std::uint8_t type, std::span<const std::uint8_t> body) {
    reality_detail::write_all(fd, plain_record(22, handshake_message(type, body)));
  }
  static RBytes sealed_records(reality_detail::RecordKeys& keys, std::span<const std::uint8_t> data,
                               std::uint8_t type) {
    RBytes out;
    while (!data.empty()) {
      const std::size_t take = std::min<std::size_t>(data.size(), 16384);
      RBytes inner(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      inner.push_back(type);
      RBytes header{23, 3, 3};
      reality_detail::put16(header, inner.size() + 16);
      auto sealed = reality_detail::gcm(true, EVP_aes_128_gcm(), keys.key, keys.nonce(), header, inner);
      reality_detail::append(out, header);
      reality_detail::append(out, *sealed);
      data = data.subspan(take);
    }
    return out;
  }

  RealityServerSettings settings_;
  Script script_;
  mutable std::mutex mutex_;
  std::vector<SeenRealityHello> seen_;
  // Last: its connections use the members above until it has joined them.
  reality_detail::pieces::LoopbackThreadListener listener_;
};

}  // namespace vexo::engine::proxy::transport::testing
