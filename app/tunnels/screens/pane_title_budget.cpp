#include "app/tunnels/screens/pane_title_budget.hpp"

namespace vexo::app::tunnels::screens {

PaneTitleBudget paneTitleBudget(double width, double textScale, bool hasKind) {
  PaneTitleBudget out;
  double left = width - kTitleRowEndGap - kTunSwitchWidth * textScale;
  if (hasKind && left >= kEngineKindChipWidth * textScale) {
    out.engineKindChip = true;
    left -= kEngineKindChipWidth * textScale;
  }
  // The selector has a fixed width whatever the text scale.
  if (left >= kSystemProxySelectorWidth) {
    out.systemProxySelector = true;
    left -= kSystemProxySelectorWidth;
    out.addressChip = left >= kAddressChipWidth * textScale;
  }
  return out;
}

}  // namespace vexo::app::tunnels::screens
