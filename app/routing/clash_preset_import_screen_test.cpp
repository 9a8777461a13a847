// The Clash import screen on the faked core: a conversion shows the
// preview card with the core's name in an empty field (a typed one stays),
// a refused text shows the error box and no card, a picked file converts,
// and the install replaces the screen with the preset's page.

#include "app/routing/clash_preset_import_screen.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <string>

#include "app/import/import_screen_io.hpp"
#include "app/routing/preset_cards.hpp"
#include "app/routing/routing_test_support.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using testing::runUntil;

// The rules differ only in their action: one block, one direct and two proxy, so that the card's
// counts can be told apart.
bridge::Preset clashConverted(std::string name) {
  bridge::Preset p;
  p.id = std::move(name);
  p.default_action = "direct";
  for (const char* action : {"block", "direct", "proxy", "proxy"})
    p.rules.push_back(bridge::PresetRule{"*.example", action});
  return p;
}

// Hands the test's file to the screen at once.
class ClashFilePicked final : public imports::ImportFilePicker {
 public:
  // While unset, pick() records the request and calls nothing back, like a dialog closed without a
  // choice.
  std::optional<std::filesystem::path> file;
  std::vector<imports::ImportPick> asked;
  // Answers inside the call, so a click on the choose button has already filled the YAML field
  // when it returns.
  void pick(QWidget*, imports::ImportPick what, std::function<void(std::filesystem::path)> picked) override {
    asked.push_back(what);
    if (file) picked(*file);
  }
};

// Puts the real screen into a real router over the faked core, so an install can be followed
// through to the page it opens.
class ClashPresetImportScreenTest : public test_support::RoutedPageTest {
 public:
  // Declared before `host` because members are built in this order and a QWidget needs an existing
  // application. The comma expression calls ensureQtApp() and yields true.
  bool qtApp = (testing::ensureQtApp(), true);
  void SetUp() override {
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
    host.resize(1000, 800);
    // No stored presets, so no name in these tests counts as taken.
    core.answer(id::list_presets, std::vector<bridge::PresetSummary>{});
    shell::RouterConfig config;
    config.routes.push_back(
        shell::RouteDef{.path = QStringLiteral("/routing"),
                        .builder = [](const shell::RouteState& s) { return new QLabel(s.location); }});
    config.routes.push_back(
        shell::RouteDef{.path = QStringLiteral("/preset-import-clash"), .builder = [this](const shell::RouteState&) {
                          // Built without a parent, as the router places it; the texts therefore
                          // come from `host`. The QPointer turns null once the router deletes the
                          // screen.
                          screen = new ClashPresetImportScreen(core.api(), presets, files, &host);
                          return screen.data();
                        }});
    // The preset page is only a label with its location, as the tests check where the router went
    // and not what is shown there.
    config.routes.push_back(
        shell::RouteDef{.path = QStringLiteral("/preset/:name"),
                        .builder = [](const shell::RouteState& s) { return new QLabel(s.location); }});
    config.initialLocation = QStringLiteral("/routing");
    router = std::make_unique<shell::Router>(std::move(config));
    router->view()->setParent(&host);
    router->view()->resize(1000, 800);
    // Registered on the view so that the screen inside it finds this router for its back button
    // and after an install.
    shell::setPageRouter(router->view(), router.get());
    // Opened first so that the import is pushed on top of it. This leaves something to pop, and
    // the install takes its pop-then-push branch.
    router->go(QStringLiteral("/routing"));
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, clock);
    shell::appScaffoldMessengerKey().attach(messenger.get());
    host.show();
    router->push(QStringLiteral("/preset-import-clash"));
    // The tests click real widgets, so setup ends only when the router has built and shown the
    // screen.
    ASSERT_TRUE(runUntil([&] { return screen != nullptr && screen->isVisible(); }));
  }

  QWidget host;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  testing::FakeCoreApi core;
  shell::PresetsListModel presets{core.api(), [](const std::string&) {}};
  std::shared_ptr<ClashFilePicked> files = std::make_shared<ClashFilePicked>();
  QPointer<ClashPresetImportScreen> screen;
};

