#pragma once
// The tunnel screens' shared layout constants.

namespace vexo::app::tunnels::screens {

// Below this width the tunnels page and the home page use the compact layout.
inline constexpr int kCompactBelowWidth = 700;

}  // namespace vexo::app::tunnels::screens
