#pragma once
// What counts as a deep link ("clash:" and "vexotunnel:" links).

#include <string_view>

namespace vexo::runner::logic {

// Starts with "clash:" or "vexotunnel:", the scheme compared without regard
// to ASCII letter case; a text shorter than a scheme cannot match it.
bool IsDeepLink(std::u16string_view text);
bool IsDeepLink(std::string_view utf8);

}  // namespace vexo::runner::logic
