#pragma once
// The appearance choices until the enumerations of this folder hold them.

namespace vexo::app::common {

enum class AppThemeMode { light, dark, warm, system };
enum class AppAccent { mint, cyan, magenta, amber, lime, violet, red, gold };
enum class AppDensity { compact, standard, comfy };

}  // namespace vexo::app::common
