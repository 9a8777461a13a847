#pragma once
// UUIDs in their text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::encoding {

// A UUID, 16 bytes in network order.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // Lower-case hyphenated form.
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};
// The hyphenated form (8-4-4-4-12 hex digits), optionally in braces or after
// "urn:uuid:", or the 32 hex digits alone; either letter case.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace vexo::encoding
