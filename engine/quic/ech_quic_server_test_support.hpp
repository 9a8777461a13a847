#pragma once
// Test support (header-only): the server side of QUIC for tests that need
// Encrypted Client Hello answered, which GnuTLS cannot do. A server
// QuicTlsBackend over the sans-I/O ECH test server of engine/tls13
// (EchServerHandshake) with packet protection on libcrypto, the way the
// browser hello's client backend drives our TLS client: give
// make_ech_quic_server_tls(setup, log) (or make_ech_quic_server's factory)
// to a QuicListenerConfig as its tls.
//
// The ALPN the server chooses is the setup's (EchServerOptions::alpn), not
// the listener's list. No 0-RTT, no Retry. `log` gets one entry per
// connection, kept up to date after every flight the client sends: what
// the server saw (outer and inner names, the offer, whether it took it)
// even when the client gives up before its Finished, as it does on a
// rejected offer.

#include <ngtcp2/ngtcp2.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/quic/browser/quic_packet_keys.hpp"
#include "engine/quic/browser/quic_protection.hpp"
#include "engine/quic/quic_tls.hpp"
#include "engine/tls13/ech_test_server_test_support.hpp"
#include "engine/tls13/key_schedule.hpp"

namespace vexo::engine::quic::testing {

// What every connection of a listener showed, in the order they came.
class EchQuicSeenLog {
 public:
  std::vector<tls13::testing::EchSeen> connections() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t open_entry() {
    std::lock_guard lock(mutex_);
    entries_.emplace_back();
    return entries_.size() - 1;
  }
  void update(std::size_t entry, const tls13::testing::EchSeen& seen) {
    std::lock_guard lock(mutex_);
    entries_[entry] = seen;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<tls13::testing::EchSeen> entries_;
};
using EchQuicSeenLogPtr = std::shared_ptr<EchQuicSeenLog>;

namespace ech_quic_detail {

using tls13::CipherSuite;
using tls13::Epoch;
using tls13::HandshakeEvent;
using View = std::span<const std::uint8_t>;

// The test server's one suite.
inline ngtcp2_crypto_ctx crypto_ctx() { return browser::crypto_ctx_of(CipherSuite::Aes128GcmSha256); }

class EchQuicServerBackend final : public QuicTlsBackend {
 public:
  EchQuicServerBackend(tls13::testing::EchServerSetupPtr setup, EchQuicSeenLogPtr log)
      : tls_(std::move(setup)), log_(std::move(log)) {}

  void set_callbacks(ngtcp2_callbacks& cb) const override {
    cb.recv_client_initial = [](ngtcp2_conn*, const ngtcp2_cid* dcid, void* ud) {
      return self(ud).install_initial(NGTCP2_PROTO_VER_V1, *dcid, false);
    };
    cb.recv_crypto_data = [](ngtcp2_conn*, ngtcp2_crypto_level level, std::uint64_t, const std::uint8_t* data,
                             std::size_t len, void* ud) { return self(ud).recv_crypto(level, View(data, len)); };
    browser::set_protection_callbacks(cb);
    cb.update_key = [](ngtcp2_conn*, std::uint8_t* rx_secret, std::uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_ctx,
                       std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_ctx, std::uint8_t* tx_iv,
                       const std::uint8_t* current_rx, const std::uint8_t* current_tx, std::size_t secret_len, void*) {
      return browser::update_keys(CipherSuite::Aes128GcmSha256, rx_secret, tx_secret, rx_ctx, rx_iv, tx_ctx, tx_iv,
                                  current_rx, current_tx, secret_len);
    };
    cb.version_negotiation = [](ngtcp2_conn*, std::uint32_t version, const ngtcp2_cid* dcid, void* ud) {
      return self(ud).install_initial(version, *dcid, true);
    };
  }

  session::IoResult<void> attach(QuicConnRef& ref) override {
    conn_ = ref.conn;
    entry_ = log_->open_entry();
    return {};
  }

  std::optional<std::string> alpn() const override { return tls_.seen().alpn; }
  std::vector<tls13::Bytes> peer_certificates() const override { return {}; }

  // RFC 8446, section 7.5, over the one suite's SHA-256.
  session::IoResult<tls13::Bytes> export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                                         std::size_t length) const override {
    if (!tls_.done()) return std::unexpected(session::IoError(session::IoErrorKind::NotConnected, "not done"));
    const EVP_MD* md = EVP_sha256();
    auto empty = tls13::empty_hash(md);
    if (!empty) return std::unexpected(session::IoError::other(empty.error().text));
    auto secret = tls13::derive_secret(md, tls_.exporter_master_secret(), label, *empty);
    if (!secret) return std::unexpected(session::IoError::other(secret.error().text));
    tls13::Bytes context_hash(32);
    unsigned int hash_length = 0;
    EVP_Digest(context.data(), context.size(), context_hash.data(), &hash_length, md, nullptr);
    auto out = tls13::hkdf_expand_label(md, *secret, "exporter", context_hash, length);
    if (!out) return std::unexpected(session::IoError::other(out.error().text));
    return std::move(*out);
  }

  std::optional<std::string> failure() const override { return failure_; }

 private:
  static EchQuicServerBackend& self(void* user_data) {
    return *static_cast<EchQuicServerBackend*>(static_cast<QuicConnRef*>(user_data)->tls);
  }

  int fail_internal(std::string text) {
    failure_ = std::move(text);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }

