#pragma once
// Screenshots of screens and dialogs for review: each one built afresh per
// look (light, dark, ...) and per window size (1280×720 and 480×800), shown
// off screen and written as "<name>-<look>-<w>x<h>.png" into the build
// tree's "screenshots" folder. Tests check texts, colours and geometry; the
// pictures are for people.
//
// With VEXO_TEXT_SWEEP=<language code> in the environment a grab is a text
// check instead: each screen is built once per look, light and dark, at the
// narrow size (360×600; a grab of a wide layout alone keeps its narrowest
// width), laid out in that language's direction (Arabic and Persian right
// to left) with its catalogue placed on it before it is shown; every
// single-line text that does not fit its room and every wrapped text taller
// than its label, with a line-break unit wider than its line (a word, or a
// single Han or kana character) or running out of its parent is a test
// failure (icons, texts without a letter or digit, are left out), and so is
// a shown text still in English where the language has its own; the
// pictures go to "sweep-<language>/<name>.png" and "<name>-dark.png".

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <span>
#include <vector>

class QWidget;

namespace vexo::app::testing {

struct GrabLook {
  QString name;                         // "light", "dark"
  std::function<void(QWidget*)> apply;  // puts the look on the root
};

// The two window sizes of every grab.
std::span<const QSize> grabSizes();

// build/<preset>/screenshots (VEXO_SCREENSHOT_DIR overrides it).
QString screenshotFolder();

// Builds the screen with `build` (the caller's widget, owned by the grab)
// for each look and size and writes one file each; returns the paths
// written. A name is used as a file name, so tests pass plain names. In a
// sweep the one picture's path stands for each look and size asked for, so
// the callers' counts hold.
QStringList grabScreens(const QString& name, const std::function<QWidget*()>& build, std::span<const GrabLook> looks);
// The same at the given window sizes (a layout's breakpoints).
QStringList grabScreens(const QString& name, const std::function<QWidget*()>& build, std::span<const GrabLook> looks,
                        std::span<const QSize> sizes);

// The same in one language, whatever the environment: the language's
// catalogue and layout direction, each look and size written as
// "<name>-<language>-<look>-<w>x<h>.png". Not a sweep: no text is checked.
QStringList grabScreensIn(const QString& language, const QString& name, const std::function<QWidget*()>& build,
                          std::span<const GrabLook> looks, std::span<const QSize> sizes);

// The language of VEXO_TEXT_SWEEP, none outside a sweep.
std::optional<QString> textSweepLanguage();

// The size every sweep grab is taken at.
QSize textSweepSize();

// What does not fit in the shown tree below `root`, one line each
// ("<class> '<objectName>' \"<text>\": <why>"). A widget whose property
// "elidesOnPurpose" is true (outside names it cuts by design) is left out.
QStringList textFitProblems(const QWidget* root);

// Makes the app's text families available under the names the text styles
// use, with Noto Sans and Noto Sans Arabic behind the text family for
// letters it lacks, as the sweep measures them.
void useAppFonts();
// The same, and for Chinese, Japanese and Korean Noto Sans CJK behind them.
void useAppFontsFor(const QString& language);

}  // namespace vexo::app::testing
