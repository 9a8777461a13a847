#include "app/testing/grab.hpp"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionTab>
#include <QTabBar>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "app/shell/fonts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/language_table.hpp"
#include "app/texts/languages.hpp"

#ifndef VEXO_SCREENSHOT_DIR
#define VEXO_SCREENSHOT_DIR "screenshots"
#endif

namespace vexo::app::testing {

namespace {

constexpr std::array<QSize, 2> kGrabSizes{QSize(1280, 720), QSize(480, 800)};

// Keeps a file name to letters, digits, '-' and '_'.
QString grabFileStem(const QString& name) {
  QString out;
  for (QChar c : name)
    out += (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) ? c : QLatin1Char('_');
  return out.isEmpty() ? QStringLiteral("screen") : out;
}

// Sub-pixel rounding of advances is no clipping.
constexpr qreal kSlack = 1.0;

// The text a button shows: "&&" is an ampersand, a single '&' marks the
// mnemonic and takes no room.
QString shownButtonText(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

qreal widestLine(const QFontMetricsF& fm, const QString& text) {
  qreal widest = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, fm.horizontalAdvance(line));
  return widest;
}

// A text without a letter or digit is an icon ("✕", "↻"), not words a
// translation changes.
bool isIcon(const QString& text) {
  for (QChar c : text)
    if (c.isLetterOrNumber()) return false;
  return true;
}

QString describe(const QWidget* w, const QString& text) {
  return QStringLiteral("%1 '%2' \"%3\"")
      .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text.simplified());
}

bool isRich(const QLabel* label) {
  return label->textFormat() == Qt::RichText ||
         (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
}

// A label's words as shown: rich text without its markup.
QString labelShownText(const QLabel* label) {
  if (!isRich(label)) return label->text();
  QTextDocument doc;
  doc.setHtml(label->text());
  return doc.toPlainText();
}

// What a wrapped line may not break inside, by the Unicode line-break rules
// the label wraps by: a word of a spaced script, a single Han or kana
// character (with the punctuation that holds to it), a run of digits.
QStringList lineBreakUnits(const QString& text) {
  QStringList units;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
  qsizetype from = 0;
  for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
    if (const QString unit = text.mid(from, at - from).trimmed(); !unit.isEmpty()) units << unit;
    from = at;
  }
  return units;
}

void checkLabel(const QLabel* label, QStringList& out) {
  const QString text = label->text();
  if (isIcon(text)) return;
  const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                    -label->margin());
  const int indent = std::max(0, label->indent());
  const qreal width = room.width() - indent;
  const QFontMetricsF fm(label->font());
  const QString shown = labelShownText(label);
  if (label->wordWrap()) {
    const int needed = label->heightForWidth(label->width());
    if (needed > label->height() + kSlack)
      out << describe(label, shown) +
                 QStringLiteral(": wrapped, needs %1 px of height, has %2").arg(needed).arg(label->height());
    qreal longestWord = 0;
    for (const QString& unit : lineBreakUnits(shown)) longestWord = std::max(longestWord, fm.horizontalAdvance(unit));
    if (longestWord > width + kSlack)
      out << describe(label, shown) +
                 QStringLiteral(": a word needs %1 px, the line has %2").arg(longestWord).arg(width);
    return;
  }
  qreal needed = widestLine(fm, shown);
  if (isRich(label)) {
    QTextDocument doc;
    doc.setDefaultFont(label->font());
    doc.setDocumentMargin(0);
    doc.setHtml(text);
    needed = doc.idealWidth();
  }
  if (needed > width + kSlack)
    out << describe(label, shown) + QStringLiteral(": needs %1 px, has %2").arg(needed).arg(width);
}

