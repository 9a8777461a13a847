#pragma once
// Which controls the tunnel pane's title row has room for, from the width
// left for the title and the text scale (1.0 unscaled). A pure function so
// the rule is tested without widgets.

namespace vexo::app::tunnels::screens {

struct PaneTitleBudget {
  bool engineKindChip = false;
  bool systemProxySelector = false;
  bool addressChip = false;
  bool operator==(const PaneTitleBudget&) const = default;
};

// The TUN switch and its label, the row's end gap, and the optional controls.
inline constexpr double kTitleRowEndGap = 22;
inline constexpr double kTunSwitchWidth = 104;
inline constexpr double kEngineKindChipWidth = 105;
inline constexpr double kSystemProxySelectorWidth = 206;
inline constexpr double kAddressChipWidth = 210;

// `hasKind`: the tunnel is active and its running handle names an engine
// kind.
PaneTitleBudget paneTitleBudget(double width, double textScale, bool hasKind);

}  // namespace vexo::app::tunnels::screens
