#pragma once
// The two looks every screenshot is taken in: the light theme and the dark
// one, for one accent and density.

#include <array>

#include "app/shell/theme.hpp"
#include "app/testing/grab.hpp"

namespace vexo::app::shell {

inline std::array<testing::GrabLook, 2> themeGrabLooks(AppAccent accent = AppAccent::mint,
                                                       AppDensity density = AppDensity::standard) {
  return {testing::GrabLook{QStringLiteral("light"),
                            [=](QWidget* root) { installTheme(root, lightAppTheme(accent, density, {})); }},
          testing::GrabLook{QStringLiteral("dark"),
                            [=](QWidget* root) { installTheme(root, darkAppTheme(accent, density, {})); }}};
}

}  // namespace vexo::app::shell
