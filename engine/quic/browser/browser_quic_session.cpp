#include "engine/quic/browser/browser_quic_session.hpp"

#include <openssl/rand.h>

#include <array>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "engine/quic/browser/browser_quic_handshake.hpp"
#include "engine/quic/browser/quic_packet_keys.hpp"
#include "engine/quic/browser/quic_protection.hpp"
#include "engine/quic/quic_tls_gnutls.hpp"
#include "engine/tls13/key_schedule.hpp"
#include "engine/tls13/resumption.hpp"
#include "engine/tls13/verifier.hpp"

namespace vexo::engine::quic::browser {

namespace {

constexpr log::Logger kLog("vexo_wg_core::quic_browser");

using session::IoError;
using session::IoErrorKind;
using tls13::Epoch;
using tls13::HandshakeEvent;
using tls13::TlsError;

// The transport parameters' TLS extension in the QUIC drafts.
constexpr std::uint16_t kDraftTransportParametersType = 0xffa5;

class BrowserQuicSession;
BrowserQuicSession& session_of(void* user_data);

class BrowserQuicSession final : public QuicTlsBackend {
 public:
  BrowserQuicSession(QuicTlsRequest request, std::shared_ptr<const BrowserQuicTlsOptions> options,
                     tls13::CertificateVerifierPtr verifier)
      : request_(std::move(request)), options_(std::move(options)), verifier_(std::move(verifier)) {}

  void set_callbacks(ngtcp2_callbacks& cb) const override {
    cb.client_initial = [](ngtcp2_conn*, void* ud) { return session_of(ud).client_initial(); };
    cb.recv_crypto_data = [](ngtcp2_conn*, ngtcp2_crypto_level level, std::uint64_t, const std::uint8_t* data,
                             std::size_t len, void* ud) { return session_of(ud).recv_crypto(level, View(data, len)); };
    set_protection_callbacks(cb);
    cb.recv_retry = [](ngtcp2_conn*, const ngtcp2_pkt_hd* hd, void* ud) { return session_of(ud).recv_retry(*hd); };
    cb.update_key = [](ngtcp2_conn*, std::uint8_t* rx_secret, std::uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_ctx,
                       std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_ctx, std::uint8_t* tx_iv,
                       const std::uint8_t* current_rx, const std::uint8_t* current_tx, std::size_t secret_len,
                       void* ud) {
      return session_of(ud).update_key(rx_secret, tx_secret, rx_ctx, rx_iv, tx_ctx, tx_iv, current_rx, current_tx,
                                       secret_len);
    };
    cb.version_negotiation = [](ngtcp2_conn*, std::uint32_t version, const ngtcp2_cid* dcid, void* ud) {
      return session_of(ud).install_initial(version, *dcid, true);
    };
  }

  session::IoResult<void> attach(QuicConnRef& ref) override {
    conn_ = ref.conn;
    const auto variant = quic_tls_variant(request_.version);
    if (!variant) return std::unexpected(IoError(IoErrorKind::Unsupported, "unsupported QUIC version"));

    std::array<std::uint8_t, 512> encoded{};
    const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, encoded.data(), encoded.size());
    if (n < 0) return std::unexpected(IoError::other("the connection's transport parameters cannot be encoded"));
    const View own(encoded.data(), static_cast<std::size_t>(n));
    Bytes parameters(own.begin(), own.end());
    if (!options_->stock_hello) {
      try {
        parameters = browser_transport_parameters(
            own, options_->random ? options_->random : tparams::system_random_source(), request_.version);
      } catch (const std::exception& e) {
        return std::unexpected(IoError::other(e.what()));
      }
    }
    if (options_->on_transport_parameters) options_->on_transport_parameters(parameters);

    tls13::ClientConfig config;
    config.fingerprint = tls13::BrowserFingerprint::ChromeQuic154;
    config.stock_hello = options_->stock_hello;
    config.ech_config_list = options_->ech_config_list;
    config.server_name = request_.server_name;
    config.send_server_name = request_.send_server_name;
    config.alpn = request_.alpn;
    config.verifier = verifier_;
    config.quic_transport_parameters = std::move(parameters);
    if (*variant == QuicTlsVariant::Draft29) config.quic_transport_parameters_type = kDraftTransportParametersType;
    config.key_log = options_->key_log;
    config.send_server_name = request_.send_server_name;
    // Sessions travel as their storage form; bytes that do not read back
    // (another backend's) just mean a full handshake.
    if (request_.session_data) {
      if (auto session = tls13::decode_session(*request_.session_data)) config.resume = std::move(*session);
    }
    config.early_data = request_.early_data;
    if (request_.on_session_data) {
      config.on_session = [keep = request_.on_session_data](tls13::ResumptionSession session) {
        keep(tls13::encode_session(session));
        tls13::wipe(session.psk);
      };
    }
    if (RAND_bytes(config.grease_seed.data(), static_cast<int>(config.grease_seed.size())) != 1) {
      return std::unexpected(IoError::other("the system random generator failed"));
    }
    tls_.emplace(std::move(config));
    if (auto started = tls_->start(); !started) {
      kLog.error("creating the QUIC client connection of the TLS layer failed: {}", started.error().text);
      return std::unexpected(IoError::other("browser QUIC hello: " + started.error().text));
    }
    return {};
  }

