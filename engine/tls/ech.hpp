#pragma once
// The outbound option "ech-opts" turned into the Encrypted Client Hello
// setting of a TLS client: none, a configuration list (configurations
// whose public_name no client can use dropped), or GREASE.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo::engine::tls {

inline constexpr std::uint16_t kEchConfigVersion = 0xfe0d;

struct EchOptions {
  bool enable = false;
  std::optional<std::string> config;  // standard Base64 of an ECHConfigList
};

struct EchNone {
  bool operator==(const EchNone&) const = default;
};
struct EchGrease {
  bool operator==(const EchGrease&) const = default;
};
struct EchConfigList {
  std::vector<std::uint8_t> bytes;
  bool operator==(const EchConfigList&) const = default;
};
using EchSetting = std::variant<EchNone, EchConfigList, EchGrease>;

// What the walk over a list found. When the list's own length is wrong
// nothing is walked: `checked` is false and the counts are 0.
struct EchListCheck {
  bool checked = false;
  std::size_t kept = 0;     // version-0xfe0d configurations with a usable public_name
  std::size_t skipped = 0;  // version-0xfe0d configurations without one
  // The list of the configurations kept (every version), up to where the
  // walk stopped (the end, or the first cut-short or malformed entry).
  std::vector<std::uint8_t> reduced;
};
EchListCheck check_ech_config_list(std::span<const std::uint8_t> list);

// `name` is the outbound's, for the log lines.
std::expected<EchSetting, std::string> resolve_ech_option(const EchOptions& options, std::string_view name);

}  // namespace vexo::engine::tls
