#pragma once
// Screenshots of screens and dialogs for review: each one built afresh per
// look (light, dark, ...) and per window size (1280×720 and 480×800), shown
// off screen and written as "<name>-<look>-<w>x<h>.png" into the build
// tree's "screenshots" folder. Tests check texts, colours and geometry; the
// pictures are for people.

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <span>
#include <vector>

class QWidget;

namespace vexo::app::testing {

struct GrabLook {
  QString name;                          // "light", "dark"
  std::function<void(QWidget*)> apply;  // puts the look on the root
};

// The two window sizes of every grab.
std::span<const QSize> grabSizes();

// build/<preset>/screenshots (VEXO_SCREENSHOT_DIR overrides it).
QString screenshotFolder();

// Builds the screen with `build` (the caller's widget, owned by the grab)
// for each look and size and writes one file each; returns the paths
// written. A name is used as a file name, so tests pass plain names.
QStringList grabScreens(const QString& name, const std::function<QWidget*()>& build,
                        std::span<const GrabLook> looks);
// The same at the given window sizes (a layout's breakpoints).
QStringList grabScreens(const QString& name, const std::function<QWidget*()>& build,
                        std::span<const GrabLook> looks, std::span<const QSize> sizes);

}  // namespace vexo::app::testing