// Converts twice with the same answer from the core, first with an empty name and then with a
// typed one.
TEST_F(ClashPresetImportScreenTest, APreviewFillsAnEmptyNameAndKeepsATypedOne) {
  core.answer(id::convert_clash_yaml_to_preset, clashConverted("From Clash"));
  screen->yamlField()->setPlainText(QStringLiteral("rules:\n  - MATCH,DIRECT\n"));
  screen->convertButton()->click();
  ASSERT_TRUE(runUntil([&] { return screen->previewCard() != nullptr; }));
  EXPECT_FALSE(screen->errorBox()->isVisibleTo(screen));
  EXPECT_EQ(screen->nameField()->text(), "From Clash");
  // Index 2 is the proxy count: clashConverted() holds two proxy rules.
  EXPECT_EQ(screen->previewCard()->pills()[2]->text(), "2 proxy");
  EXPECT_EQ(screen->previewCard()->defaultActionLabel()->text(), "Default action: direct");
  // setText() emits textChanged, which copies the name into the state the next conversion reads.
  screen->nameField()->setText(QStringLiteral("Mine"));
  screen->convertButton()->click();
  // Both conditions are needed: the call is counted when it is made, while converting() falls only
  // after the answer was handled.
  ASSERT_TRUE(
      runUntil([&] { return core.calls(id::convert_clash_yaml_to_preset) == 2 && !screen->state().converting(); }));
  EXPECT_EQ(std::get<1>(core.lastArgs<std::string, std::optional<std::string>>(id::convert_clash_yaml_to_preset)),
            std::optional<std::string>("Mine"));
  // The core answered "From Clash" again, but only an empty field takes the core's name.
  EXPECT_EQ(screen->nameField()->text(), "Mine");
}

// A successful conversion comes first, so that the missing card at the end proves the old one was
// removed and not merely never built.
TEST_F(ClashPresetImportScreenTest, ARefusedTextShowsTheErrorAndNoCard) {
  core.answer(id::convert_clash_yaml_to_preset, clashConverted("From Clash"));
  screen->yamlField()->setPlainText(QStringLiteral("rules: []\n"));
  screen->convertButton()->click();
  ASSERT_TRUE(runUntil([&] { return screen->previewCard() != nullptr; }));
  core.fail(id::convert_clash_yaml_to_preset, bridge::WgError{bridge::WgError::PresetParse{"line 3: bad indent"}});
  screen->convertButton()->click();
  ASSERT_TRUE(runUntil([&] { return screen->state().error().has_value(); }));
  EXPECT_TRUE(screen->errorBox()->isVisibleTo(screen));
  EXPECT_FALSE(screen->errorLabel()->text().isEmpty());
  EXPECT_EQ(screen->previewCard(), nullptr);
}

// Runs the same file through twice, first with only white space and then with a rule.
TEST_F(ClashPresetImportScreenTest, APickedFileConvertsAndABlankOneDoesNot) {
  QTemporaryDir dir;
  const std::filesystem::path path = std::filesystem::path(dir.path().toStdString()) / "clash.yaml";
  QFile out(QString::fromStdString(path.string()));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write("   \n\n");
  out.close();
  files->file = path;
  screen->chooseFileButton()->click();
  // Lets queued work finish first, so that the zero calls below are not just calls still to come.
  testing::runPending();
  EXPECT_EQ(files->asked, std::vector<imports::ImportPick>{imports::ImportPick::clashYaml});
  EXPECT_EQ(screen->yamlField()->toPlainText(), "   \n\n");
  EXPECT_EQ(core.calls(id::convert_clash_yaml_to_preset), 0);
  // Opening with WriteOnly empties the file, so nothing of the blank text is left in front of the
  // rule.
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write("rules:\n  - MATCH,PROXY\n");
  out.close();
  core.answer(id::convert_clash_yaml_to_preset, clashConverted("Picked"));
  screen->chooseFileButton()->click();
  ASSERT_TRUE(runUntil([&] { return screen->previewCard() != nullptr; }));
  // The text reaches the core with its final newline; trimming serves only the check for a blank
  // text.
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string, std::optional<std::string>>(id::convert_clash_yaml_to_preset)),
            "rules:\n  - MATCH,PROXY\n");
}