  std::optional<std::string> alpn() const override { return tls_ ? tls_->summary().alpn : std::nullopt; }
  std::vector<Bytes> peer_certificates() const override {
    return tls_ && tls_->done() ? tls_->summary().peer_chain : std::vector<Bytes>{};
  }
  session::IoResult<Bytes> export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                                  std::size_t length) const override {
    if (!tls_) return std::unexpected(IoError(IoErrorKind::NotConnected, "the handshake is not done"));
    auto out = tls_->export_keying_material(label, context, length);
    if (!out) return std::unexpected(IoError(IoErrorKind::InvalidInput, out.error().text));
    return std::move(*out);
  }
  std::optional<std::string> failure() const override { return failure_; }
  bool resumed() const override { return tls_ && tls_->summary().resumed; }
  bool early_data_accepted() const override { return tls_ && tls_->summary().early_data_accepted; }

 private:
  friend BrowserQuicSession& session_of(void*);

  int fail(const TlsError& error) {
    failure_ = error.text;
    ngtcp2_conn_set_tls_alert(conn_, error.alert.value_or(tls13::alert::kInternalError));
    return NGTCP2_ERR_CRYPTO;
  }
  int fail_internal(std::string text) {
    failure_ = std::move(text);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }

  int install_initial(std::uint32_t version, const ngtcp2_cid& dcid, bool negotiated) {
    auto keys = initial_keys(version, View(dcid.data, dcid.datalen), false);
    if (!keys) return fail_internal(keys.error().text);
    return install_initial_keys(conn_, version, negotiated, *keys);
  }

  int client_initial() {
    if (!tls_) return fail_internal("the TLS session is not attached");
    const std::uint32_t version = ngtcp2_conn_get_client_chosen_version(conn_);
    const auto variant = quic_tls_variant(version);
    if (!variant) return fail_internal("unsupported QUIC version");
    const auto initial_ctx = crypto_ctx_of(CipherSuite::Aes128GcmSha256);
    ngtcp2_conn_set_initial_crypto_ctx(conn_, &initial_ctx);
    if (int rv = install_initial(version, *ngtcp2_conn_get_dcid(conn_), false); rv != 0) return rv;

    // ngtcp2 checks a Retry's integrity tag itself, with this key.
    auto retry = PacketAead::create(CipherSuite::Aes128GcmSha256, retry_key(*variant), true);
    if (!retry) return fail_internal(retry.error().text);
    const ngtcp2_crypto_aead retry_aead{suite_handle(CipherSuite::Aes128GcmSha256), kQuicTagLength};
    const ngtcp2_crypto_aead_ctx retry_ctx{retry->release()};
    ngtcp2_conn_set_retry_aead(conn_, &retry_aead, &retry_ctx);
    return pump();
  }

  int recv_crypto(ngtcp2_crypto_level level, View data) {
    const auto epoch = epoch_of(level);
    if (!tls_ || !epoch) return fail_internal("handshake bytes at an unexpected level");
    auto ready = tls_->read_handshake(*epoch, data);
    if (!ready) return fail(ready.error());
    if (*ready) kLog.debug("browser QUIC hello: handshake data ready");
    return pump();
  }

  int recv_retry(const ngtcp2_pkt_hd& hd) {
    return install_initial(ngtcp2_conn_get_client_chosen_version(conn_), hd.scid, false);
  }

  int pump() {
    return pump_handshake_events(conn_, *tls_, [this](bool write, Epoch epoch, const tls13::TrafficSecret& secret) {
      return install_secret(write, epoch, secret);
    });
  }

  int install_secret(bool write, Epoch epoch, const tls13::TrafficSecret& secret) {
    if (epoch == Epoch::Initial) return fail_internal("a traffic secret at the Initial level");
    if (epoch == Epoch::Early) return install_early(write, secret);
    if (!crypto_ctx_set_) {
      const auto ctx = crypto_ctx_of(secret.suite);
      ngtcp2_conn_set_crypto_ctx(conn_, &ctx);
      crypto_ctx_set_ = true;
    }
    if (epoch == Epoch::Application && !write) {
      // ngtcp2 wants the server's parameters before the 1-RTT keys.
      const auto& params = tls_->summary().peer_quic_transport_parameters;
      if (!params) return fail_internal("the server sent no transport parameters");
      if (int rv = ngtcp2_conn_decode_remote_transport_params(conn_, params->data(), params->size()); rv != 0) {
        failure_ = std::string("the server's transport parameters are refused: ") + ngtcp2_strerror(rv);
        return rv;
      }
    }
    auto keys = direction_keys(secret.suite, secret.secret, write);
    if (!keys) return fail_internal(keys.error().text);
    return install_keys(conn_, write, epoch, *keys, secret.secret);
  }

