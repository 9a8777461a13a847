/*
 * Checks the themes first as plain values, comparing built colours, metrics and text styles with
 * fixed numbers, and then in use, on widgets that are laid out, drawn and measured. Value checks
 * run without an application object; those that need widgets, styles or installed fonts call
 * themeTestApp first. Widget tests put a theme on a root with installTheme, then read it back
 * through themeOf or from the resulting geometry. The blend tests cover the arithmetic and then
 * the timed transition that uses it. Fonts, snack bar colours and the pinned controls layout are
 * tested here too.
 */
#include "app/shell/theme.hpp"

#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "app/shell/fonts.hpp"
#include "app/shell/pinned_controls_layout.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme_parts.hpp"
#include "app/shell/theme_transition.hpp"
#include "app/testing/qt_test_app.hpp"
#include "platform/font_service.hpp"

namespace vexo::app::shell {
namespace {

// Qt needs its application object before a widget or a font lookup, so tests that use either call
// this first.
void themeTestApp() { testing::ensureQtApp(); }

// Reads 0xAARRGGBB and keeps the top byte as alpha, which the QColor constructor taking a QRgb
// would drop: 0x29A76BFF gives alpha 41, not 255.
QColor themeHex(unsigned argb) { return QColor::fromRgba(argb); }

// One choice of mode and accent with the results expected from it. The colours are 0xAARRGGBB
// values, opaque in the cases below.
struct ModeCase {
  AppThemeMode mode;
  AppAccent accent;
  Brightness brightness;
  unsigned background, primary, secondary, onPrimary;
};

TEST(Theme, ModesAndAccentsGiveTheirSurfacesAndRoles) {
  const ModeCase cases[] = {
      // Warm with gold: warm surfaces, the dark set's accent, dark brightness.
      {AppThemeMode::warm, AppAccent::gold, Brightness::dark, 0xFF15140F, 0xFFE7C87A, 0xFFFFB648, 0xFF1A1305},
      // Light with lime.
      {AppThemeMode::light, AppAccent::lime, Brightness::light, 0xFFF6F5F2, 0xFF75961B, 0xFF2563C1, 0xFFFFFFFF},
      {AppThemeMode::dark, AppAccent::mint, Brightness::dark, 0xFF07090F, 0xFF2BF3A3, 0xFF1AD6FF, 0xFF04140D},
      {AppThemeMode::dark, AppAccent::violet, Brightness::dark, 0xFF07090F, 0xFFA76BFF, 0xFFFF5CF3, 0xFF0D0420},
  };
  for (const auto& c : cases) {
    // The last argument says the platform is not dark. It matters in system mode only, so the dark
    // and warm cases must come out dark in spite of it.
    const AppTheme t = buildTheme(c.mode, c.accent, AppDensity::standard, {}, false);
    SCOPED_TRACE(static_cast<int>(c.accent));
    EXPECT_EQ(t.brightness, c.brightness);
    EXPECT_EQ(t.colors.background, themeHex(c.background));
    EXPECT_EQ(t.scheme.surfaceContainerLowest, themeHex(c.background));
    EXPECT_EQ(t.scheme.primary, themeHex(c.primary));
    EXPECT_EQ(t.scheme.secondary, themeHex(c.secondary));
    EXPECT_EQ(t.scheme.onPrimary, themeHex(c.onPrimary));
    // Success has no colour of its own: it is the accent, so it changes with the accent as primary
    // does.
    EXPECT_EQ(t.colors.status.success, themeHex(c.primary));
    // The palette Qt draws with carries the same colours.
    const QPalette p = t.palette();
    EXPECT_EQ(p.color(QPalette::Window), themeHex(c.background));
    EXPECT_EQ(p.color(QPalette::Highlight), themeHex(c.primary));
    EXPECT_EQ(p.color(QPalette::Text), t.colors.textPrimary);
  }
}

TEST(Theme, LightAccentsShareCompanionAndMidAlpha) {
  // Walks the eight accents by their number, so it relies on the enumerators running from 0 to 7
  // without gaps.
  for (int i = 0; i < 8; ++i) {
    const auto a = accentPalette(static_cast<AppAccent>(i), Brightness::light);
    EXPECT_EQ(a.accent2, themeHex(0xFF2563C1));
    EXPECT_EQ(a.onAccent, themeHex(0xFFFFFFFF));
    EXPECT_EQ(a.accentMid.alpha(), 0x4D);
    // QColor::rgb() reports an opaque value whatever the alpha, so this compares red, green and
    // blue alone; the alpha of 0x4D (77 of 255) was checked just before.
    EXPECT_EQ(a.accentMid.rgb(), a.accent.rgb());
  }
  // In the dark set the soft variant is likewise the accent's own A76BFF, at alpha 0x29, which is
  // 41 of 255.
  EXPECT_EQ(accentPalette(AppAccent::violet, Brightness::dark).accentSoft, themeHex(0x29A76BFF));
}

TEST(Theme, SnackBarsUseTheHighSurfaceInEveryMode) {
  for (auto mode : {AppThemeMode::light, AppThemeMode::dark, AppThemeMode::warm}) {
    const AppTheme t = buildTheme(mode, AppAccent::mint, AppDensity::standard, {}, false);
    const QString qss = t.styleSheet();
    // Cuts the sheet at the snack bar rule. If the rule is absent, indexOf gives -1 and mid
    // returns the whole sheet, so the startsWith below fails unless the sheet itself opens with
    // that rule.
    const QString snack = qss.mid(qss.indexOf(QStringLiteral("QWidget[vexoKind=\"snackBar\"]{")));
    // Must spell a colour exactly as the style sheet does, without spaces and with alpha as 0 to
    // 255. A change of format in styleSheet() fails this test even if the colours stay the same.
    auto rgba = [](const QColor& c) {
      return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
    };
    // Compares the text from the selector on, so background-color has to come first in the rule
    // and color second.
    EXPECT_TRUE(snack.startsWith(QStringLiteral("QWidget[vexoKind=\"snackBar\"]{background-color:") +
                                 rgba(t.colors.surfaceHigh) + QStringLiteral("; color:") + rgba(t.colors.textPrimary)))
        << snack.left(120).toStdString();
  }
  // The light theme's inverse pair is a dark surface with light text, kept apart from its snack
  // bar colours. The warm theme uses its own high surface as the inverse one.
  const AppTheme light = lightAppTheme(AppAccent::mint, AppDensity::standard, {});
  EXPECT_EQ(light.scheme.inverseSurface, themeHex(0xFF131722));
  EXPECT_EQ(light.scheme.onInverseSurface, themeHex(0xFFEEF3FF));
  const AppTheme warm = warmAppTheme();
  EXPECT_EQ(warm.scheme.inverseSurface, warm.colors.surfaceHigh);
}

TEST(Theme, SystemModeFollowsThePlatformAndThePairHoldsBothLooks) {
  const ThemePair pair = buildThemePair(AppThemeMode::warm, AppAccent::mint, AppDensity::standard, {});
  EXPECT_EQ(pair.light.brightness, Brightness::light);
  EXPECT_TRUE(pair.dark.warm);
  // Compares addresses, not values: shownTheme has to return a reference into the pair, never a
  // copy. The platform is given as dark here to show that an explicit light choice overrides it.
  EXPECT_EQ(&shownTheme(pair, AppThemeMode::light, true), &pair.light);
  EXPECT_EQ(&shownTheme(pair, AppThemeMode::system, true), &pair.dark);
  EXPECT_EQ(&shownTheme(pair, AppThemeMode::system, false), &pair.light);
  EXPECT_FALSE(buildThemePair(AppThemeMode::system, AppAccent::mint, AppDensity::standard, {}).dark.warm);
}

TEST(Theme, SnackBarColoursAndTheTooltipDelayComeFromTheTheme) {
  themeTestApp();
  for (auto mode : {AppThemeMode::light, AppThemeMode::dark, AppThemeMode::warm}) {
    const AppTheme t = buildTheme(mode, AppAccent::cyan, AppDensity::standard, {}, false);
    const SnackBarColors colors = snackBarColors(t);
    EXPECT_EQ(colors.background, t.colors.surfaceHigh);
    EXPECT_EQ(colors.text, t.colors.textPrimary);
    EXPECT_EQ(colors.action, t.colors.accentPalette.accent);
    EXPECT_EQ(colors.closeIcon, t.colors.textSecondary);
  }
  // The style is not handed to QApplication, which would take ownership, so the test has to delete
  // it itself.
  std::unique_ptr<QStyle> style(makeAppStyle());
  EXPECT_EQ(style->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 400);
}

TEST(Theme, WarningIsSharedAndItsSoftVariantsDiffer) {
  const AppTheme t = darkAppTheme();
  EXPECT_EQ(t.colors.status.warning, themeHex(0xFFF5A623));
  EXPECT_EQ(t.colors.signalColors.warning, t.colors.status.warning);
  // Both soft colours are the shared F5A623 and differ in alpha only: 0x24 is 36 of 255 in the
  // status set, 0x29 is 41 in the signal set.
  EXPECT_EQ(t.colors.status.warningSoft, themeHex(0x24F5A623));
  EXPECT_EQ(t.colors.signalColors.warningSoft, themeHex(0x29F5A623));
  // Danger must not depend on accent, brightness or density, so two themes that differ in all
  // three are compared, one of them with the red accent.
  EXPECT_EQ(t.colors.status.danger, lightAppTheme(AppAccent::red, AppDensity::comfy, {}).colors.status.danger);
}

// Expected pixels for one density: the height of a button, the padding on one side of its label,
// and the visual density, which is the same in both directions.
struct DensityCase {
  AppDensity density;
  int height, sidePadding, visual;
};

TEST(Theme, DensitiesGiveMeasuredButtonHeightsAndPadding) {
  themeTestApp();
  const DensityCase cases[] = {
      {AppDensity::compact, 26, 10, -2}, {AppDensity::standard, 32, 14, 0}, {AppDensity::comfy, 38, 16, 2}};
  // Indexed by the density's enum value, so the differences after the loop rely on compact,
  // standard and comfy being 0, 1 and 2.
  int widthOf[3] = {};
  for (const auto& c : cases) {
    const AppTheme t = darkAppTheme(AppAccent::mint, c.density);
    EXPECT_EQ(t.metrics.density.controlHeight, c.height);
    EXPECT_EQ(t.metrics.density.paddingHorizontal, c.sidePadding);
    EXPECT_EQ(t.metrics.density.visualDensityHorizontal, c.visual);
    EXPECT_EQ(t.metrics.density.visualDensityVertical, c.visual);

    QWidget root;
    // Lets show() run the real polish and layout without a window appearing on the screen.
    root.setAttribute(Qt::WA_DontShowOnScreen);
    installTheme(&root, t);
    auto* layout = new QVBoxLayout(&root);
    auto* filled = new QPushButton(QStringLiteral("Connect"));
    auto* outlined = new QPushButton(QStringLiteral("Connect"));
    // Set before the button joins the themed root, because Qt matches property selectors when it
    // polishes a widget and does not look again when the property changes later. The other button
    // has no kind and gets the default look.
    outlined->setProperty("vexoKind", QStringLiteral("outlined"));
    layout->addWidget(filled);
    layout->addWidget(outlined);
    layout->addStretch();
    root.resize(400, 300);
    root.show();
    // Delivers the pending layout and polish events, so that the heights read next are the final
    // ones.
    QApplication::processEvents();
    EXPECT_EQ(filled->height(), c.height);
    EXPECT_EQ(outlined->height(), c.height);
    widthOf[static_cast<int>(c.density)] = filled->sizeHint().width();
  }
  // Same label, same font: the widths differ by the side padding alone.
  EXPECT_EQ(widthOf[1] - widthOf[0], 2 * (14 - 10));
  // Padding counts on both sides: compact to standard adds 2 * 4 = 8 pixels, standard to comfy
  // adds 2 * 2 = 4.
  EXPECT_EQ(widthOf[2] - widthOf[1], 2 * (16 - 14));
}

TEST(Theme, TextStylesFollowTheTableAndTheLanguageFallbacks) {
  const QStringList japanese{QStringLiteral("NotoSansJP_regular")};
  const AppTextTheme tt = appTextTheme(japanese, themeHex(0xFFEEF3FF));
  const TextStyle* all[] = {&tt.displayLarge,   &tt.displayMedium, &tt.displaySmall, &tt.headlineLarge,
                            &tt.headlineMedium, &tt.headlineSmall, &tt.titleLarge,   &tt.titleMedium,
                            &tt.titleSmall,     &tt.bodyLarge,     &tt.bodyMedium,   &tt.bodySmall,
                            &tt.labelLarge,     &tt.labelMedium,   &tt.labelSmall};
  // Goes through every style of the text theme, so a style built without the fallbacks or the text
  // colour is caught. A style added to AppTextTheme has to be added to the list above as well.
  for (const TextStyle* s : all) {
    EXPECT_EQ(s->families(), (QStringList{QStringLiteral("Inter Tight"), QStringLiteral("NotoSansJP_regular")}));
    EXPECT_EQ(s->color, themeHex(0xFFEEF3FF));
  }
  // Display styles -2 % of the size (displaySmall -1.5 %), headlines and
  // titleLarge -1 %, the rest none.
  EXPECT_DOUBLE_EQ(tt.displayLarge.letterSpacing, -0.02 * 36);
  // Spacing is stored as an absolute amount, not as a share: size 22 at -1.5 % gives -0.33, and
  // size 18 at -1 % gives -0.18.
  EXPECT_DOUBLE_EQ(tt.displaySmall.letterSpacing, -0.015 * 22);
  EXPECT_DOUBLE_EQ(tt.headlineMedium.letterSpacing, -0.01 * 18);
  EXPECT_DOUBLE_EQ(tt.titleLarge.letterSpacing, -0.01 * 17);
  EXPECT_DOUBLE_EQ(tt.bodyMedium.size, 13.5);
  EXPECT_EQ(tt.labelSmall.weight, 600);
  EXPECT_DOUBLE_EQ(tt.labelSmall.height, 1.2);
  EXPECT_TRUE(appTextTheme({}, QColor()).bodyLarge.fontFallbacks.isEmpty());
}

TEST(Theme, TheNamedFamiliesReachTheirInstalledStandIns) {
  themeTestApp();
  const struct {
    const char* name;
    const char* standIn;
  } cases[] = {{"Inter Tight", "Inter Display"},
               {"NotoSansJP_regular", "Noto Sans CJK JP"},
               {"NotoSansKR_regular", "Noto Sans CJK KR"}};
  for (const auto& c : cases) {
    // Skipping leaves the whole test, not just this case, so the order of the table decides what
    // is still checked on a machine that lacks some of the fonts.
    if (!platform::find_installed_font(c.standIn, "Regular")) GTEST_SKIP() << c.standIn << " is not installed";
    ASSERT_TRUE(makeFontFamilyAvailable(QString::fromLatin1(c.name))) << c.name;
    QFont f(QString::fromLatin1(c.name));
    // QFontInfo reports the family Qt really matched, whereas QFont::family() would only repeat
    // the name asked for.
    EXPECT_EQ(QFontInfo(f).family(), QString::fromLatin1(c.standIn)) << c.name;
  }
  // The language step asks by the bare family; the styles name the face.
  if (platform::find_installed_font("Noto Sans CJK SC", "Regular")) {
    // Making the bare family available must also make its "_regular" name resolve, since the text
    // styles ask for that one.
    ASSERT_TRUE(makeFontFamilyAvailable(QStringLiteral("NotoSansSC")));
    EXPECT_EQ(QFontInfo(QFont(QStringLiteral("NotoSansSC_regular"))).family(), QStringLiteral("Noto Sans CJK SC"));
  }
  EXPECT_FALSE(makeFontFamilyAvailable(QStringLiteral("No Such Family 7f3a")));
}

// Flags and other emoji in server names draw in colour in every text style,
// with or without a language's fallbacks, not as boxes or letter pairs in
// the text colour.
TEST(Theme, EmojiDrawInColourThroughTheFallback) {
  themeTestApp();
  // scripts/setup_deps.sh installs it (fonts-noto-color-emoji).
  ASSERT_TRUE(platform::find_installed_font("Noto Color Emoji", "Regular")) << "Noto Color Emoji is not installed";
  makeAppFontsAvailable();
  const QString flags = QString::fromUtf8("\U0001F1F7\U0001F1FA \U0001F1E9\U0001F1EA \u2705");
  // The first pass has no language fallbacks, the second has a Japanese one that must not keep the
  // emoji font from being reached.
  for (const QStringList& fallbacks : {QStringList{}, QStringList{QStringLiteral("NotoSansJP_regular")}}) {
    const AppTextTheme tt = appTextTheme(fallbacks, QColor(Qt::black));
    for (const TextStyle* style : {&tt.bodyMedium, &tt.titleLarge}) {
      QLabel label(flags);
      label.setFont(style->font());
      label.setStyleSheet(QStringLiteral("color: black; background: white;"));
      label.adjustSize();
      const QImage image = label.grab().toImage();
      int coloured = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          // Black, white and the greys between them have saturation 0, so pixels above 80 of 255
          // point to colour glyphs. Requiring more than 20 of them keeps a few stray pixels from
          // passing the test.
          if (image.pixelColor(x, y).hsvSaturation() > 80) ++coloured;
        }
      }
      EXPECT_GT(coloured, 20) << fallbacks.join(',').toStdString() << " " << style->size;
    }
  }
}

