// The Happ import dialog on the faked core: a blank text fails before the
// core, a success closes with the notice in its singular or plural form,
// the controls stay off while the import runs, a refusal stays open.

#include "app/routing/happ_import_dialog.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "app/routing/routing_test_support.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/router.hpp"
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

// Opens the dialog over a bare /routing page before each test. The router and messenger are set up
// on host, the core is faked, and closed holds the future that settles when the dialog closes.
class HappImportDialogTest : public test_support::RoutedPageTest {
 public:
  // Declared first because members initialise in order and the host widget below needs a running
  // application. The comma expression only gives the call a value to store.
  bool qtApp = (testing::ensureQtApp(), true);
  void SetUp() override {
    // The texts must be on host before the dialog is made, since its constructor looks them up
    // there.
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
    host.resize(900, 700);
    shell::RouterConfig config;
    config.routes.push_back(shell::RouteDef{.path = QStringLiteral("/routing"),
                                            .builder = [](const shell::RouteState&) { return new QLabel; }});
    config.initialLocation = QStringLiteral("/routing");
    router = std::make_unique<shell::Router>(std::move(config));
    router->view()->setParent(&host);
    router->view()->resize(900, 700);
    router->go(QStringLiteral("/routing"));
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, clock);
    shell::appScaffoldMessengerKey().attach(messenger.get());
    host.show();
    // Gives any read of the presets list an empty answer.
    core.answer(id::list_presets, std::vector<bridge::PresetSummary>{});
    closed = showHappImportDialog(*router, presets, &host);
    // The dialog just shown is the router's last entry. A failed assertion in SetUp keeps the test
    // body from running with a null dialog.
    dialog = qobject_cast<HappImportDialog*>(router->entries().back().widget);
    ASSERT_NE(dialog, nullptr);
  }
  void type(const QString& text) { dialog->field()->setPlainText(text); }

  QWidget host;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  testing::FakeCoreApi core;
  // Built from core.api(), so core has to be declared above it.
  shell::PresetsListModel presets{core.api(), [](const std::string&) {}};
  std::optional<bridge::Future<std::any>> closed;
  QPointer<HappImportDialog> dialog;
};

// Spaces, a newline and a tab count as empty. The call count of 0 shows that the check comes
// before the core, and the last expectation that the text is kept character for character.
TEST_F(HappImportDialogTest, OnlySpacesFailAsEmptyInputWithoutTheCore) {
  type(QStringLiteral("   \n\t  "));
  dialog->importButton()->click();
  ASSERT_TRUE(runUntil([&] { return dialog->errorText().has_value(); }));
  EXPECT_TRUE(dialog->errorText()->contains("input is empty")) << dialog->errorText()->toStdString();
  // isVisibleTo() asks whether the label would show if the dialog did, so the result does not
  // depend on the dialog being on screen.
  EXPECT_TRUE(dialog->errorLabel()->isVisibleTo(dialog));
  EXPECT_EQ(core.calls(id::import_happ_preset), 0);
  EXPECT_FALSE(dialog->busy());
  EXPECT_EQ(dialog->field()->toPlainText(), "   \n\t  ");
}

// One note gives the singular, three give the plural, and an empty list drops the second sentence
// altogether.
TEST_F(HappImportDialogTest, ASuccessClosesWithTheIgnoredFieldsInSingularOrPlural) {
  const struct {
    std::vector<std::string> notes;
    const char* notice;
  } cases[] = {
      {{"dns"}, "Imported \"Happ routing\". 1 Happ-specific field ignored."},
      {{"dns", "fakedns", "block-quic"}, "Imported \"Happ routing\". 3 Happ-specific fields ignored."},
      {{}, "Imported \"Happ routing\"."},
  };
  // SetUp has already opened a dialog for the first case. Each success closes its dialog, so later
  // cases open a new one.
  bool first = true;
  for (const auto& c : cases) {
    if (!first) {
      closed = showHappImportDialog(*router, presets, &host);
      dialog = qobject_cast<HappImportDialog*>(router->entries().back().widget);
    }
    first = false;
    // Holding the core's answer keeps the import running long enough to check the disabled
    // controls.
    auto held = core.hold(id::import_happ_preset);
    // The spaces around the link are deliberate: the arguments checked below must arrive without
    // them.
    type(QStringLiteral("  happ://routing/add/eyJ2ZXJzaW9uIjoxfQ  "));
    dialog->importButton()->click();
    ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
    // While it runs nothing reacts.
    EXPECT_FALSE(dialog->importButton()->isEnabled());
    // Cancel is off as well, so the dialog cannot be dismissed from its buttons in mid-import.
    EXPECT_FALSE(dialog->cancelButton()->isEnabled());
    EXPECT_TRUE(dialog->field()->isReadOnly());
    held.releaseWith(bridge::HappImportResult{"Happ routing", c.notes});
    held.stop();
    // The future settles only once the dialog has closed, so this wait proves the close itself.
    ASSERT_TRUE(runUntil([&] { return closed->ready(); }));
    EXPECT_EQ(core.lastArgs<std::string>(id::import_happ_preset),
              std::tuple<std::string>("happ://routing/add/eyJ2ZXJzaW9uIjoxfQ"));
    ASSERT_TRUE(runUntil([&] { return shell::shownSnackText(*messenger) == QString::fromUtf8(c.notice); }))
        << shell::shownSnackText(*messenger).toStdString();
    // Starts the next case without this one's notice.
    messenger->clearSnackBars();
  }
}

