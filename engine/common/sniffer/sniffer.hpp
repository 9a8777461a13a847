#pragma once
// The traffic sniffers: pure functions over the first bytes of a connection
// or flow that tell the host name the client asked for.

#include "engine/common/sniffer/byte_cursor.hpp"   // IWYU pragma: export
#include "engine/common/sniffer/http_sniffer.hpp"  // IWYU pragma: export
#include "engine/common/sniffer/quic_sniffer.hpp"  // IWYU pragma: export
#include "engine/common/sniffer/sniff_result.hpp"  // IWYU pragma: export
#include "engine/common/sniffer/tls_sniffer.hpp"   // IWYU pragma: export
