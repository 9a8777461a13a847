#pragma once
// Text checks the sniffers apply to names taken from the wire.

#include <string_view>

#include "engine/common/sniffer/byte_cursor.hpp"

namespace vexo::engine::sniffer {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut-off sequence.
bool is_valid_utf8(ByteView bytes);

// `text` (valid UTF-8) without the Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace vexo::engine::sniffer
