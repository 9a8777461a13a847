#pragma once
// The notification-area icon's tooltip and the shell's fixed text fields.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::runner::logic {

inline constexpr std::size_t kTooltipLimit = 127;  // UTF-16 code units
inline constexpr std::u16string_view kTooltipTitle = u"Vexo Zavira";

// s when it fits n code units; otherwise its head and "…", n code units in
// all (one less when a surrogate pair is kept whole).
std::u16string KeepHead(std::u16string_view s, std::size_t n);
// s when it fits n code units; otherwise "…" and its tail.
std::u16string KeepTail(std::u16string_view s, std::size_t n);

// The title, a line feed and the detail (or the state when the detail is
// empty), then a line feed and each line of the corporate connections that
// are on; shortened to at most 127 code units, the state or detail giving
// way first.
std::u16string BuildTooltip(std::u16string_view state, std::u16string_view detail,
                            const std::vector<std::u16string>& corporate_lines_on);

// The text as copied into a fixed field of `capacity` code units with its
// NUL (tip 128, balloon title 64, balloon text 256): at most capacity - 1
// code units, never ending in half of a surrogate pair.
std::u16string FitShellField(std::u16string_view text, std::size_t capacity);

inline constexpr std::size_t kTipFieldCapacity = 128;
inline constexpr std::size_t kBalloonTitleCapacity = 64;
inline constexpr std::size_t kBalloonTextCapacity = 256;

}  // namespace vexo::runner::logic