// The two themes differ in brightness, accent and density, so both ends of the blend are distinct
// in colours and in metrics.
TEST(ThemeBlend, ColoursBlendEndToEndAndMetricsSwitchAtTheMidpoint) {
  const AppTheme light = lightAppTheme(AppAccent::cyan, AppDensity::compact, {});
  const AppTheme dark = darkAppTheme(AppAccent::magenta, AppDensity::comfy);
  // The ends must match exactly, without rounding drift, or a finished transition would not show
  // the very theme it was given.
  EXPECT_EQ(light.colors.lerp(&dark.colors, 0.0), light.colors);
  EXPECT_EQ(light.colors.lerp(&dark.colors, 1.0), dark.colors);
  EXPECT_EQ(light.colors.lerp(nullptr, 0.7), light.colors);
  // Halfway, every component halfway, nested sets included.
  const AppColors mid = light.colors.lerp(&dark.colors, 0.5);
  // Red runs from 246 to 7, so halfway is 126.5. The tolerance of 1 accepts rounding either way to
  // a whole component.
  EXPECT_NEAR(mid.background.red(), (0xF6 + 0x07) / 2.0, 1.0);
  EXPECT_NEAR(mid.accentPalette.accent.green(), (0x97 + 0x3E) / 2.0, 1.0);
  // The signal colours take no accent or brightness, so both ends are the same and the blend has
  // to leave alpha at 36.
  EXPECT_NEAR(mid.signalColors.dangerSoft.alpha(), 0x24, 1.0);
  EXPECT_NEAR(mid.status.successMid.alpha(), (0x4D + 0x8C) / 2.0, 1.0);

  const struct {
    double t;
    int height;
  } steps[] = {{0.0, 26}, {0.49, 26}, {0.5, 38}, {1.0, 38}, {std::numeric_limits<double>::quiet_NaN(), 38}};
  for (const auto& s : steps) {
    EXPECT_EQ(light.metrics.lerp(&dark.metrics, s.t).density.controlHeight, s.height) << s.t;
  }
  EXPECT_EQ(light.metrics.lerp(nullptr, 0.9), light.metrics);
}