void checkButton(const QAbstractButton* button, QStringList& out) {
  const QString shown = shownButtonText(button->text());
  if (isIcon(shown)) return;
  const QFontMetricsF fm(button->font());
  qreal needed = widestLine(fm, shown);
  if (!button->icon().isNull()) needed += button->iconSize().width() + 4;
  qreal room = 0;
  if (const auto* tool = qobject_cast<const QToolButton*>(button)) {
    if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly) return;
    if (tool->sizeHint().width() > tool->width() + kSlack)
      out << describe(button, shown) +
                 QStringLiteral(": needs %1 px, has %2").arg(tool->sizeHint().width()).arg(tool->width());
    return;
  }
  QStyleOptionButton opt;
  opt.initFrom(button);
  opt.text = button->text();
  opt.icon = button->icon();
  opt.iconSize = button->iconSize();
  if (qobject_cast<const QCheckBox*>(button)) {
    room = button->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, button).width();
  } else if (qobject_cast<const QRadioButton*>(button)) {
    room = button->style()->subElementRect(QStyle::SE_RadioButtonContents, &opt, button).width();
  } else if (const auto* push = qobject_cast<const QPushButton*>(button)) {
    if (push->isFlat()) opt.features |= QStyleOptionButton::Flat;
    if (push->menu()) opt.features |= QStyleOptionButton::HasMenu;
    room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button).width();
    if (push->menu()) room -= button->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &opt, button);
  } else {
    return;  // a button that paints itself: its own tests measure it
  }
  if (needed > room + kSlack)
    out << describe(button, shown) + QStringLiteral(": needs %1 px, has %2").arg(needed).arg(room);
  // A label in several lines needs their height too.
  if (const qsizetype lines = shown.count(QLatin1Char('\n')) + 1; lines > 1) {
    const qreal tall = lines * fm.lineSpacing();
    if (tall > button->height() + kSlack)
      out << describe(button, shown) +
                 QStringLiteral(": %1 lines need %2 px of height, has %3").arg(lines).arg(tall).arg(button->height());
  }
}

void checkTabs(const QTabBar* bar, QStringList& out) {
  for (int i = 0; i < bar->count(); ++i) {
    if (!bar->isTabVisible(i)) continue;
    const QString shown = shownButtonText(bar->tabText(i));
    if (isIcon(shown)) continue;
    const QRect tab = bar->tabRect(i);
    if (tab.left() < 0 || tab.right() > bar->width() + kSlack) {
      out << describe(bar, shown) + QStringLiteral(": the tab lies outside its bar");
      continue;
    }
    QStyleOptionTab opt;
    opt.initFrom(bar);
    opt.rect = tab;
    opt.text = bar->tabText(i);
    opt.shape = bar->shape();
    opt.icon = bar->tabIcon(i);
    opt.iconSize = bar->iconSize();
    const qreal room = bar->style()->subElementRect(QStyle::SE_TabBarTabText, &opt, bar).width();
    const qreal needed = QFontMetricsF(bar->font()).horizontalAdvance(shown);
    if (needed > room + kSlack)
      out << describe(bar, shown) + QStringLiteral(": needs %1 px, has %2").arg(needed).arg(room);
  }
}

void checkCombo(const QComboBox* combo, QStringList& out) {
  if (combo->isEditable()) return;  // its line edit scrolls
  const QString shown = combo->currentText();
  if (isIcon(shown)) return;
  QStyleOptionComboBox opt;
  opt.initFrom(combo);
  opt.currentText = shown;
  opt.currentIcon = combo->itemIcon(combo->currentIndex());
  opt.iconSize = combo->iconSize();
  const qreal room =
      combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo).width();
  qreal needed = QFontMetricsF(combo->font()).horizontalAdvance(shown);
  if (!opt.currentIcon.isNull()) needed += opt.iconSize.width() + 4;
  if (needed > room + kSlack)
    out << describe(combo, shown) + QStringLiteral(": needs %1 px, has %2").arg(needed).arg(room);
}

// A text cut off by the edge of the widget that holds it.
void checkInsideParent(const QWidget* w, const QString& text, QStringList& out) {
  const QWidget* parent = w->parentWidget();
  if (!parent || w->isWindow()) return;
  // A scroll area's content is larger than its viewport by design.
  if (const auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
      area && area->viewport() == parent)
    return;
  const QRect inside = w->geometry().intersected(parent->rect());
  if (inside.height() + kSlack < w->height() || inside.width() + kSlack < w->width())
    out << describe(w, text) + QStringLiteral(": runs past its parent '%1' (%2×%3 of %4×%5 shown)")
                                   .arg(parent->objectName())
                                   .arg(inside.width())
                                   .arg(inside.height())
                                   .arg(w->width())
                                   .arg(w->height());
}

// Every shown widget's catalogue becomes the sweep's: a host placed while
// the screen was built (a dialog's own, a test's fixture) is replaced too.
void placeCatalogue(QWidget* w, const std::shared_ptr<const texts::AppLocalizations>& catalogue) {
  const auto current = shell::sharedLocalizedTexts(w);
  if (current != catalogue && (current || !w->parentWidget())) shell::provideLocalizedTexts(w, catalogue);
  for (QObject* child : w->children())
    if (auto* widget = qobject_cast<QWidget*>(child)) placeCatalogue(widget, catalogue);
}

