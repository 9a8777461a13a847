#pragma once
// QUIC's variable-length integers (RFC 9000, section 16) and the transport
// parameter list that travels inside the TLS hello (RFC 9000, section 18),
// with the rewrite that makes our list look like Chrome's. Pure functions
// over bytes: no ngtcp2, no TLS, so any QUIC protocol code can link them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexo::engine::quic::browser::tparams {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kMaxQuicVarint = (std::uint64_t{1} << 62) - 1;

// Reads one integer from the front of `slice` and advances it past it. An
// empty slice, or one shorter than the length its first byte announces,
// gives nothing and stays as it was.
std::optional<std::uint64_t> read_quic_varint(std::span<const std::uint8_t>& slice);
// Appends the shortest encoding of `value` (1, 2, 4 or 8 bytes). A value
// above kMaxQuicVarint has none: false, nothing appended.
bool write_quic_varint(Bytes& out, std::uint64_t value);
// The length of that encoding (8 for a value too large to encode).
std::size_t quic_varint_size(std::uint64_t value);

// Transport parameter ids this code knows by name.
inline constexpr std::uint64_t kMaxDatagramFrameSize = 0x20;
inline constexpr std::uint64_t kVersionInformation = 0x11;
inline constexpr std::uint64_t kGoogleConnectionOptions = 0x3128;

struct TransportParameter {
  std::uint64_t id = 0;
  Bytes value;
  bool operator==(const TransportParameter&) const = default;
};
using TransportParameters = std::vector<TransportParameter>;

// The list in wire order; nothing when an id, a length or a value runs
// past the end. Ids are kept as they come (a repeated one too).
std::optional<TransportParameters> parse_transport_parameters(std::span<const std::uint8_t> encoded);
Bytes encode_transport_parameters(const TransportParameters& params);

// Appends (id, value) unless the list has `id` already: then the list keeps
// its own value (a second entry would be a TRANSPORT_PARAMETER_ERROR at the
// server). Whether it was appended.
bool add_transport_parameter(TransportParameters& params, std::uint64_t id, Bytes value);

// Fills its span with random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
// The OpenSSL generator.
RandomSource system_random_source();

// The browser's advertised max_datagram_frame_size.
inline constexpr std::uint64_t kBrowserMaxDatagramFrameSize = 65536;

// Chrome's list from ours: max_datagram_frame_size (when present) becomes
// 65536; version_information follows (the chosen version, then it and a
// GREASE version in random order), then 0x3128 "ORIG"; then every entry
// moves to a random place. A version_information of ours (ngtcp2 sends
// one) takes Chrome's value in its place: one entry, as the server wants.
// The chosen version must be the one of the packets (RFC 9368).
TransportParameters rewrite_transport_parameters(TransportParameters params, const RandomSource& random,
                                                 std::uint32_t chosen_version = 0x00000001);

// A GREASE version (RFC 9000, section 15): every byte's low nibble 0xa.
std::uint32_t grease_quic_version(const RandomSource& random);

}  // namespace vexo::engine::quic::browser::tparams
