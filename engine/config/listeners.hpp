#pragma once
// The user list of "authentication", and the listener names the document's
// code uses.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/schema/inbound_definition.hpp"
#include "engine/session/credential.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/reading.hpp"

namespace vexo::engine::config {

// The listeners themselves are their protocols' records, read through the
// schema's kind table (engine/schema/inbound_definition.hpp).

// ---------------------------------------------------------------- authentication

using AuthUser = session::Credential;

// The "authentication" list: each text is split at its first ":" into name
// and password (later colons belong to the password). A text without ":"
// is refused, since it would make a user whose password is empty:
// "authentication entry [N] has no password: expected \"user:password\"".
// The message never quotes the entry, which may be a password written alone.
std::expected<std::vector<AuthUser>, EngineError> parse_auth_users(std::span<const std::string> entries);

}  // namespace vexo::engine::config
