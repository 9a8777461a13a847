// The Clash preset import's convert and install against the faked core:
// blank texts convert nothing, an empty name lets the core choose, a taken
// name is refused before the core, success opens "/preset/<id>".

#include "app/routing/clash_preset_import.hpp"

#include <gtest/gtest.h>

#include <QLabel>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/routing/routing_test_support.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using testing::runUntil;

// The actions are ones the preset editor knows; an unknown one would make install() fail before it
// saves.
bridge::Preset convertedNamed(std::string presetId) {
  bridge::Preset p;
  p.id = std::move(presetId);
  p.default_action = "proxy";
  p.rules.push_back(bridge::PresetRule{"*.example", "block"});
  return p;
}

bridge::PresetSummary storedNamed(std::string presetId) {
  bridge::PresetSummary s;
  s.id = std::move(presetId);
  return s;
}

// Drives the import without its real screen: a plain widget is enough to supply the texts, the
// router and the lifetime that convert() and install() ask for.
class ClashPresetImportTest : public test_support::RoutedPageTest {
 public:
  // The application before any widget member.
  bool qtApp = (testing::ensureQtApp(), true);
  void SetUp() override {
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
    shell::RouterConfig config;
    for (const char* path : {"/preset-import-clash", "/preset/:name"}) {
      config.routes.push_back(
          shell::RouteDef{.path = QString::fromLatin1(path),
                          .builder = [](const shell::RouteState& s) { return new QLabel(s.location); }});
    }
    config.initialLocation = QStringLiteral("/preset-import-clash");
    router = std::make_unique<shell::Router>(std::move(config));
    router->view()->setParent(&host);
    // The import is the only location, with nothing beneath it to pop, so a successful install
    // takes the go() branch.
    router->go(QStringLiteral("/preset-import-clash"));
    screen = new QWidget(&host);
    shell::setPageRouter(screen, router.get());
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, clock);
    shell::appScaffoldMessengerKey().attach(messenger.get());
    // One stored preset, so that a test can try to install under a name already in use.
    core.answer(id::list_presets, std::vector<bridge::PresetSummary>{storedNamed("Taken")});
    // The list must be loaded before a test runs, since the refusal of a taken name is decided
    // from it without asking the core.
    ASSERT_TRUE(runUntil([f = presets.reload()] { return f.ready(); }));
  }

  QWidget host;
  QWidget* screen = nullptr;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  testing::FakeCoreApi core;
  shell::PresetsListModel presets{core.api(), [](const std::string&) {}};
  // Declared last and so destroyed first, as it holds references to both `core` and `presets`.
  ClashPresetImport import{core.api(), presets};
};

// Spaces, a newline and a tab trim to nothing, so convert() returns before it sets a flag or calls
// the core.
TEST_F(ClashPresetImportTest, ABlankTextConvertsNothing) {
  import.yaml = QStringLiteral("  \n\t ");
  settle(import.convert(screen));
  EXPECT_EQ(core.calls(id::convert_clash_yaml_to_preset), 0);
  EXPECT_FALSE(import.preview());
}

TEST_F(ClashPresetImportTest, AnEmptyNameLetsTheCoreChooseAndInstallUsesThePreviewsName) {
  core.answer(id::convert_clash_yaml_to_preset, convertedNamed("From Clash"));
  core.answer(id::save_preset, storedNamed("From Clash"));
  import.yaml = QStringLiteral("rules:\n  - DOMAIN,x.example,REJECT\n");
  import.name = QStringLiteral("   ");
  settle(import.convert(screen));
  // The name of three blanks arrives as no name at all, while the YAML is passed on unchanged.
  EXPECT_EQ((core.lastArgs<std::string, std::optional<std::string>>(id::convert_clash_yaml_to_preset)),
            (std::tuple<std::string, std::optional<std::string>>(import.yaml.toStdString(), std::nullopt)));
  ASSERT_TRUE(import.preview());
  EXPECT_FALSE(import.converting());
  EXPECT_TRUE(import.canInstall());
  // convert() has already put the preview's id into the blank name, so install() finds "From
  // Clash" there.
  settle(import.install(screen));
  EXPECT_EQ(std::get<0>(core.lastArgs<bridge::Preset>(id::save_preset)).id, "From Clash");
  EXPECT_EQ(shell::shownSnackText(*messenger), "Installed \"From Clash\"");
  // The space is escaped as %20 in the location, while the snack bar keeps the plain name.
  EXPECT_EQ(router->currentLocation(), "/preset/From%20Clash");
  EXPECT_FALSE(import.installing());
}

// " Taken " is trimmed before it is compared, so it matches the stored "Taken" despite the blanks.
TEST_F(ClashPresetImportTest, ATakenNameFailsBeforeTheCoreAndAFailedConversionKeepsItsText) {
  core.answer(id::convert_clash_yaml_to_preset, convertedNamed("From Clash"));
  import.yaml = QStringLiteral("rules: []\n");
  settle(import.convert(screen));
  import.name = QStringLiteral(" Taken ");
  settle(import.install(screen));
  // The refusal arrives as an exception that install() catches, so it shows as a failed install
  // and leaves the location as it was.
  EXPECT_EQ(core.calls(id::save_preset), 0);
  EXPECT_EQ(shell::shownSnackText(*messenger), "Install failed: Preset \"Taken\" already exists.");
  EXPECT_EQ(router->currentLocation(), "/preset-import-clash");
  // The first preview is still held here, as the failed install did not clear it; the next
  // conversion has to drop it.
  core.fail(id::convert_clash_yaml_to_preset, bridge::WgError{bridge::WgError::PresetParse{"line 1"}});
  settle(import.convert(screen));
  ASSERT_TRUE(import.error());
  EXPECT_FALSE(import.error()->isEmpty());
  EXPECT_FALSE(import.preview());  // a failed text never shows an older preview
}

}  // namespace
}  // namespace vexo::app::routing