  // 0-RTT: our early keys, under the resumed session's suite (the
  // handshake's may differ in all but the hash).
  int install_early(bool write, const tls13::TrafficSecret& secret) {
    if (!write) return fail_internal("an early read secret on the client");
    const auto ctx = crypto_ctx_of(secret.suite);
    ngtcp2_conn_set_early_crypto_ctx(conn_, &ctx);
    auto keys = direction_keys(secret.suite, secret.secret, true);
    if (!keys) return fail_internal(keys.error().text);
    const auto aead = keys->aead_ctx();
    const auto hp = keys->hp_ctx();
    if (int rv = ngtcp2_conn_install_early_key(conn_, &aead, keys->iv.data(), keys->iv.size(), &hp); rv != 0) return rv;
    keys->handed_over();
    return 0;
  }

  int update_key(std::uint8_t* rx_secret, std::uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_ctx, std::uint8_t* rx_iv,
                 ngtcp2_crypto_aead_ctx* tx_ctx, std::uint8_t* tx_iv, const std::uint8_t* current_rx,
                 const std::uint8_t* current_tx, std::size_t secret_len) {
    return update_keys(tls_->summary().suite, rx_secret, tx_secret, rx_ctx, rx_iv, tx_ctx, tx_iv, current_rx,
                       current_tx, secret_len);
  }

  QuicTlsRequest request_;
  std::shared_ptr<const BrowserQuicTlsOptions> options_;
  tls13::CertificateVerifierPtr verifier_;
  ngtcp2_conn* conn_ = nullptr;
  std::optional<BrowserQuicHandshake> tls_;
  bool crypto_ctx_set_ = false;
  std::optional<std::string> failure_;
};

BrowserQuicSession& session_of(void* user_data) {
  return *static_cast<BrowserQuicSession*>(static_cast<QuicConnRef*>(user_data)->tls);
}

tls::TlsVerifierPtr tls_verifier(const BrowserQuicTlsOptions& options) {
  if (options.verifier) return options.verifier;
  if (options.certificate_pin) {
    const auto& roots = options.roots ? options.roots : tls::system_trusted_roots();
    return std::make_shared<tls::UtlsPinnedVerifier>(*options.certificate_pin, options.skip_cert_verify, roots);
  }
  if (options.skip_cert_verify) return tls::make_default_tls_verifier(std::nullopt, true, options.roots);
  return tls::web_pki_verifier(options.roots);
}

}  // namespace

Bytes browser_transport_parameters(std::span<const std::uint8_t> own, const tparams::RandomSource& random,
                                   std::uint32_t version) {
  auto params = tparams::parse_transport_parameters(own);
  if (!params) {
    kLog.warn(
        "the QUIC implementation's transport parameters could not be parsed; they go out without the rewrite, "
        "so the QUIC ClientHello will not match Chrome");
    return Bytes(own.begin(), own.end());
  }
  return tparams::encode_transport_parameters(
      tparams::rewrite_transport_parameters(std::move(*params), random, version));
}

QuicTlsFactory make_browser_quic_tls(BrowserQuicTlsOptions options) {
  auto verifier = tls13::make_certificate_verifier(tls_verifier(options));
  auto shared = std::make_shared<const BrowserQuicTlsOptions>(std::move(options));
  return [shared, verifier](const QuicTlsRequest& request) -> session::IoResult<QuicTlsBackendPtr> {
    if (request.is_server) {
      return std::unexpected(IoError(IoErrorKind::Unsupported, "the browser QUIC hello is a client's"));
    }
    if (!quic_tls_variant(request.version)) {
      return std::unexpected(IoError(IoErrorKind::Unsupported, "unsupported QUIC version"));
    }
    if (tls::classify_server_name(request.server_name) == tls::ServerNameKind::Unsupported) {
      return std::unexpected(IoError(IoErrorKind::InvalidInput, "invalid server name for the browser QUIC hello"));
    }
    return std::make_unique<BrowserQuicSession>(request, shared, verifier);
  };
}

QuicTlsFactory make_quic_client_tls(bool browser_hello, std::optional<std::string> certificate_pin,
                                    bool skip_cert_verify, const std::optional<tls::EchSetting>& ech) {
  const bool wants_ech = ech && !std::holds_alternative<tls::EchNone>(*ech);
  if (!browser_hello && !wants_ech) {
    return make_gnutls_client_tls(tls::make_default_tls_verifier(std::move(certificate_pin), skip_cert_verify));
  }
  BrowserQuicTlsOptions options;
  if (wants_ech) {
    if (const auto* list = std::get_if<tls::EchConfigList>(&*ech)) options.ech_config_list = list->bytes;
  }
  if (browser_hello) {
    options.certificate_pin = std::move(certificate_pin);
    options.skip_cert_verify = skip_cert_verify;
  } else {
    options.stock_hello = true;
    options.verifier = tls::make_default_tls_verifier(std::move(certificate_pin), skip_cert_verify);
  }
  return make_browser_quic_tls(std::move(options));
}

}  // namespace vexo::engine::quic::browser
