#include "engine/config/listeners.hpp"

#include <fmt/format.h>

namespace vexo::engine::config {

std::expected<std::vector<AuthUser>, EngineError> parse_auth_users(std::span<const std::string> entries) {
  std::vector<AuthUser> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& text = entries[i];
    auto colon = text.find(':');
    if (colon == std::string::npos) {
      return std::unexpected(EngineError::InvalidConfig(
          fmt::format("authentication entry [{}] has no password: expected \"user:password\"", i)));
    }
    out.push_back(AuthUser{text.substr(0, colon), text.substr(colon + 1)});
  }
  return out;
}

}  // namespace vexo::engine::config
