#pragma once
// The server_name of a TLS ClientHello, from the records a TCP client sent
// or from a bare handshake message (the QUIC CRYPTO stream).

#include <cstddef>

#include "engine/common/sniffer/byte_cursor.hpp"
#include "engine/common/sniffer/sniff_result.hpp"

namespace vexo::engine::sniffer {

// Largest ClientHello body read, and the same with its 4-byte header.
inline constexpr std::size_t kMaxClientHelloBody = 16384;
inline constexpr std::size_t kMaxClientHelloMessage = kMaxClientHelloBody + 4;

// The bytes a TCP client sent so far, as TLS records: the handshake payloads
// are gathered across records (a record cut short gives what arrived) and
// parsed by parse_client_hello_sni.
SniffResult sniff_tls_sni(ByteView bytes);

// A handshake message without record headers. Found gives the first
// host_name of the server_name extension exactly as sent.
SniffResult parse_client_hello_sni(ByteView handshake);

}  // namespace vexo::engine::sniffer
