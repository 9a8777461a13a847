#pragma once
// find_process_by_socket: the full image path of the program that owns a
// local TCP connection or UDP socket. Stateless and blocking (it reads the
// system's whole socket table and may scan every process): callers run it
// off the event loop and cache its answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::third_party::sock2proc {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// `protocol` 6 is TCP, any other value UDP. The table searched is the one
// of the source's family (the destination's without a source). TCP: the
// first row whose local side is the source and whose remote side is the
// destination, each compared only when given; UDP: the first row whose
// local side is the source (a destination is not looked at).
// Errors: "Invalid input" (kind InvalidInput) when both addresses are
// absent or of different families; "Process not found for TCP connection"
// or "Process not found for UDP socket" (kind NotFound); the system's error
// when the table, the owner or its image path cannot be read. The path is
// returned as valid UTF-8 (an invalid byte becomes U+FFFD).
std::expected<std::string, session::IoError> find_process_by_socket(const std::optional<session::SocketAddr>& source,
                                                                    const std::optional<session::SocketAddr>& destination,
                                                                    std::uint8_t protocol);

}  // namespace vexo::engine::third_party::sock2proc