// "hello" is not blank, so it passes the empty check and reaches the core, which is set to refuse
// it. The dialog must then show the core's message, stay open, accept another click and keep the
// text.
TEST_F(HappImportDialogTest, ARefusalStaysOpenWithTheCoresText) {
  core.fail(id::import_happ_preset, bridge::WgError{bridge::WgError::Clash{"not a happ link"}});
  type(QStringLiteral("hello"));
  dialog->importButton()->click();
  ASSERT_TRUE(runUntil([&] { return dialog->errorText().has_value(); }));
  EXPECT_TRUE(dialog->errorText()->contains("not a happ link")) << dialog->errorText()->toStdString();
  EXPECT_FALSE(closed->ready());
  EXPECT_TRUE(dialog->importButton()->isEnabled());
  EXPECT_EQ(dialog->field()->toPlainText(), "hello");
}

// The routing screen's three dialogs: Happ, duplicate and delete.
TEST(RoutingDialogShots, HappDuplicateAndDeleteInBothLooks) {
  // There is no fixture here, so the application must be started before any widget is made.
  testing::ensureQtApp();
  testing::FakeCoreApi core;
  shell::PresetsListModel presets{core.api(), [](const std::string&) {}};
  // Keeps the router with the widget that shows it, so both last as long as the screen being
  // grabbed.
  struct Root : QWidget {
    std::unique_ptr<shell::Router> router;
  };
  // One wide and one narrow window, so that the dialogs are also seen where space is short.
  const std::array<QSize, 2> sizes = {QSize(1280, 720), QSize(480, 800)};
  const auto shots = [&](const QString& name, std::function<QWidget*(Root*)> dialog) {
    std::vector<testing::GrabLook> looks;
    for (const auto& look : shell::themeGrabLooks()) {
      // dialog and look.apply are captured by value because the callback is stored in looks and
      // runs after this loop iteration has ended.
      looks.push_back({look.name, [dialog, apply = look.apply](QWidget* w) {
                         // The look goes on before the dialog is built: HappImportDialog writes
                         // theme colours into its style sheets in the constructor and would
                         // otherwise keep the earlier ones.
                         apply(w);
                         // The cast relies on the factory below, which makes a Root for each
                         // screen.
                         auto* root = static_cast<Root*>(w);
                         root->router->showDialog(dialog(root));
                       }});
    }
    return testing::grabScreens(
        name,
        [] {
          auto* root = new Root;
          shell::provideLocalizedTexts(root, ::vexo::app::testing::testCatalogue());
          // A layout without margins lets the router's view fill the root at either size.
          auto* layout = new QVBoxLayout(root);
          layout->setContentsMargins(0, 0, 0, 0);
          shell::RouterConfig config;
          config.routes.push_back(shell::RouteDef{.path = QStringLiteral("/routing"),
                                                  .builder = [](const shell::RouteState&) { return new QWidget; }});
          config.initialLocation = QStringLiteral("/routing");
          root->router = std::make_unique<shell::Router>(std::move(config));
          layout->addWidget(root->router->view());
          root->router->go(QStringLiteral("/routing"));
          return static_cast<QWidget*>(root);
        },
        looks, sizes);
  };
  QStringList files;
  // The dialog takes its texts and theme from the root it is shown on, hence r as the last
  // argument.
  files += shots(QStringLiteral("happ-import-dialog"), [&](Root* r) {
    auto* d = new HappImportDialog(*r->router, presets, r);
    return static_cast<QWidget*>(d);
  });
  files += shots(QStringLiteral("preset-duplicate-dialog"), [](Root* r) {
    return static_cast<QWidget*>(new shell::PresetNameDialog(*r->router, QStringLiteral("Work copy"), r));
  });
  files += shots(QStringLiteral("routing-delete-dialog"),
                 [](Root* r) { return static_cast<QWidget*>(new shell::PresetDeleteDialog(*r->router, "Work", r)); });
  // Three dialogs in two looks and two sizes make 3 * 2 * 2 = 12 files.
  EXPECT_EQ(files.size(), 12);
  for (const QString& file : files) EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
}

}  // namespace
}  // namespace vexo::app::routing