// The narrow size; a grab of a wide layout alone (every size it asks for
// above the narrow breakpoint) keeps its narrowest width, since that
// layout is never shown narrower.
QSize sweepSizeFor(std::span<const QSize> sizes) {
  constexpr int kNarrowBreakpoint = 480;
  int narrowest = 0;
  for (const QSize& size : sizes) {
    if (size.width() <= kNarrowBreakpoint) return textSweepSize();
    narrowest = narrowest == 0 ? size.width() : std::min(narrowest, size.width());
  }
  return narrowest == 0 ? textSweepSize() : QSize(narrowest, textSweepSize().height());
}

// A message's text as literal pieces between its placeholders: "{a} is
// active" is {"", " is active"}.
QStringList templatePieces(const QString& text) {
  static const QRegularExpression placeholder(QStringLiteral("\\{[a-z]+\\}"));
  return text.split(placeholder);
}

// Whether `shown` is the template filled with some arguments.
bool fillsTemplate(const QString& shown, const QStringList& pieces) {
  if (pieces.size() == 1) return shown == pieces.front();
  if (!shown.startsWith(pieces.front()) || !shown.endsWith(pieces.back())) return false;
  qsizetype at = pieces.front().size();
  const qsizetype end = shown.size() - pieces.back().size();
  for (qsizetype i = 1; i + 1 < pieces.size(); ++i) {
    at = shown.indexOf(pieces[i], at);
    if (at < 0 || at + pieces[i].size() > end) return false;
    at += pieces[i].size();
  }
  return at <= end;
}

// Words enough of its own to tell a message from a name the test made up
// ("Home", "Fast servers") or from a brand beside an argument ("{a} Zavira"):
// two words or more in one piece, ten letters or more in all.
bool tellsItselfApart(const QStringList& pieces) {
  qsizetype letters = 0;
  bool twoWords = false;
  static const QRegularExpression wordGap(QStringLiteral("\\p{L}\\s+\\p{L}"));
  for (const QString& piece : pieces) {
    for (QChar c : piece) letters += c.isLetter() ? 1 : 0;
    twoWords = twoWords || piece.contains(wordGap);
  }
  return twoWords && letters >= 10;
}

// The English texts `language` words otherwise, as template pieces.
const std::vector<QStringList>& englishOnlyTexts(const QString& language) {
  static std::map<QString, std::vector<QStringList>> cache;
  auto [it, fresh] = cache.try_emplace(language);
  if (!fresh) return it->second;
  const auto indexOf = [](std::string_view code) {
    return static_cast<std::size_t>(std::find(texts::kUiLanguages.begin(), texts::kUiLanguages.end(), code) -
                                    texts::kUiLanguages.begin());
  };
  const std::size_t en = indexOf("en");
  const std::size_t own = indexOf(language.toStdString());
  if (own >= texts::kUiLanguages.size() || own == en) return it->second;
  const auto& english = texts::detail::language_table(en);
  const auto& native = texts::detail::language_table(own);
  for (std::size_t slot = 0; slot < texts::kTextSlots; ++slot) {
    if (english.offsets[slot] == texts::detail::kAbsent) continue;
    const QString englishText = QString::fromUtf8(english.data + english.offsets[slot]);
    const QString nativeText = native.offsets[slot] == texts::detail::kAbsent
                                   ? QString()
                                   : QString::fromUtf8(native.data + native.offsets[slot]);
    if (nativeText == englishText) continue;
    QStringList pieces = templatePieces(englishText);
    if (!tellsItselfApart(pieces)) continue;
    it->second.push_back(std::move(pieces));
  }
  return it->second;
}

// The text a widget shows, when it is a label or a button.
std::optional<QString> shownText(const QWidget* w) {
  if (const auto* label = qobject_cast<const QLabel*>(w)) return labelShownText(label);
  if (const auto* button = qobject_cast<const QAbstractButton*>(w)) return shownButtonText(button->text());
  return std::nullopt;
}

// Shown texts still in English where the sweep's language has its own
// wording: a widget that read its texts before the sweep's catalogue came.
QStringList englishLeftovers(const QWidget* root, const QString& language) {
  QStringList out;
  const auto& english = englishOnlyTexts(language);
  if (english.empty()) return out;
  for (const QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisible() || w->window() != root->window()) continue;
    const auto shown = shownText(w);
    if (!shown || isIcon(*shown)) continue;
    for (const QStringList& pieces : english)
      if (fillsTemplate(*shown, pieces)) {
        out << describe(w, *shown) + QStringLiteral(": still English (\"%1\")").arg(pieces.join(QStringLiteral("{…}")));
        break;
      }
  }
  return out;
}

