/*
 * Registers Qt font substitutions, so that a family name used by the text styles leads to an
 * installed font picked by the platform's font service.
 */
#include "app/shell/fonts.hpp"

#include <QFont>
#include <QStringList>

#include "platform/font_service.hpp"

namespace vexo::app::shell {

bool makeFontFamilyAvailable(const QString& name) {
  if (name.isEmpty()) return false;
  if (!QFont::substitutes(name).isEmpty()) return true;
  // "NotoSansJP_regular" is the regular face of "NotoSansJP".
  QString base = name;
  QString style = QStringLiteral("Regular");
  // Only the last underscore splits, and not one at the very start: "NotoSansJP_regular" gives
  // "NotoSansJP" and "Regular".
  if (const qsizetype cut = name.lastIndexOf(QLatin1Char('_')); cut > 0) {
    base = name.left(cut);
    style = name.mid(cut + 1);
    if (!style.isEmpty()) style[0] = style[0].toUpper();
  }
  const auto font = platform::resolve_font_family(base.toStdString(), style.toStdString());
  if (!font) return false;
  const QString family = QString::fromStdString(font->family);
  if (family != name) QFont::insertSubstitution(name, family);
  // A split name registers its base as well, so "NotoSansJP" works once "NotoSansJP_regular" was
  // asked for.
  if (base != name && family != base) QFont::insertSubstitution(base, family);
  return true;
}

void makeAppFontsAvailable() {
  makeFontFamilyAvailable(QStringLiteral("Inter Tight"));
  makeFontFamilyAvailable(QStringLiteral("JetBrains Mono"));
}

}  // namespace vexo::app::shell
