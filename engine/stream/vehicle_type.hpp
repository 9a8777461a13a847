#pragma once
// Where a provider's content comes from, for proxy and rule providers alike.

#include <cstdint>
#include <string_view>

namespace vexo::engine::stream {

enum class VehicleType : std::uint8_t { File = 0, Http = 1, Compatible = 2, Inline = 3 };
// "File", "HTTP", "Compatible", "Inline".
constexpr std::string_view vehicle_type_text(VehicleType type) {
  switch (type) {
    case VehicleType::File:
      return "File";
    case VehicleType::Http:
      return "HTTP";
    case VehicleType::Compatible:
      return "Compatible";
    case VehicleType::Inline:
      return "Inline";
  }
  return "Inline";
}

}  // namespace vexo::engine::stream
