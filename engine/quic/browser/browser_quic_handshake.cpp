#include "engine/quic/browser/browser_quic_handshake.hpp"

#include "engine/tls13/key_schedule.hpp"

namespace vexo::engine::quic::browser {

tls13::TlsResult<bool> BrowserQuicHandshake::read_handshake(tls13::Epoch epoch, std::span<const std::uint8_t> bytes) {
  if (auto fed = tls_.feed(epoch, bytes); !fed) return std::unexpected(fed.error());
  if (handshake_data_ready_) return false;
  if (!tls_.summary().alpn && !tls_.done()) return false;
  handshake_data_ready_ = true;
  return true;
}

tls13::TlsResult<tls13::Bytes> BrowserQuicHandshake::export_keying_material(std::string_view label,
                                                                            std::span<const std::uint8_t> context,
                                                                            std::size_t length) const {
  if (!tls_.done()) {
    return std::unexpected(tls13::TlsError{tls13::TlsError::Kind::General, "the handshake is not done", std::nullopt});
  }
  // HKDF-Expand-Label takes a 16-bit length and a label of up to 255
  // bytes with "tls13 " in front.
  if (length > 0xffff || label.size() > 249) {
    return std::unexpected(
        tls13::TlsError{tls13::TlsError::Kind::General, "exporter label or length too large", std::nullopt});
  }
  const EVP_MD* md = tls13::suite_digest(tls_.summary().suite);
  auto empty = tls13::empty_hash(md);
  if (!empty) return std::unexpected(empty.error());
  auto secret = tls13::derive_secret(md, tls_.exporter_master_secret(), label, *empty);
  if (!secret) return std::unexpected(secret.error());
  tls13::Bytes context_hash(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int hash_length = 0;
  if (EVP_Digest(context.data(), context.size(), context_hash.data(), &hash_length, md, nullptr) != 1) {
    tls13::wipe(*secret);
    return std::unexpected(tls13::crypto_failure("hash failed"));
  }
  auto out = tls13::hkdf_expand_label(md, *secret, "exporter", context_hash, length);
  tls13::wipe(*secret);
  return out;
}

}  // namespace vexo::engine::quic::browser
