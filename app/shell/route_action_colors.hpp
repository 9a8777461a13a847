#pragma once
// The one colour pair of each routing target (block, direct, proxy), so a
// target looks the same on every screen: a main colour and its soft tint.

#include <QColor>

#include "app/common/enums.hpp"
#include "app/shell/theme.hpp"

namespace vexo::app::shell {

struct RouteActionColors {
  QColor main;
  QColor tint;
};

inline RouteActionColors routeActionColors(const AppColors& colors, common::RuleActionUi action) {
  switch (action) {
    case common::RuleActionUi::block:
      return {colors.status.danger, colors.status.dangerSoft};
    case common::RuleActionUi::direct:
      return {colors.status.success, colors.status.successSoft};
    case common::RuleActionUi::proxy:
      break;
  }
  return {colors.accentPalette.accent, colors.accentPalette.accentSoft};
}

}  // namespace vexo::app::shell
