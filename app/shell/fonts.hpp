#pragma once
// Makes the families the text styles name available to Qt under those very
// names: "Inter Tight", "JetBrains Mono", and the CJK fallbacks in both forms
// the styles use ("NotoSansJP" and "NotoSansJP_regular"). Each name becomes a
// font substitution for its installed stand-in (platform/font_service).

#include <QString>

namespace vexo::app::shell {

// True when the name now stands for an installed family. A name asked for
// again costs a lookup of the substitution only.
bool makeFontFamilyAvailable(const QString& name);

// The families every run needs: the text family and the monospace family.
void makeAppFontsAvailable();

}  // namespace vexo::app::shell
