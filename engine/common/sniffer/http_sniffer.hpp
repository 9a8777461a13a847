#pragma once
// The Host header of an HTTP/1 request head.

#include <cstddef>

#include "engine/common/sniffer/byte_cursor.hpp"
#include "engine/common/sniffer/sniff_result.hpp"

namespace vexo::engine::sniffer {

// The request head must end (CR LF CR LF) within this many bytes.
inline constexpr std::size_t kMaxHttpHead = 16384;

// Found gives the host of the first Host line, without its port and with
// its case kept; a bracketed IPv6 literal is not taken.
SniffResult sniff_http_host(ByteView bytes);

}  // namespace vexo::engine::sniffer