TEST(ThemeBlend, AChangeBlendsOverTwoHundredMilliseconds) {
  themeTestApp();
  QWidget root;
  std::vector<AppTheme> applied;
  // The callback writes to both the list and the root, so the transition is declared after them
  // and is destroyed before them.
  ThemeTransition transition(&root, [&](const AppTheme& t) {
    applied.push_back(t);
    installTheme(&root, t);
  });
  const AppTheme light = lightAppTheme(AppAccent::mint, AppDensity::standard, {});
  const AppTheme dark = darkAppTheme();
  transition.setTheme(light);
  ASSERT_EQ(applied.size(), 1u);  // the first theme at once
  EXPECT_EQ(themeOf(&root).colors, light.colors);

  transition.setTheme(dark);
  EXPECT_EQ(transition.animation().duration(), 200);
  // Moves the animation's clock by hand, so the test neither waits nor depends on timer precision.
  // At 100 of 200 ms the blend must be exactly 0.5, which also binds the easing curve to pass
  // through its middle there.
  transition.animation().setCurrentTime(100);
  EXPECT_EQ(transition.shown().colors, light.colors.lerp(&dark.colors, 0.5));
  EXPECT_EQ(themeOf(&root).colors.background, light.colors.lerp(&dark.colors, 0.5).background);
  // Reaching the full duration ends the animation by itself, which is why running() is false below
  // without a call to stop.
  transition.animation().setCurrentTime(200);
  EXPECT_EQ(transition.shown().colors, dark.colors);
  EXPECT_EQ(themeOf(&root).brightness, Brightness::dark);
  EXPECT_FALSE(transition.running());
}

