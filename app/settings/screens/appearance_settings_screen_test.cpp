/*
 * Runs the appearance page inside a test window and checks what its controls do to the models and
 * how the result is drawn. Most tests open "/settings/appearance", find widgets by object name,
 * click them and then read the models, the recorded writes or grabbed pixels. The two models have
 * to be provided before the route is opened. The panel rebuilds when a model notifies, so tests
 * look widgets up again after a change and let events run before they check. The language list and
 * the width rules are plain functions, tested without a window.
 */
#include "app/settings/screens/appearance_settings_screen.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/settings/screens/settings_screens_test_support.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/shell/ui_prefs.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::settings {
namespace {

using app::testing::FakeCoreApi;
using app::testing::runUntil;
using common::AppAccent;
using common::AppThemeMode;
using testing_support::SettingsWindow;

// The window with the two models, the appearance writes counted.
class AppearanceWindow : public SettingsWindow {
 public:
  // Both models are put in the scope here, so a test can change them before it calls open() and
  // the page then starts from that state. The callbacks capture this, which ties the model to a
  // window that stays where it is.
  AppearanceWindow(FakeCoreApi& core, std::shared_ptr<app::testing::ManualClock> clock,
                   QLocale locale = ::vexo::app::testing::testLocale(), bool dark = true)
      : SettingsWindow(core, std::move(clock), locale, dark) {
    appearance = std::make_shared<shell::AppearanceModel>(
        [this] { return std::filesystem::path(dir.path().toStdString()) / "appearance.json"; },
        [this](const std::filesystem::path&, const QString& text) {
          // Saving is replaced by a recording: the text is kept and the returned future is already
          // complete, so an appearance write succeeds at once and leaves no file.
          writes.push_back(text);
          bridge::Promise<void> done;
          done.set_value();
          return done.future();
        },
        [](const std::string&) {});
    // Unlike the appearance model, this one gets a real path, inside the temporary folder, and no
    // replacement for its writing.
    prefs = std::make_shared<shell::UiPrefs>(std::filesystem::path(dir.path().toStdString()) / "ui_prefs.json");
    scope.provide(appearance);
    scope.provide(prefs);
  }
  // Null while another screen, or none, is on top, so callers check or wait before they use it.
  AppearancePanel* panel() const {
    auto* screen = onTop<AppearanceSettingsScreen>();
    return screen ? screen->panel() : nullptr;
  }