// The application's layout direction for as long as it lives: widgets
// built meanwhile read it as they are made.
class DirectionScope {
 public:
  explicit DirectionScope(Qt::LayoutDirection direction) : before_(QGuiApplication::layoutDirection()) {
    QGuiApplication::setLayoutDirection(direction);
  }
  ~DirectionScope() { QGuiApplication::setLayoutDirection(before_); }
  DirectionScope(const DirectionScope&) = delete;
  DirectionScope& operator=(const DirectionScope&) = delete;

 private:
  Qt::LayoutDirection before_;
};

Qt::LayoutDirection directionOf(const QString& language) { return QLocale(language).textDirection(); }

// The screen built, in `language`'s texts and the look, shown off screen at
// the size and laid out.
std::unique_ptr<QWidget> shownIn(const std::shared_ptr<const texts::AppLocalizations>& catalogue,
                                 const std::function<QWidget*()>& build, const GrabLook* look, QSize size) {
  std::unique_ptr<QWidget> root(build());
  if (!root) return root;
  root->setAttribute(Qt::WA_DontShowOnScreen);
  // A look may build widgets of its own (a notice that takes its colours
  // once the look is on): they read the catalogue too.
  placeCatalogue(root.get(), catalogue);
  if (look && look->apply) look->apply(root.get());
  placeCatalogue(root.get(), catalogue);
  root->resize(size);
  root->show();
  // Screens built at their first show lay out on the turns after it.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  return root;
}

std::shared_ptr<const texts::AppLocalizations> catalogueOf(const QString& language) {
  return texts::catalogueForLocale(QLocale(language));
}

// The looks a sweep grabs: light and dark where the caller has them, else
// its first one.
std::vector<const GrabLook*> sweptLooks(std::span<const GrabLook> looks) {
  std::vector<const GrabLook*> out;
  for (const GrabLook& each : looks)
    if (each.name == u"light" || each.name == u"dark") out.push_back(&each);
  if (out.empty() && !looks.empty()) out.push_back(&looks.front());
  return out;
}

QStringList sweepGrab(const QString& language, const QString& name, const std::function<QWidget*()>& build,
                      std::span<const GrabLook> looks, std::span<const QSize> sizes) {
  QStringList written;
  useAppFontsFor(language);
  const QString folder = screenshotFolder() + QStringLiteral("/sweep-") + grabFileStem(language);
  if (!QDir().mkpath(folder)) return written;
  // Right-to-left languages are measured as they are shown: mirrored.
  const DirectionScope direction(directionOf(language));
  const auto catalogue = catalogueOf(language);
  std::map<QString, QString> pathOfLook;
  for (const GrabLook* look : sweptLooks(looks)) {
    const std::unique_ptr<QWidget> root = shownIn(catalogue, build, look, sweepSizeFor(sizes));
    if (!root) continue;
    const QString lookName = look ? look->name : QString();
    for (const QString& problem : textFitProblems(root.get()) + englishLeftovers(root.get(), language))
      ADD_FAILURE() << "text sweep " << language.toStdString() << ", grab " << name.toStdString() << " ("
                    << lookName.toStdString() << "): " << problem.toStdString();
    const QString suffix = lookName == u"dark" ? QStringLiteral("-dark") : QString();
    const QString path = QStringLiteral("%1/%2%3.png").arg(folder, grabFileStem(name), suffix);
    if (root->grab().save(path, "PNG")) pathOfLook[lookName] = path;
  }
  // Each look and size asked for has a picture that stands for it: a look
  // not swept is the light one's (or the one swept).
  if (pathOfLook.empty()) return written;
  const auto standIn = [&](const QString& lookName) {
    if (const auto it = pathOfLook.find(lookName); it != pathOfLook.end()) return it->second;
    const auto light = pathOfLook.find(QStringLiteral("light"));
    return light != pathOfLook.end() ? light->second : pathOfLook.begin()->second;
  };
  for (std::size_t i = 0; i < std::max<std::size_t>(1, looks.size()); ++i)
    for (std::size_t j = 0; j < sizes.size(); ++j) written << standIn(i < looks.size() ? looks[i].name : QString());
  return written;
}

}  // namespace

std::span<const QSize> grabSizes() { return kGrabSizes; }

QString screenshotFolder() {
  const QString fromEnv = qEnvironmentVariable("VEXO_SCREENSHOT_DIR");
  return fromEnv.isEmpty() ? QString::fromUtf8(VEXO_SCREENSHOT_DIR) : fromEnv;
}

std::optional<QString> textSweepLanguage() {
  const QString language = qEnvironmentVariable("VEXO_TEXT_SWEEP").trimmed();
  if (language.isEmpty()) return std::nullopt;
  return language;
}

QSize textSweepSize() { return {360, 600}; }

