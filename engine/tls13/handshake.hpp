#pragma once
// The TLS 1.3 client handshake without records, per epoch (the shape QUIC
// drives over CRYPTO frames, and Tls13Connection over the record layer):
// start() builds the first ClientHello from the config's fingerprint;
// feed() takes the server's handshake-message bytes at an epoch (split or
// coalesced as they come); the driver then pulls the events in order:
// handshake bytes to send at an epoch, the new read or write traffic secret
// of an epoch, and the end of the handshake. A failure is returned by the
// call that met it (and by every later one) with the alert to send.
//
// After the handshake the core still takes the server's post-handshake
// messages at the Application epoch: NewSessionTicket (a session for the
// config's on_session, dropped without one) and, over TCP, KeyUpdate (a new read secret, and
// when the server asks, a KeyUpdate to send and a new write secret).
//
// With QUIC transport parameters in the config the hello is a QUIC one: no
// legacy session id (QUIC has no middlebox compatibility mode), the
// server's transport parameters are required, and a KeyUpdate message is
// refused (QUIC updates its keys itself).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13 {

struct HandshakeEvent {
  enum class Kind : std::uint8_t {
    Send,         // `data`: handshake messages to send at `epoch`
    ReadSecret,   // `secret`: the server's traffic secret of `epoch`
    WriteSecret,  // `secret`: ours of `epoch`; later Send events use it
                  // (at Early: the 0-RTT keys, right after the first hello)
    Done,         // the handshake is complete (summary() is final)
  };
  Kind kind = Kind::Send;
  Epoch epoch = Epoch::Initial;
  Bytes data;
  TrafficSecret secret;
};

// Size caps of the server's handshake messages; a larger one fails with
// illegal_parameter before its body is buffered.
inline constexpr std::size_t kMaxHandshakeMessage = 64 * 1024;
// ServerHello (a HelloRetryRequest cookie), Certificate (also once
// decompressed), CompressedCertificate and NewSessionTicket.
inline constexpr std::size_t kMaxLargeHandshakeMessage = 128 * 1024;

class ClientHandshake {
 public:
  explicit ClientHandshake(ClientConfig config);
  ~ClientHandshake();
  ClientHandshake(const ClientHandshake&) = delete;
  ClientHandshake& operator=(const ClientHandshake&) = delete;

  // Builds the first ClientHello (a Send event at Initial). Fails on a
  // config without a verifier, a failing random source, a hello the
  // serializer refuses, or the session-id hook's error.
  TlsResult<void> start();
  // The server's handshake bytes received at `epoch`.
  TlsResult<void> feed(Epoch epoch, std::span<const std::uint8_t> bytes);
  // The next event, none while there is nothing to do.
  std::optional<HandshakeEvent> next_event();

  // The epoch whose bytes feed() takes now.
  Epoch read_epoch() const;
  bool done() const;
  bool failed() const;
  // Whether part of a message is buffered (its rest must come next).
  bool mid_message() const;
  const HandshakeSummary& summary() const;
  // The exporter master secret (RFC 8446, section 7.5) once done, empty
  // before; the hash is the summary's suite's.
  const Bytes& exporter_master_secret() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexo::engine::tls13