// The slash in the name matters: unescaped, "a/b" would be two path segments and miss
// "/preset/:name", so the location must read "a%2Fb" while the snack bar shows the plain name.
TEST_F(ClashPresetImportScreenTest, TheInstallReplacesTheScreenWithThePresetsPage) {
  core.answer(id::convert_clash_yaml_to_preset, clashConverted("a/b"));
  bridge::PresetSummary stored;
  stored.id = "a/b";
  core.answer(id::save_preset, stored);
  screen->yamlField()->setPlainText(QStringLiteral("rules: []\n"));
  screen->convertButton()->click();
  ASSERT_TRUE(runUntil([&] { return screen->previewCard() != nullptr; }));
  screen->previewCard()->installButton()->click();
  ASSERT_TRUE(runUntil([&] { return router->currentLocation() == "/preset/a%2Fb"; }));
  EXPECT_EQ(shell::shownSnackText(*messenger), "Installed \"a/b\"");
  // Back leads to where the import was opened from.
  ASSERT_TRUE(router->canPop());
  // Had the install pushed its page without popping first, this would lead back to the import
  // screen instead.
  router->pop();
  ASSERT_TRUE(runUntil([&] { return router->currentLocation() == "/routing"; }));
}

// Takes pictures of the screen with a preview and with an error, each in both theme looks and at a
// wide and a narrow size.
TEST(ClashImportShots, PreviewAndErrorInBothLooks) {
  testing::ensureQtApp();
  testing::FakeCoreApi core;
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{});
  shell::PresetsListModel presets{core.api(), [](const std::string&) {}};
  const std::array<QSize, 2> sizes = {QSize(1280, 720), QSize(480, 800)};
  QStringList files;
  for (const bool failing : {false, true}) {
    if (failing)
      core.fail(id::convert_clash_yaml_to_preset, bridge::WgError{bridge::WgError::PresetParse{"line 3: bad indent"}});
    else core.answer(id::convert_clash_yaml_to_preset, clashConverted("From Clash"));
    std::vector<testing::GrabLook> looks;
    for (const auto& look : shell::themeGrabLooks()) {
      // `apply` is copied because the function runs in grabScreens(), after the loop over the
      // looks has ended.
      looks.push_back({look.name, [&, apply = look.apply](QWidget* root) {
                         apply(root);
                         auto* screen = new ClashPresetImportScreen(core.api(), presets, nullptr, root, root);
                         root->layout()->addWidget(screen);
                         screen->yamlField()->setPlainText(QStringLiteral(
                             "rules:\n  - DOMAIN-SUFFIX,example.com,Proxy\n  - GEOIP,CN,DIRECT\n  - MATCH,DIRECT\n"));
                         auto converting = screen->convertYaml();
                         // Waits for the conversion, so the picture shows the card or the error
                         // and not the converting state.
                         EXPECT_TRUE(runUntil([&] { return converting.ready(); }));
                       }});
    }
    files += testing::grabScreens(failing ? QStringLiteral("clash-import-error")
                                          : QStringLiteral("clash-import-preview"),
                                  testing::catalogueRoot, looks, sizes);
  }
  // Two outcomes × two looks × two sizes make 8 pictures.
  EXPECT_EQ(files.size(), 8);
  for (const QString& file : files) EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
}

}  // namespace
}  // namespace vexo::app::routing
