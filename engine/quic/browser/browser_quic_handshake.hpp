#pragma once
// The TLS side of the browser-like QUIC hello without ngtcp2: our TLS 1.3
// client with the ChromeQuic154 hello, fed CRYPTO frame bytes per epoch,
// with what QUIC asks of it besides the events (the moment the handshake
// data is known, the exporter).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/tls13/handshake.hpp"

namespace vexo::engine::quic::browser {

class BrowserQuicHandshake {
 public:
  explicit BrowserQuicHandshake(tls13::ClientConfig config) : tls_(std::move(config)) {}

  // The ClientHello: a Send event at Initial.
  tls13::TlsResult<void> start() { return tls_.start(); }
  // The server's CRYPTO bytes at `epoch`. True exactly once: on the first
  // read after which the protocol chosen or the end of the handshake is
  // known (the handshake data is ready).
  tls13::TlsResult<bool> read_handshake(tls13::Epoch epoch, std::span<const std::uint8_t> bytes);
  std::optional<tls13::HandshakeEvent> next_event() { return tls_.next_event(); }

  bool done() const { return tls_.done(); }
  const tls13::HandshakeSummary& summary() const { return tls_.summary(); }
  // RFC 8446, section 7.5; fails before the handshake is done.
  tls13::TlsResult<tls13::Bytes> export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                                        std::size_t length) const;

 private:
  tls13::ClientHandshake tls_;
  bool handshake_data_ready_ = false;
};

}  // namespace vexo::engine::quic::browser