  QTemporaryDir dir;
  std::shared_ptr<shell::AppearanceModel> appearance;
  std::shared_ptr<shell::UiPrefs> prefs;
  // The saved texts, oldest first; tests compare its size before and after an action to count the
  // writes.
  std::vector<QString> writes;
};

// GoogleTest builds a new fixture for each test, so no state carries over between tests, but two
// windows opened in one test share this core and clock. Both outlive the windows, which are locals
// of the test body.
class AppearanceSettingsTest : public ::testing::Test {
 protected:
  FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
};

TEST_F(AppearanceSettingsTest, TheLanguageChoicesInTheirOrderAndTheStoredCodesTheyMatch) {
  const auto& choices = languageChoices();
  EXPECT_EQ(choices.front().code, nullptr);
  QStringList codes;
  // Starts at 1 because entry 0 has a null code; the 19 codes that follow and the system entry
  // make up the 20 choices.
  for (std::size_t i = 1; i < choices.size(); ++i) codes << choices[i].code;
  EXPECT_EQ(codes.join(','), "en,ru,be,uk,kk,de,fr,es,pt,it,tr,az,uz,tk,fa,ar,zh,ja,ko");
  // Every catalogue language has its entry.
  for (const QString& code : texts::supportedUiLanguages()) EXPECT_TRUE(codes.contains(code)) << code.toStdString();
  EXPECT_EQ(languageChoiceIndex(std::nullopt), 0);
  EXPECT_EQ(QString::fromUtf8(choices[static_cast<std::size_t>(languageChoiceIndex(QString("pt")))].nativeName),
            QString::fromUtf8("Portugu\u00eas (Brasil)"));
  // Index 0 is both the system entry and the answer for a code that is not listed, so the result
  // can always be used as an index into the choices.
  EXPECT_EQ(languageChoiceIndex(QString("xx")), 0);
  EXPECT_EQ(languageChoiceIndex(QString("he")), 0);
  // Compared after the deprecated-code map ("iw" is "he", not listed; "in" is "id").
  EXPECT_EQ(languageChoiceIndex(QString("iw")), 0);
}

TEST_F(AppearanceSettingsTest, TheWidthRules) {
  // need = widest + 26.8 = 126.8.
  EXPECT_EQ(modeCardsLayout(4 * 126.8 + 30, 100), ModeCardsLayout::row);
  // One pixel short of a row: (536.2 − 30) / 4 = 126.55, below 126.8, while 536.2 − 132 = 404.2
  // leaves ample room for the sample beside the texts.
  EXPECT_EQ(modeCardsLayout(4 * 126.8 + 29, 100), ModeCardsLayout::stackedSampleBeside);
  // The bound itself counts as enough: 258.8 − 132 is just the 126.8 needed. The next case, 258 −
  // 132 = 126, falls below it and puts the sample above.
  EXPECT_EQ(modeCardsLayout(132 + 126.8, 100), ModeCardsLayout::stackedSampleBeside);
  EXPECT_EQ(modeCardsLayout(132 + 126, 100), ModeCardsLayout::stackedSampleAbove);
  // a = 80: four columns need (W − 24) / 4 − 66.8 ≥ 80.
  EXPECT_EQ(accentGridColumns(24 + 4 * 146.8, 80), 4);
  // W = 610.2 gives (610.2 − 24) / 4 − 66.8 = 79.75, under 80, so four columns fail; two give
  // (610.2 − 8) / 2 − 66.8 = 234.3. Three columns are never tried.
  EXPECT_EQ(accentGridColumns(24 + 4 * 146.8 - 1, 80), 2);
  // W = 300.6 gives (300.6 − 8) / 2 − 66.8 = 79.5, under 80, which leaves a single column.
  EXPECT_EQ(accentGridColumns(8 + 2 * 146.8 - 1, 80), 1);
}

// Follows one page through default, changed and reset, checking at each stage that the model, the
// text and the reset button agree.
TEST_F(AppearanceSettingsTest, ThePanelShowsTheModelAndResetBringsBackTheDefaultLook) {
  AppearanceWindow window(core, clock);
  window.open(QSize(1280, 900), "/settings/appearance");
  AppearancePanel* panel = window.panel();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(runUntil([&] { return window.onTop<QPushButton>("appearance-reset") != nullptr; }));
  EXPECT_FALSE(window.onTop<QPushButton>("appearance-reset")->isEnabled());
  EXPECT_EQ(window.onTop<QLabel>("appearance-defaults-text")->text(),
            QString::fromUtf8("You're on the bundled Cyber Mint \u00b7 Dark."));
  EXPECT_TRUE(window.onTop<QAbstractButton>("theme-mode-dark")->property("selected").toBool());
  EXPECT_EQ(window.onTop<QLabel>("theme-preview-chip")->text(), "dark mode");

  // The selected mode again writes nothing.
  window.onTop<QAbstractButton>("theme-mode-dark")->click();
  window.onTop<QAbstractButton>("accent-mint")->click();
  // Lets queued work run first, so that a write put off to the event loop would also be caught by
  // the check that follows.
  app::testing::runPending();
  EXPECT_TRUE(window.writes.empty());

  window.onTop<QAbstractButton>("theme-mode-warm")->click();
  ASSERT_TRUE(
      runUntil([&] { return window.onTop<QAbstractButton>("theme-mode-warm")->property("selected").toBool(); }));
  EXPECT_EQ(window.appearance->mode(), AppThemeMode::warm);
  EXPECT_EQ(window.onTop<QLabel>("appearance-defaults-text")->text().toStdString(),
            QString::fromUtf8("Restore Cyber Mint \u00b7 Dark \u2014 Brand \u00b7 glowing accents on deep ink.")
                .toStdString());
  window.onTop<QAbstractButton>("accent-cyan")->click();
  app::testing::runPending();
  EXPECT_EQ(window.appearance->accent(), AppAccent::cyan);
  // Looked up only after the two choices have been handled, since a rebuild may have replaced an
  // earlier button.
  auto* reset = window.onTop<QPushButton>("appearance-reset");
  ASSERT_TRUE(reset->isEnabled());
  const std::size_t before = window.writes.size();
  reset->click();
  app::testing::runPending();
  EXPECT_EQ(window.appearance->accent(), AppAccent::mint);
  EXPECT_EQ(window.appearance->mode(), AppThemeMode::dark);
  // A reset from warm and cyan changes both values and each change saves once, hence two more
  // writes; the last one must already hold the dark mode.
  ASSERT_TRUE(runUntil([&] { return window.writes.size() == before + 2; }));
  EXPECT_TRUE(window.writes.back().contains("\"mode\":\"dark\""));
  // The button is found anew on each try and may be missing for a moment while the panel rebuilds,
  // hence the null check.
  ASSERT_TRUE(runUntil([&] {
    auto* button = window.onTop<QPushButton>("appearance-reset");
    return button && !button->isEnabled();
  }));
}

TEST_F(AppearanceSettingsTest, ThePickerShowsTheStoredLanguageAndWritesTheBareCode) {
  AppearanceWindow window(core, clock);
  // Stored with a region, so the test shows that "pt" with "BR" still finds the entry whose code
  // is plain "pt".
  auto setting = window.prefs->setLocale(shell::UiLocale{"pt", "BR"});
  ASSERT_TRUE(runUntil([&] { return setting.ready(); }));
  window.open(QSize(1280, 900), "/settings/appearance");
  ASSERT_TRUE(runUntil([&] { return window.onTop<QComboBox>("language-picker") != nullptr; }));
  auto* picker = window.onTop<QComboBox>("language-picker");
  EXPECT_EQ(picker->count(), 20);
  EXPECT_TRUE(picker->currentText().startsWith(QString::fromUtf8("Portugu\u00eas (Brasil)")));
  EXPECT_TRUE(picker->itemText(0) == "System");
  // English, Russian, German and French carry no draft mark; the others do,
  // as a boxed badge after the name, not as part of it.
  int drafts = 0;
  // Skips the system entry. Of the 19 languages left, four have no draft mark, which gives the 15
  // counted below.
  for (int i = 1; i < picker->count(); ++i) {
    EXPECT_FALSE(picker->itemText(i).contains("draft")) << i;
    if (!picker->itemData(i, kLanguageDraftRole).toBool()) continue;
    ++drafts;
    // The badge is painted, not written in the item text, so the accessible text has to carry the
    // word for screen readers.
    EXPECT_TRUE(picker->itemData(i, Qt::AccessibleTextRole).toString().endsWith(", draft")) << i;
  }
  EXPECT_EQ(drafts, 15);
  EXPECT_FALSE(picker->itemData(1, kLanguageDraftRole).toBool());
  EXPECT_EQ(picker->itemText(picker->currentIndex()), QString::fromUtf8("Portugu\u00eas (Brasil)"));
  // The closed box shows the current draft's badge: the same box with an
  // entry without one paints differently right after the name.
  const QImage withBadge = picker->grab().toImage();
  // QImage::save does not create folders, so the target has to exist first.
  QDir().mkpath(app::testing::screenshotFolder());
  withBadge.save(app::testing::screenshotFolder() + QStringLiteral("/language-picker-draft.png"), "PNG");
  // setCurrentIndex does not emit activated, the signal this test uses for a user's pick, so the
  // entry is switched here just for the grab.
  picker->setCurrentIndex(1);
  const QImage withoutBadge = picker->grab().toImage();
  EXPECT_NE(withBadge, withoutBadge);
  // findData searches Qt::UserRole by default, so the bare code must stay under that role; the
  // draft flag sits one above it.
  picker->setCurrentIndex(picker->findData(QStringLiteral("pt")));
  emit picker->activated(picker->currentIndex());
  // The stored region was "BR", so an empty region proves that the pick replaced the whole locale
  // and not just its language.
  ASSERT_TRUE(runUntil([&] { return window.prefs->locale() && window.prefs->locale()->region.isEmpty(); }));
  EXPECT_EQ(window.prefs->locale()->tag(), "pt");
  // Picking entry 0 clears the stored locale instead of storing a code. The picker is looked up
  // again because the previous pick may have rebuilt the panel.
  emit window.onTop<QComboBox>("language-picker")->activated(0);
  ASSERT_TRUE(runUntil([&] { return !window.prefs->locale(); }));
  // The writes behind the choices end before the model goes.
  auto saved = window.prefs->save();
  ASSERT_TRUE(runUntil([&] { return saved.ready(); }));
}

// An unknown stored language must leave the picker on a valid entry, index 0, rather than on none.
TEST_F(AppearanceSettingsTest, ALanguageOutsideTheCatalogueShowsSystem) {
  AppearanceWindow window(core, clock);
  auto setting = window.prefs->setLocale(shell::UiLocale{"xx", ""});
  ASSERT_TRUE(runUntil([&] { return setting.ready(); }));
  window.open(QSize(1280, 900), "/settings/appearance");
  ASSERT_TRUE(runUntil([&] { return window.onTop<QComboBox>("language-picker") != nullptr; }));
  EXPECT_EQ(window.onTop<QComboBox>("language-picker")->currentIndex(), 0);
}

TEST_F(AppearanceSettingsTest, ANarrowWindowStacksTheModesAndNarrowsTheAccentGrid) {
  AppearanceWindow window(core, clock);
  window.open(QSize(360, 700), "/settings/appearance");
  ASSERT_TRUE(runUntil([&] { return window.panel() && window.onTop<QComboBox>("language-picker"); }));
  app::testing::runPending();
  // Either stacked layout is accepted, because which one applies depends on the width of the
  // widest text in the font in use.
  EXPECT_NE(window.panel()->modeLayout(), ModeCardsLayout::row);
  EXPECT_LT(window.panel()->accentColumns(), 4);
  AppearanceWindow wide(core, clock);
  wide.open(QSize(1600, 900), "/settings/appearance");
  ASSERT_TRUE(runUntil([&] { return wide.panel() && wide.onTop<QComboBox>("language-picker"); }));
  app::testing::runPending();
  EXPECT_EQ(wide.panel()->modeLayout(), ModeCardsLayout::row);
  EXPECT_EQ(wide.panel()->accentColumns(), 4);

  // The preview's mode chip: beside the lines when they leave it room, else
  // under them.
  struct Placement {
    AppearanceWindow* window;
    bool beside;
  } placements[] = {{&window, false}, {&wide, true}};
  for (const auto& [w, beside] : placements) {
    const QWidget* chip = w->onTop<QLabel>("theme-preview-chip");
    const QWidget* sample = w->onTop<QLabel>("theme-preview-sample");
    ASSERT_TRUE(chip != nullptr && sample != nullptr);
    // Both rectangles are mapped to window coordinates, so they can be compared even if the two
    // labels have different parents.
    const QRect c(chip->mapTo(chip->window(), QPoint(0, 0)), chip->size());
    const QRect l(sample->mapTo(sample->window(), QPoint(0, 0)), sample->size());
    if (beside) {
      // Measures the text and not the label, which may be wider than what it shows. With the label
      // at x = 40 and a text 200 wide, the chip must start at 252 or later.
      EXPECT_GE(c.left(), l.left() + sample->fontMetrics().horizontalAdvance(sample->property("text").toString()) + 12);
      EXPECT_LT(c.top(), l.bottom());
    } else {
      // QRect::bottom() is the last row inside the rectangle. A sample with top 100 and height 20
      // has bottom 119, so the chip must start at 128 or lower, which leaves at least eight clear
      // rows.
      EXPECT_GE(c.top(), l.bottom() + 10 - 1);
      EXPECT_EQ(c.left(), l.left());
    }
  }
}

// The accent glows: the preview's tile (55 %, blur 22) and chip (55 %, blur
// 12), and the chosen mode card (28 %, blur 18) only.
TEST_F(AppearanceSettingsTest, TheAccentGlows) {
  AppearanceWindow window(core, clock);
  window.open(QSize(1280, 900), "/settings/appearance");
  ASSERT_TRUE(runUntil([&] { return window.panel() && window.onTop<QComboBox>("language-picker"); }));
  app::testing::runPending();
  struct Case {
    const char* name;
    double alpha;  // 0: no glow
    double blur;
  } cases[] = {{"theme-preview-tile", 0.55, 22}, {"theme-mode-dark", 0.28, 18}, {"theme-mode-light", 0, 0}};
  for (const Case& c : cases) {
    const QWidget* w = window.onTop<QWidget>(c.name);
    ASSERT_NE(w, nullptr) << c.name;
    // The cast also gives null when the widget has no effect at all, which is what the case with
    // alpha 0 expects.
    const auto* glow = qobject_cast<const QGraphicsDropShadowEffect*>(w->graphicsEffect());
    if (c.alpha == 0) {
      EXPECT_EQ(glow, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(glow, nullptr) << c.name;
    // The tolerance allows for rounding of the stored alpha: in eight bits 0.55 becomes 140 / 255,
    // about 0.549.
    EXPECT_NEAR(glow->color().alphaF(), c.alpha, 0.01) << c.name;
    // rgb() leaves the alpha out, so the translucent glow can be compared with the opaque accent.
    EXPECT_EQ(glow->color().rgb(), shell::themeOf(w).colors.accentPalette.accent.rgb()) << c.name;
    EXPECT_DOUBLE_EQ(glow->blurRadius(), c.blur) << c.name;
    EXPECT_EQ(glow->offset(), QPointF(0, 0)) << c.name;
  }
  // The mode chip is an accent pill with a glow around it: just outside it
  // the card is tinted with the accent, farther off it is not.
  QWidget* card = window.onTop<QWidget>("theme-preview");
  const QWidget* chip = window.onTop<QLabel>("theme-preview-chip");
  ASSERT_TRUE(card != nullptr && chip != nullptr);
  const QImage shot = card->grab().toImage();
  // geometry() is relative to the chip's parent while the shot is of the card, so the points below
  // fit only while the chip is a direct child of the card.
  const QRect pill = chip->geometry();
  const QColor accent = shell::themeOf(card).colors.accentPalette.accent;
  // Despite its name this is a distance: the sum of the three channel differences, 0 for the
  // accent itself and at most 765. The point is scaled to device pixels, so at a ratio of 2 the
  // point (100, 20) reads pixel (200, 40).
  const auto towardAccent = [&](QPoint at) {
    const QColor c = shot.pixelColor(at * shot.devicePixelRatio());
    return std::abs(c.green() - accent.green()) + std::abs(c.red() - accent.red()) + std::abs(c.blue() - accent.blue());
  };
  const QPoint inside(pill.center().x(), pill.top() + 2);
  const QPoint near(pill.center().x(), pill.top() - 2);
  // Eleven pixels out is close to the edge of a blur of 12, where hardly any tint is left. The
  // check compares the two outside points with each other, so it needs no fixed colour for the
  // card.
  const QPoint far(pill.center().x(), pill.top() - 11);
  EXPECT_LT(towardAccent(inside), 30);
  EXPECT_LT(towardAccent(near), towardAccent(far));
}

// Picking Light on a dark window: once the root wears the light theme (the
// app's theme transition puts it there after the pick), the page looks as
// it does when opened in Light, without being opened again.
TEST_F(AppearanceSettingsTest, AThemeChangeRepaintsTheOpenPageWhole) {
  // Waits for the route transition to end, then runs several rounds of events, since work done in
  // one round, such as a rebuild, can queue more for the next.
  const auto settle = [](AppearanceWindow& window) {
    app::testing::runUntil([&] { return !window.router->transitionRunning(); });
    for (int i = 0; i < 5; ++i) app::testing::runPending();
  };
  const QSize size(1280, 800);
  AppearanceWindow switched(core, clock, ::vexo::app::testing::testLocale(), true);
  switched.root->setAttribute(Qt::WA_DontShowOnScreen);
  switched.open(size, "/settings/appearance");
  ASSERT_TRUE(runUntil([&] { return switched.onTop<QAbstractButton>("theme-mode-light") != nullptr; }));
  settle(switched);
  // The pick changes the model; the light theme is put on the root by hand further down, in place
  // of the app's own transition.
  switched.onTop<QAbstractButton>("theme-mode-light")->click();
  settle(switched);
  const shell::AppTheme light = shell::lightAppTheme(AppAccent::mint, common::AppDensity::standard, {});
  shell::installTheme(switched.root, light);
  settle(switched);

  AppearanceWindow fresh(core, clock, ::vexo::app::testing::testLocale(), false);
  fresh.root->setAttribute(Qt::WA_DontShowOnScreen);
  // Set before opening so that Light is the chosen card here too; otherwise the two pages would
  // differ in their selection as well as in their history.
  fresh.appearance->setMode(AppThemeMode::light);
  fresh.open(size, "/settings/appearance");
  ASSERT_TRUE(runUntil([&] { return fresh.onTop<QAbstractButton>("theme-mode-light") != nullptr; }));
  settle(fresh);

  const QImage got = switched.root->grab().toImage();
  const QImage want = fresh.root->grab().toImage();
  // Must stop the test on a mismatch, because the loop reads both images at the same coordinates.
  ASSERT_EQ(got.size(), want.size());
  int differing = 0;
  QPoint first(-1, -1);
  // Samples every fourth pixel both ways, one in sixteen: 320 × 200 = 64,000 points for 1280 × 800
  // at a pixel ratio of 1.
  for (int y = 0; y < got.height(); y += 4) {
    for (int x = 0; x < got.width(); x += 4) {
      if (got.pixel(x, y) == want.pixel(x, y)) continue;
      // The count is tested before it is raised, so only the first difference is kept, for the
      // failure message.
      if (differing++ == 0) first = QPoint(x, y);
    }
  }
  EXPECT_EQ(differing, 0) << "first at " << first.x() << "," << first.y();
}

TEST_F(AppearanceSettingsTest, Screenshots) {
  // Names AppearanceWindow as the window type because the page needs the two models that its
  // constructor provides. The empty callback adds no further preparation.
  EXPECT_EQ(SettingsWindow::grabRoute<AppearanceWindow>("settings-appearance", "/settings/appearance", core, clock,
                                                        [](AppearanceWindow&) {})
                .size(),
            4);
}

}  // namespace
}  // namespace vexo::app::settings
