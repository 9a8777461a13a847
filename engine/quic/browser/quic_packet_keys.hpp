#pragma once
// The packet protection of quic_protection.hpp as ngtcp2 takes it, for a
// QuicTlsBackend whose TLS is not ngtcp2's own: the crypto contexts and
// levels, one direction's keys as native handles, the callbacks that need
// nothing of the connection, and the installs of the Initial, Handshake
// and 1-RTT keys and of a key update. Either side: the browser hello's
// client and the tests' ECH server side both drive ngtcp2 through these.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/quic/browser/quic_protection.hpp"
#include "engine/tls13/key_schedule.hpp"
#include "engine/tls13/handshake.hpp"
#include "engine/tls13/tls13.hpp"

namespace vexo::engine::quic::browser {

// What ngtcp2 holds as the AEAD and header cipher "objects": the suite.
// Our callbacks only read the key contexts, which carry their cipher.
void* suite_handle(CipherSuite suite);
// The suite's AEAD, hash and header cipher with its RFC 9001 limits.
ngtcp2_crypto_ctx crypto_ctx_of(CipherSuite suite);

ngtcp2_crypto_level level_of(tls13::Epoch epoch);
// None for the early level, which a handshake never reads at.
std::optional<tls13::Epoch> epoch_of(ngtcp2_crypto_level level);

// One direction's keys as ngtcp2 takes them: the contexts are handed over
// (released) once an install succeeds, and freed here otherwise.
struct DirectionKeys {
  std::unique_ptr<PacketAead> aead;
  std::unique_ptr<HeaderCipher> hp;
  Bytes iv;
  ngtcp2_crypto_aead_ctx aead_ctx() const { return {aead.get()}; }
  ngtcp2_crypto_cipher_ctx hp_ctx() const { return {hp.get()}; }
  void handed_over() {
    (void)aead.release();
    (void)hp.release();
  }
};

// The keys of one traffic secret; without a header cipher for a key update.
TlsResult<DirectionKeys> direction_keys(CipherSuite suite, View secret, bool encrypt, bool with_hp = true);

// encrypt, decrypt and hp_mask on the contexts' objects, their deletion,
// and random path challenge data.
void set_protection_callbacks(ngtcp2_callbacks& cb);

// Both directions at the Initial level.
struct InitialKeys {
  DirectionKeys rx;
  DirectionKeys tx;
};
// The Initial keys of `version` for the client's first destination
// connection id: each side reads with the other's secret.
TlsResult<InitialKeys> initial_keys(std::uint32_t version, View dcid, bool is_server);
// Hands them to ngtcp2, for a version negotiated away from the first when
// `negotiated`; 0 or ngtcp2's error.
int install_initial_keys(ngtcp2_conn* conn, std::uint32_t version, bool negotiated, InitialKeys& keys);

// Hands one direction's keys at the Handshake or 1-RTT level to ngtcp2;
// `secret` is the 1-RTT one, which ngtcp2 keeps for key updates. 0 or
// ngtcp2's error.
int install_keys(ngtcp2_conn* conn, bool write, tls13::Epoch epoch, DirectionKeys& keys, View secret);

// ngtcp2's update_key callback: the next 1-RTT secrets of both directions
// from the current ones, their IVs and AEAD contexts.
int update_keys(CipherSuite suite, std::uint8_t* rx_secret, std::uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_ctx,
                std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_ctx, std::uint8_t* tx_iv,
                const std::uint8_t* current_rx, const std::uint8_t* current_tx, std::size_t secret_len);

// Hands a handshake's events to ngtcp2 in order: its bytes at their level,
// each secret to `install(write, epoch, secret)` (wiped after), the end.
// `tls` is a handshake core with next_event(); 0 or the first error.
template <typename Handshake, typename Install>
int pump_handshake_events(ngtcp2_conn* conn, Handshake& tls, Install&& install) {
  while (auto event = tls.next_event()) {
    int rv = 0;
    switch (event->kind) {
      case tls13::HandshakeEvent::Kind::Send:
        rv = ngtcp2_conn_submit_crypto_data(conn, level_of(event->epoch), event->data.data(), event->data.size());
        break;
      case tls13::HandshakeEvent::Kind::ReadSecret:
      case tls13::HandshakeEvent::Kind::WriteSecret:
        rv = install(event->kind == tls13::HandshakeEvent::Kind::WriteSecret, event->epoch,
                     std::as_const(event->secret));
        tls13::wipe(event->secret.secret);
        break;
      case tls13::HandshakeEvent::Kind::Done:
        ngtcp2_conn_handshake_completed(conn);
        break;
    }
    if (rv != 0) return rv;
  }
  return 0;
}

}  // namespace vexo::engine::quic::browser