TEST(Theme, WidgetsFindTheThemeOfTheirRoot) {
  themeTestApp();
  QWidget root;
  auto* inner = new QWidget(&root);
  auto* label = new QLabel(inner);
  // The lookup finds no theme above the label and falls back to the one last put on a root, or to
  // the default dark one. The density test earlier in this suite installs dark themes only, so the
  // answer is dark either way.
  EXPECT_EQ(themeOf(label).brightness, Brightness::dark);  // none installed: the default
  // Installed on the root alone; the label two levels down has to find it by walking up its
  // parents.
  installTheme(&root, lightAppTheme(AppAccent::gold, AppDensity::compact, {}));
  EXPECT_EQ(themeOf(label).colors.accentPalette.accent, themeHex(0xFFA9861B));
  EXPECT_EQ(themeOf(label).metrics.density.controlHeight, 26);
  EXPECT_EQ(root.palette().color(QPalette::Window), themeHex(0xFFF6F5F2));
}

TEST(PinnedControlsLayout, ControlsKeepTheirHeightAndTheListTakesTheRest) {
  themeTestApp();
  // The list gets the space left under the controls, never less than zero: 500 - 120 = 380, while
  // 500 - 700 gives 0. In that case the controls still keep their 700 and reach past the space
  // given.
  const struct {
    int controlsHeight, spaceHeight, listHeight;
  } cases[] = {{120, 500, 380}, {500, 500, 0}, {700, 500, 0}, {0, 300, 300}};
  for (const auto& c : cases) {
    QWidget host;
    auto* layout = new PinnedControlsLayout(&host);
    auto* controls = new QWidget;
    controls->setFixedHeight(c.controlsHeight);
    auto* list = new QWidget;
    layout->setRegion(PinnedRegion::controls, controls);
    layout->setRegion(PinnedRegion::list, list);
    // Sets the geometry directly, so the layout's own arithmetic is tested without showing the
    // host or running events.
    layout->setGeometry(QRect(0, 0, 640, c.spaceHeight));
    EXPECT_EQ(controls->geometry(), QRect(0, 0, 640, c.controlsHeight));
    EXPECT_EQ(list->geometry().topLeft(), QPoint(0, c.controlsHeight));
    EXPECT_EQ(list->geometry().width(), 640);
    EXPECT_EQ(list->height(), c.listHeight) << c.controlsHeight;
  }
}

