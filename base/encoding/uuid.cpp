/*
 * Strips an optional "urn:uuid:" prefix or pair of braces and leaves the digits to
 * parse_uuid_text.
 */
#include "base/encoding/uuid.hpp"

#include "base/encoding/hex.hpp"

namespace vexo::encoding {

std::string Uuid::to_string() const { return uuid_text(bytes); }

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The lengths are 9 + 36 and 2 + 36, so only text of the hyphenated length is unwrapped.
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  auto bytes = parse_uuid_text(text);
  if (!bytes) return std::nullopt;
  return Uuid{*bytes};
}

}  // namespace vexo::encoding
