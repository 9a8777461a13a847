#pragma once
// The corporate functions' values as the UI encodes and decodes them: a
// connection's settings and the sign-in requests (encoded), the sign-in
// steps, the connections' states and their counters (decoded). Layout,
// equality, hash and text form: value_codec.hpp. CorpFailure, also the
// payload of WgError.corp, is in types_settings.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <array>
#include <string_view>

#include "app/bridge/types_settings.hpp"
#include "app/bridge/value_codec.hpp"

// The corporate values, generated from core/bridge/api_records.txt with the
// core's copy (CorpProfile is the engine's record there).
#include "app/bridge/types_corporate.generated.hpp"

namespace vexo::app::bridge {

// A password and the answers of a sign-in form never show in a text form.
template <>
struct TextHiddenFields<CorpProfile> {
  static constexpr std::array<std::string_view, 1> names{"password"};
};
template <>
struct TextHiddenFields<CorpAnswer> {
  static constexpr std::array<std::string_view, 1> names{"value"};
};

}  // namespace vexo::app::bridge
