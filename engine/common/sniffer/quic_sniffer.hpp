#pragma once
// The ClientHello carried in the client's QUIC Initial packets (versions 1
// and 2): each Initial is decrypted with the keys every observer can derive
// from its destination connection ID, and its CRYPTO frames are laid into a
// per-flow copy of the CRYPTO stream. parse_client_hello_sni reads the
// stream's contiguous start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common/sniffer/byte_cursor.hpp"

namespace vexo::engine::sniffer {

inline constexpr std::uint32_t kQuicVersion1 = 0x00000001;
inline constexpr std::uint32_t kQuicVersion2 = 0x6b3343cf;

// CRYPTO-stream bytes at this offset and above are dropped.
inline constexpr std::size_t kQuicCryptoStreamLimit = 16388;

// One per QUIC flow being sniffed. Both buffers grow together, filled with
// zeros; presence is 1 where the data byte has been received.
struct QuicCryptoAssembly {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> presence;
};

// Whether a UDP payload may start a QUIC handshake: a long header of
// version 1 (Initial or 0-RTT type) or version 2 (the same two types, whose
// type bits differ there).
bool quic_is_initial_like(ByteView datagram);

// Decrypts the Initial packet at the start of `datagram` and adds its CRYPTO
// frames to `assembly`. Anything that is not a client Initial it can
// decrypt leaves the assembly unchanged; packets coalesced after the first
// are ignored.
void add_quic_initial(QuicCryptoAssembly& assembly, ByteView datagram);

// The frame walk of add_quic_initial over an already decrypted payload:
// PADDING, PING, ACK and CRYPTO frames are understood, and the walk ends at
// any other frame or at a frame cut short, keeping the CRYPTO frames before
// it.
void add_quic_crypto_frames(QuicCryptoAssembly& assembly, ByteView plaintext);

// The CRYPTO stream from offset 0 up to the first byte not received yet.
// A view into `assembly`, valid until it changes.
ByteView crypto_prefix(const QuicCryptoAssembly& assembly);

struct QuicVarint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes used: 1, 2, 4 or 8
};

// A variable-length integer at the start of `bytes`.
std::optional<QuicVarint> quic_read_varint(ByteView bytes);

// Skips `n` variable-length integers; false when fewer are present.
bool quic_skip_varints(ByteCursor& cursor, std::uint64_t n);

}  // namespace vexo::engine::sniffer