QStringList textFitProblems(const QWidget* root) {
  QStringList out;
  const QList<const QWidget*> all = [&] {
    QList<const QWidget*> list{root};
    for (const QWidget* w : root->findChildren<QWidget*>()) list << w;
    return list;
  }();
  for (const QWidget* w : all) {
    // What the grab shows: shown widgets of the root's own window.
    if (!w->isVisible() || w->window() != root->window() || w->width() <= 0 || w->height() <= 0) continue;
    // Names and addresses from outside that a widget cuts by design.
    if (w->property("elidesOnPurpose").toBool()) continue;
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
      checkLabel(label, out);
      if (label->wordWrap() && !isIcon(label->text())) checkInsideParent(label, label->text(), out);
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
      checkButton(button, out);
    } else if (const auto* bar = qobject_cast<const QTabBar*>(w)) {
      checkTabs(bar, out);
    } else if (const auto* combo = qobject_cast<const QComboBox*>(w)) {
      checkCombo(combo, out);
    }
  }
  return out;
}

namespace {

// Puts the installed ones of `families` behind the text family, after what
// is there.
void appendBehindTextFamily(std::initializer_list<const char*> families) {
  const QString text = QStringLiteral("Inter Tight");
  QStringList behind;
  for (const char* family : families) {
    const QString name = QString::fromLatin1(family);
    if (QFontInfo(QFont(name)).family() == name && !QFont::substitutes(text).contains(name, Qt::CaseInsensitive))
      behind << name;
  }
  QFont::insertSubstitutions(text, behind);
}

}  // namespace

void useAppFonts() {
  static const bool done = [] {
    shell::makeAppFontsAvailable();
    // Behind the text family, not instead of it: the family list a font
    // resolves through carries the substitutes as its fallbacks. Noto Sans
    // holds the Latin and Cyrillic letters Inter lacks, Noto Sans Arabic
    // the Arabic script.
    appendBehindTextFamily({"Noto Sans", "Noto Sans Arabic"});
    return true;
  }();
  (void)done;
}

void useAppFontsFor(const QString& language) {
  useAppFonts();
  // Only for the languages that need it: in the list, the CJK family
  // changes how Latin text measures, which the other sweeps hold to.
  static bool cjk = false;
  if (!cjk && (language == u"zh" || language == u"ja" || language == u"ko")) {
    appendBehindTextFamily({"Noto Sans CJK SC"});
    cjk = true;
  }
}

QStringList grabScreensIn(const QString& language, const QString& name, const std::function<QWidget*()>& build,
                          std::span<const GrabLook> looks, std::span<const QSize> sizes) {
  QStringList written;
  useAppFontsFor(language);
  const QString folder = screenshotFolder();
  if (!QDir().mkpath(folder)) return written;
  const DirectionScope direction(directionOf(language));
  const auto catalogue = catalogueOf(language);
  for (const GrabLook& look : looks) {
    for (const QSize& size : sizes) {
      const std::unique_ptr<QWidget> root = shownIn(catalogue, build, &look, size);
      if (!root) continue;
      const QString path = QStringLiteral("%1/%2-%3-%4-%5x%6.png")
                               .arg(folder, grabFileStem(name), grabFileStem(language), grabFileStem(look.name))
                               .arg(size.width())
                               .arg(size.height());
      if (root->grab().save(path, "PNG")) written << path;
    }
  }
  return written;
}

QStringList grabScreens(const QString& name, const std::function<QWidget*()>& build, std::span<const GrabLook> looks) {
  return grabScreens(name, build, looks, kGrabSizes);
}

QStringList grabScreens(const QString& name, const std::function<QWidget*()>& build, std::span<const GrabLook> looks,
                        std::span<const QSize> sizes) {
  if (const auto language = textSweepLanguage()) return sweepGrab(*language, name, build, looks, sizes);
  QStringList written;
  const QString folder = screenshotFolder();
  if (!QDir().mkpath(folder)) return written;
  for (const auto& look : looks) {
    for (const QSize& size : sizes) {
      std::unique_ptr<QWidget> root(build());
      if (!root) continue;
      root->setAttribute(Qt::WA_DontShowOnScreen);
      if (look.apply) look.apply(root.get());
      root->resize(size);
      root->show();
      QCoreApplication::processEvents();
      const QString path = QStringLiteral("%1/%2-%3-%4x%5.png")
                               .arg(folder, grabFileStem(name), grabFileStem(look.name))
                               .arg(size.width())
                               .arg(size.height());
      if (root->grab().save(path, "PNG")) written << path;
    }
  }
  return written;
}

}  // namespace vexo::app::testing