TEST(ThemeGrab, AThemedScreenIsGrabbedInBothLooksAtBothSizes) {
  themeTestApp();
  const auto looks = themeGrabLooks(AppAccent::amber, AppDensity::standard);
  const QStringList files = testing::grabScreens(
      QStringLiteral("theme-sampler"),
      [] {
        auto* root = new QWidget;
        auto* layout = new QVBoxLayout(root);
        auto* title = new QLabel(QStringLiteral("Vexo Zavira"));
        // Keeps the label from guessing the format, so text that looks like markup is drawn as
        // written.
        title->setTextFormat(Qt::PlainText);
        layout->addWidget(title);
        layout->addWidget(new QPushButton(QStringLiteral("Connect")));
        auto* outlined = new QPushButton(QStringLiteral("Cancel"));
        outlined->setProperty("vexoKind", QStringLiteral("outlined"));
        layout->addWidget(outlined);
        auto* card = new QFrame;
        card->setProperty("vexoKind", QStringLiteral("card"));
        // The card has no content to give it a size, so a minimum height makes its look visible in
        // the picture.
        card->setMinimumHeight(80);
        layout->addWidget(card);
        layout->addStretch();
        return root;
      },
      looks);
  // Two looks at two sizes give four entries, the light ones first.
  ASSERT_EQ(files.size(), 4);
  for (const QString& f : files) {
    EXPECT_TRUE(QFileInfo(f).size() > 0) << f.toStdString();
    EXPECT_TRUE(f.startsWith(testing::screenshotFolder()));
  }
  if (testing::textSweepLanguage()) {
    // A sweep writes one narrow picture per look that stands for its sizes.
    const QString sweep = QStringLiteral("/sweep-%1/theme-sampler").arg(*testing::textSweepLanguage());
    // There are still four entries in a sweep: the first two stand for the light look and end in
    // the same name, the last two for the dark one.
    for (int i = 0; i < files.size(); ++i)
      EXPECT_TRUE(files[i].endsWith(sweep + (i < 2 ? QStringLiteral(".png") : QStringLiteral("-dark.png"))))
          << files[i].toStdString();
    return;
  }
  // The first and last entries fix the order: look by look, and the wide size before the narrow
  // one.
  EXPECT_TRUE(files[0].endsWith(QStringLiteral("theme-sampler-light-1280x720.png")));
  EXPECT_TRUE(files[3].endsWith(QStringLiteral("theme-sampler-dark-480x800.png")));
}

}  // namespace
}  // namespace vexo::app::shell