  // The server reads with the client's Initial secret and writes with its own.
  int install_initial(std::uint32_t version, const ngtcp2_cid& dcid, bool negotiated) {
    auto keys = browser::initial_keys(version, View(dcid.data, dcid.datalen), true);
    if (!keys) return fail_internal(keys.error().text);
    if (!negotiated) {
      const auto ctx = crypto_ctx();
      ngtcp2_conn_set_initial_crypto_ctx(conn_, &ctx);
    }
    return browser::install_initial_keys(conn_, version, negotiated, *keys);
  }

  int recv_crypto(ngtcp2_crypto_level level, View data) {
    const auto epoch = browser::epoch_of(level);
    if (!epoch) return fail_internal("handshake bytes at an unexpected level");
    if (!parameters_set_) {
      // Only now: ngtcp2 settles the version (and with it the parameters'
      // version information) when the client's first Initial is read.
      // ngtcp2 0.12's copy still has initial_source_connection_id empty
      // here, which the client refuses: it is our first connection ID.
      ngtcp2_transport_params params = *ngtcp2_conn_get_local_transport_params(conn_);
      std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
      ngtcp2_conn_get_scid(conn_, ids.data());
      if (ids.empty()) return fail_internal("the connection has no connection ID");
      params.initial_scid = ids.front();
      tls13::Bytes encoded(512);
      const ngtcp2_ssize n = ngtcp2_encode_transport_params(encoded.data(), encoded.size(),
                                                            NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, &params);
      if (n < 0) return fail_internal("the server's transport parameters cannot be encoded");
      encoded.resize(static_cast<std::size_t>(n));
      tls_.set_quic_transport_parameters(std::move(encoded));
      parameters_set_ = true;
    }
    auto fed = tls_.feed(*epoch, data);
    log_->update(entry_, tls_.seen());
    if (!fed) {
      failure_ = fed.error().text;
      ngtcp2_conn_set_tls_alert(conn_, fed.error().alert.value_or(tls13::alert::kInternalError));
      return NGTCP2_ERR_CRYPTO;
    }
    const int rv = pump();
    log_->update(entry_, tls_.seen());
    return rv;
  }

  int pump() {
    return browser::pump_handshake_events(conn_, tls_,
                                          [this](bool write, Epoch epoch, const tls13::TrafficSecret& secret) {
                                            return install_secret(write, epoch, secret.secret);
                                          });
  }

  int install_secret(bool write, Epoch epoch, const tls13::Bytes& secret) {
    if (epoch == Epoch::Initial) return fail_internal("a traffic secret at the Initial level");
    if (!crypto_ctx_set_) {
      const auto ctx = crypto_ctx();
      ngtcp2_conn_set_crypto_ctx(conn_, &ctx);
      crypto_ctx_set_ = true;
    }
    if (epoch == Epoch::Handshake && write) {
      // ngtcp2 wants the client's parameters before the server's first
      // Handshake packet.
      const auto& params = tls_.seen().client_quic_transport_parameters;
      if (!params) return fail_internal("the client sent no transport parameters");
      if (int rv = ngtcp2_conn_decode_remote_transport_params(conn_, params->data(), params->size()); rv != 0) {
        failure_ = std::string("the client's transport parameters are refused: ") + ngtcp2_strerror(rv);
        return rv;
      }
    }
    auto keys = browser::direction_keys(CipherSuite::Aes128GcmSha256, secret, write);
    if (!keys) return fail_internal("packet keys cannot be set up");
    return browser::install_keys(conn_, write, epoch, *keys, secret);
  }

  tls13::testing::EchServerHandshake tls_;
  EchQuicSeenLogPtr log_;
  std::size_t entry_ = 0;
  ngtcp2_conn* conn_ = nullptr;
  bool crypto_ctx_set_ = false;
  bool parameters_set_ = false;
  std::optional<std::string> failure_;
};

}  // namespace ech_quic_detail

// Server backends answering ECH with `setup`'s keys and certificates; each
// connection's record goes to `log`.
inline QuicTlsFactory make_ech_quic_server_tls(tls13::testing::EchServerSetupPtr setup, EchQuicSeenLogPtr log) {
  return [setup = std::move(setup),
          log = std::move(log)](const QuicTlsRequest& request) -> session::IoResult<QuicTlsBackendPtr> {
    if (!request.is_server) {
      return std::unexpected(
          session::IoError(session::IoErrorKind::InvalidInput, "the ECH test backend is a server's"));
    }
    if (!browser::quic_tls_variant(request.version)) {
      return std::unexpected(session::IoError(session::IoErrorKind::Unsupported, "unsupported QUIC version"));
    }
    return std::make_unique<ech_quic_detail::EchQuicServerBackend>(setup, log);
  };
}

// A listener's TLS side answering ECH, with what it needs around it: the
// setup signed by a test CA of its own (`ca_pem` for a client that checks
// certificates) and the log of what each connection showed.
struct EchQuicServerTls {
  tls13::testing::EchServerSetupPtr setup;
  EchQuicSeenLogPtr log;
  QuicTlsFactory factory;
  std::string ca_pem;
  // Kept: the setup's options point at it.
  std::shared_ptr<const proxy::transport::testing::TestPki> pki;
};

// `options` without its CA (a fresh one signs the two certificates).
inline EchQuicServerTls make_ech_quic_server(tls13::testing::EchServerOptions options) {
  EchQuicServerTls out;
  out.pki = std::make_shared<const proxy::transport::testing::TestPki>();
  options.ca = out.pki->ca.get();
  options.ca_key = out.pki->ca_key.get();
  out.setup = tls13::testing::EchServerSetup::create(std::move(options));
  out.log = std::make_shared<EchQuicSeenLog>();
  out.factory = make_ech_quic_server_tls(out.setup, out.log);
  out.ca_pem = proxy::transport::testing::cert_pem(out.pki->ca.get());
  return out;
}

}  // namespace vexo::engine::quic::testing
