/*
 * Drives the menu actions of one list entry through runZaviraItemAction and checks what they leave
 * behind in the list, the stored secrets, the snack bar, the log and the recorded navigation. The
 * fixture builds a context whose fake dialogs write each call into asked and answer from members
 * that a test sets beforehand. The later tests take routerZaviraItemDialogs instead and work the
 * real widgets, found by object name. Actions and dialogs answer through futures, so a test starts
 * a call, lets the event loop run until the dialog or the result is there, and then reads it.
 */
#include "app/tunnels/control/zavira_list_actions.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/tunnels/control/action_dialogs.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/control/action_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using namespace std::chrono_literals;
using control_testing::ControllerRig;
using testing::runPending;
using testing::runUntil;
using store_testing::settle_models;
using store_testing::wireGuard;

using action_testing::answered;

struct ExportNameCase {
  QString shown;
  ZaviraKind kind;
  QString expected;
};

// The kind picks the extension, and the extension is appended, not swapped in, so "v1.2" keeps its
// dot and becomes "v1.2.conf". Each refused character turns into one underscore: the DEL and the
// C1 control after "del" give "del__". Outer spaces are trimmed before the stem is judged empty,
// which is why " ... " ends as "tunnel".
TEST(ZaviraExportFileName, ReplacesRefusedAndControlCharactersAndNamesEmptyStemsTunnel) {
  const std::vector<ExportNameCase> cases = {
      {"Home/Office:1", ZaviraKind::wireguard, "Home_Office_1.conf"},
      {"a\\b*c?d\"e<f>g|h", ZaviraKind::clash, "a_b_c_d_e_f_g_h.yaml"},
      {"  spaced  ", ZaviraKind::wireguard, "spaced.conf"},
      {"v1.2", ZaviraKind::wireguard, "v1.2.conf"},
      // Control characters too: a line feed, a NUL, DEL and a C1 control.
      {"two\nlines", ZaviraKind::wireguard, "two_lines.conf"},
      {QString::fromUtf16(u"nul\0end", 7), ZaviraKind::wireguard, "nul_end.conf"},
      {QString::fromUtf16(u"del\u007f\u0085"), ZaviraKind::clash, "del__.yaml"},
      // Nothing left, or only dots (folder names), is "tunnel".
      {"", ZaviraKind::wireguard, "tunnel.conf"},
      {"   ", ZaviraKind::clash, "tunnel.yaml"},
      {"..", ZaviraKind::wireguard, "tunnel.conf"},
      {" ... ", ZaviraKind::wireguard, "tunnel.conf"},
      {".hidden", ZaviraKind::wireguard, ".hidden.conf"},
      {"Ünïcode 名前", ZaviraKind::clash, "Ünïcode 名前.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.toStdString());
    EXPECT_EQ(zaviraExportFileName(c.shown, c.kind), c.expected);
  }
}

class ZaviraListActionsTest : public ::testing::Test {
 protected:
  // Fake dialogs with the answers the test sets; the calls recorded.
  ZaviraItemContext context() {
    // The context holds plain pointers to fixture members and callbacks that capture the fixture,
    // so it must not outlive the test that asked for it.
    ZaviraItemContext c;
    c.list = &r.list;
    c.store = &r.store;
    c.controller = &r.controller;
    c.appState = &r.appState;
    c.messenger = &ui.key;
    c.log = [this](const std::string& line) { log.push_back(line); };
    c.go = [this](const QString& location) { went.push_back(location); };
    c.dialogs.rename = [this](QWidget*, QString shown) {
      asked.push_back("rename:" + shown);
      return answered(renameAnswer);
    };
    c.dialogs.confirmDelete = [this](QWidget*, QString title) {
      asked.push_back("delete:" + title);
      return answered(deleteAnswer);
    };
    c.dialogs.showQr = [this](QWidget*, QString text, QString title) {
      asked.push_back("qr:" + title + ":" + text);
      return shell::settledFuture();
    };
    c.dialogs.saveTextAs = [this](QWidget*, QStringList extensions, QString title, QString fileName, QString text) {
      // All arguments are joined with colons into one string, so a single comparison covers the
      // extensions, title, proposed name and text together.
      asked.push_back("save:" + extensions.join(",") + ":" + title + ":" + fileName + ":" + text);
      if (saveFails) {
        // The message carries a web address with a token on purpose: the export test checks that
        // the snack bar shows it masked.
        return bridge::Future<std::optional<QString>>::failure(
            std::make_exception_ptr(std::runtime_error("disk full at https://host.example/upload?token=s3cret")));
      }
      return answered(saveAnswer);
    };
    return c;
  }

  // Starts the action, lets it and the work it queued finish, and rethrows a failure, so that a
  // test can use EXPECT_THROW on an asynchronous action.
  void run(const QString& value, const ZaviraEntry& entry, ZaviraItemContext c) {
    auto running = runZaviraItemAction(&host, entry, value, std::move(c));
    settle_models(running);
    runPending();
    if (running.failed()) std::rethrow_exception(running.error());
  }
  void run(const QString& value, const std::string& entryId) {
    const ZaviraEntry* entry = r.list.entryById(entryId);
    // A failed assertion returns from this helper alone; the calling test goes on with its next
    // statement.
    ASSERT_NE(entry, nullptr);
    run(value, *entry, context());
  }

  std::string snackText() const { return ui.snackText(); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& e : r.list.entries()) out.push_back(entryId(e));
    return out;
  }
  // The lookup result is dereferenced as it is, so the id must be in the list.
  const ZaviraEntry& entry(const std::string& entryId) const { return *r.list.entryById(entryId); }
  // Removes just the stored text and leaves the entry listed, which gives a tunnel that can be
  // seen but not read.
  void dropContent(const std::string& entryId) { r.secrets->entries.erase(zaviraContentKey(entryId)); }

  // The order of these members matters: the rig is built from the folder's path and ui from the
  // rig's clock, and destruction runs the other way round. The two references below point into ui.
  QTemporaryDir dir;
  ControllerRig r{fs::path(dir.path().toStdString())};
  action_testing::ActionHost ui{r.clock};
  QWidget& host = ui.widget;
  shell::ScaffoldMessenger& messenger = ui.messenger;
  std::vector<std::string> log;
  std::vector<QString> went;
  std::vector<QString> asked;
  // An empty optional stands for a cancelled dialog, here and in saveAnswer.
  std::optional<QString> renameAnswer;
  bool deleteAnswer = false;
  std::optional<QString> saveAnswer;
  bool saveFails = false;
};

TEST_F(ZaviraListActionsTest, RenameStoresOnlyANewNonBlankName) {
  struct Case {
    std::optional<QString> answer;
    std::optional<std::string> customName;
  };
  // The cases run in this order on the same entry and build on each other: "Office" is stored by
  // the fifth, so the sixth can show that typing the display name removes it.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},                                                  // cancelled
      {"", std::nullopt},           {"   ", std::nullopt},  {"wg a", std::nullopt},  // the shown name itself
      {"  Office  ", "Office"},     {"wg a", std::nullopt},  // the display name clears the custom name again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value_or("<none>").toStdString());
    renameAnswer = c.answer;
    run("rename", "a");
    EXPECT_EQ(entryCustomName(entry("a")), c.customName);
  }
  // The first question shows the display name, as no custom name existed yet. The last one was
  // asked while "Office" was still stored.
  EXPECT_EQ(asked.front(), "rename:wg a");
  EXPECT_EQ(asked.back(), "rename:Office");  // prefilled with the shown name
}

TEST_F(ZaviraListActionsTest, DuplicateSavesACopyWithTheTextAndSaysSo) {
  renameAnswer = "Home";
  run("rename", "a");
  run("duplicate", "a");
  EXPECT_EQ(snackText(), "Duplicated as \"Home (copy)\"");
  // The rig starts with the two entries "a" and "b", so the copy is the third.
  ASSERT_EQ(r.list.entries().size(), 3u);
  std::string copyId;
  for (const auto& e : r.list.entries())
    if (entryDisplayName(e) == "Home (copy)") copyId = entryId(e);
  ASSERT_FALSE(copyId.empty());
  const ZaviraEntry& copy = entry(copyId);
  // The name "Home (copy)" is the copy's own display name. The custom name of the source and its
  // time of last use do not travel along.
  EXPECT_EQ(entryCustomName(copy), std::nullopt);
  EXPECT_EQ(entryLastUsedAt(copy), std::nullopt);
  // The text is stored a second time under the copy's key, so the copy does not depend on the
  // entry it came from.
  EXPECT_EQ(r.secrets->entries.at(zaviraContentKey(copyId)), "[Interface] a");
  // A copy of the copy: named after its own shown name.
  messenger.clearSnackBars();
  run("duplicate", copyId);
  EXPECT_EQ(snackText(), "Duplicated as \"Home (copy) (copy)\"");
}

TEST_F(ZaviraListActionsTest, DuplicateOfAnUnknownIdFailsWithoutASnackBar) {
  // The entry is handed over directly, because the overload that takes an id would stop at its own
  // lookup and never reach the action.
  EXPECT_THROW(run("duplicate", wireGuard("gone"), context()), bridge::StateError);
  EXPECT_EQ(snackText(), "");
}

TEST_F(ZaviraListActionsTest, WithoutItsTextNoActionGoesOnAndEachSaysSo) {
  dropContent("a");
  for (const char* value : {"duplicate", "share_qr", "export"}) {
    SCOPED_TRACE(value);
    // All three actions show the same message, so without clearing it a silent action would pass
    // on the text left by the one before.
    messenger.clearSnackBars();
    run(value, "a");
    EXPECT_EQ(snackText(), "Couldn't read tunnel content");
  }
  EXPECT_TRUE(asked.empty());  // neither the QR nor the save dialog opened
  // A duplicate without text must not leave an entry behind, so the count stays at two.
  EXPECT_EQ(r.list.entries().size(), 2u);
}

TEST_F(ZaviraListActionsTest, ShareOpensTheQrDialogWithTheTextAndTheShownName) {
  run("share_qr", "b");
  ASSERT_EQ(asked.size(), 1u);
  // The fake puts the title before the text, the reverse of the dialog's argument order.
  EXPECT_EQ(asked[0], "qr:wg b:[Interface] b");
  EXPECT_EQ(snackText(), "");
}

TEST_F(ZaviraListActionsTest, ExportProposesTheNameAndReportsTheOutcome) {
  // The new name holds two refused characters, a slash and a colon, so the proposed file name
  // shows both that the shown name is used and that it is cleaned: "Work_VPN_ main.conf".
  renameAnswer = "Work/VPN: main";
  run("rename", "a");
  // Drops the rename question, so that asked.front() at the end is the first save dialog.
  asked.clear();
  struct Case {
    std::optional<QString> path;
    bool fails;
    std::string snack;
  };
  const std::vector<Case> cases = {
      {"/tmp/out.conf", false, "Exported to /tmp/out.conf"},
      {std::nullopt, false, ""},  // cancelled: nothing shown
      // The failure's text with its web address masked.
      {std::nullopt, true, "Export failed: disk full at <url>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snack);
    messenger.clearSnackBars();
    saveAnswer = c.path;
    saveFails = c.fails;
    run("export", "a");
    EXPECT_EQ(snackText(), c.snack);
  }
  // The dialog gets the extension without its dot, while the proposed name already includes it.
  EXPECT_EQ(asked.front(), "save:conf:Export tunnel config:Work_VPN_ main.conf:[Interface] a");
}

TEST_F(ZaviraListActionsTest, AnActionWhoseItemWentAwayStopsSilently) {
  // The item is a widget of its own under the host, since it has to be destroyed while the rest of
  // the rig lives on.
  auto* item = new QWidget(&host);
  ZaviraItemContext c = context();
  bridge::Promise<std::optional<QString>> answer;
  // The promise keeps the dialog open until the test answers it, which leaves time to delete the
  // item in between.
  c.dialogs.rename = [&](QWidget*, QString) { return answer.future(); };
  auto running = renameZavira(item, entry("a"), c);
  // The item must go before the answer comes, so that the action resumes with its widget already
  // destroyed. "Other" would be a valid name, so an unchanged entry shows that the action stopped.
  delete item;
  answer.set_value(QString("Other"));
  settle_models(running);
  runPending();
  EXPECT_EQ(entryCustomName(entry("a")), std::nullopt);
}

TEST_F(ZaviraListActionsTest, DeleteAsksDisconnectsTheActiveTunnelFirstAndGoesHome) {
  // The refusal comes first: both entries must remain and nothing may navigate.
  deleteAnswer = false;
  run("delete", "a");
  EXPECT_EQ(ids().size(), 2u);
  EXPECT_TRUE(went.empty());

  bridge::ZaviraEvent connected{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}};
  // The connected event is put on the stream before connect is called, so the attempt has it to
  // reach the connected state.
  r.core.streamItem(id::ZaviraHandle_events, connected);
  auto connecting = r.controller.connect(entry("a"), &r.appState, false);
  r.settle(connecting);
  ASSERT_EQ(r.controller.activeZaviraId(), "a");
  // Gives the entry a failure mark; without it the later check that the mark is gone would hold
  // for a delete that clears nothing.
  r.list.markFailed("a");
  deleteAnswer = true;
  run("delete", "a");
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 1);
  EXPECT_TRUE(r.controller.idle());
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
  EXPECT_FALSE(r.secrets->entries.contains(zaviraContentKey("a")));
  EXPECT_FALSE(r.list.failures().contains("a"));
  // Two deletes were asked but one location is recorded, as the refused one led nowhere.
  EXPECT_EQ(went, std::vector<QString>{"/"});
  EXPECT_EQ(asked, (std::vector<QString>{"delete:wg a", "delete:wg a"}));

  // Deleting a tunnel that is not running stops nothing.
  run("delete", "b");
  // The count covers the whole test, so it staying at one means that the second delete sent no
  // disconnect.
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 1);
  EXPECT_TRUE(ids().empty());
}

TEST_F(ZaviraListActionsTest, DeleteSyncsTheSubscriptionsAutomaticEntriesExceptForAnAutomaticEntry) {
  AutoEntries autoEntries(r.store, r.core.api(), AutoEntriesHost{});
  // Both entries belong to subscription "s1"; the automatic one differs by carrying kAutoItemKey
  // as its item key.
  auto subscribed = [](std::string entryId, bool automatic) {
    ClashZaviraEntry e;
    e.id = std::move(entryId);
    e.displayName = "server " + e.id;
    e.createdAt = store_testing::atSeconds(1767225600);
    e.subscriptionId = "s1";
    if (automatic) e.subscriptionItemKey = std::string(kAutoItemKey);
    return ZaviraEntry{e};
  };
  for (const auto& [entryId, automatic] : {std::pair{"plain", false}, std::pair{"auto-s1", true}}) {
    auto saving = r.list.save(subscribed(entryId, automatic), "proxies: []");
    settle_models(saving);
  }
  // The list damaged right after the delete's reload: a sync that runs
  // then fails on it.
  const fs::path file = r.folder / "tunnels.json";
  // Works once per arming: the handler disarms itself, so the first change after arming damages
  // the file and later ones leave it alone.
  bool armed = false;
  std::string goodText;
  QObject::connect(&r.list, &ZaviraListModel::changed, &host, [&] {
    if (!armed) return;
    armed = false;
    // The good text is read before the file is overwritten, because the second delete needs a
    // readable list again.
    goodText = store_testing::fileText(file);
    std::ofstream(file) << "not a list";
  });
  deleteAnswer = true;
  ZaviraItemContext c = context();
  c.autoEntries = &autoEntries;
  armed = true;
  run("delete", entry("auto-s1"), c);
  // A sync would have failed on the damaged file and been logged, so an empty log shows that
  // deleting the automatic entry started none.
  EXPECT_TRUE(log.empty()) << log.front();
  // The temporary stream closes at the end of this statement, so the restored text is in the file
  // before the next delete reads it.
  std::ofstream(file) << goodText;

  armed = true;
  run("delete", entry("plain"), c);
  // The failed sync is logged and the delete ends as usual.
  ASSERT_EQ(log.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix; the error text after it is left open.
  EXPECT_EQ(log[0].rfind("[ZaviraListItem] «Авто» sync after a delete failed: ", 0), 0u) << log[0];
  EXPECT_EQ(went, (std::vector<QString>{"/", "/"}));
}

TEST_F(ZaviraListActionsTest, TheRoutersDialogsAnswerFromTheirButtons) {
  const ZaviraItemDialogs dialogs = routerZaviraItemDialogs();
  const auto topDialog = [&] { return ui.topDialog(); };

  // Rename: prefilled, Enter saves the trimmed text.
  auto renaming = dialogs.rename(&host, "wg a");
  // The dialog appears once the event loop has run, not when the call returns, so its widgets can
  // be looked up only after this wait.
  ASSERT_TRUE(runUntil([&] { return topDialog() != nullptr; }));
  auto* field = topDialog()->findChild<QLineEdit*>("rename-field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), "wg a");
  EXPECT_EQ(topDialog()->findChild<QLabel*>("rename-title")->text(), "Rename tunnel");
  field->setText("  New name ");
  // Emitting the signal stands for the Enter key and needs neither focus nor a key event.
  emit field->returnPressed();
  settle_models(renaming);
  EXPECT_EQ(renaming.get(), std::optional<QString>("New name"));

  // Delete: the name as plain text; Cancel answers no, Delete yes.
  for (const bool yes : {false, true}) {
    // The name contains markup. A label that took it as rich text would show bold letters and hide
    // the tags.
    auto asking = dialogs.confirmDelete(&host, "<b>wg a</b>");
    ASSERT_TRUE(runUntil([&] { return topDialog() != nullptr; }));
    auto* text = topDialog()->findChild<QLabel*>("delete-text");
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_TRUE(text->text().contains("<b>wg a</b>"));
    topDialog()->findChild<QPushButton*>(yes ? "delete-confirm" : "delete-cancel")->click();
    settle_models(asking);
    EXPECT_EQ(asking.get(), yes);
  }

  // Save as: writes the text to the path and answers it.
  const QString path = dir.filePath("exported");
  auto saving = dialogs.saveTextAs(&host, {"conf"}, "Export tunnel config", "x.conf", "[Interface]\n");
  ASSERT_TRUE(runUntil([&] { return topDialog() != nullptr; }));
  // The path is typed without an extension; the dialog adds the one it was given, so "exported" is
  // written as "exported.conf".
  topDialog()->findChild<QLineEdit*>("save-as-field")->setText(path);
  topDialog()->findChild<QPushButton*>("save-as-save")->click();
  settle_models(saving);
  ASSERT_FALSE(saving.failed());
  EXPECT_EQ(saving.get(), std::optional<QString>(path + ".conf"));
  QFile written(path + ".conf");
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), "[Interface]\n");

  // A path that cannot be written fails the save.
  auto failing = dialogs.saveTextAs(&host, {"conf"}, "t", "x.conf", "text");
  ASSERT_TRUE(runUntil([&] { return topDialog() != nullptr; }));
  // The parent folders do not exist, so the file cannot be created there. The failure has to
  // arrive through the future and not as an answer.
  topDialog()->findChild<QLineEdit*>("save-as-field")->setText(dir.filePath("missing/folder/x.conf"));
  topDialog()->findChild<QPushButton*>("save-as-save")->click();
  settle_models(failing);
  EXPECT_TRUE(failing.failed());
}

// Every question and name dialog draws a card of its own over the shade,
// and the button that deletes is filled in the danger colour, not the accent.
TEST_F(ZaviraListActionsTest, TheDialogsDrawACardAndDeleteIsDestructive) {
  const ZaviraItemDialogs dialogs = routerZaviraItemDialogs();
  for (const bool dark : {false, true}) {
    const shell::AppTheme theme = dark
                                      ? shell::darkAppTheme()
                                      : shell::lightAppTheme(common::AppAccent::mint, common::AppDensity::standard, {});
    QWidget* view = ui.router->view();
    shell::installTheme(view, theme);
    // Lays out and paints the view as if shown, without putting a window on the screen.
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(800, 600);
    view->show();
    struct Case {
      const char* name;
      std::function<void()> open;
      const char* confirm;
      bool destructive;
    };
    // The dialogs answer with two different types, so their futures are kept in two lists. The
    // lists stand before the cases because the open callbacks capture them by reference.
    std::vector<bridge::Future<std::optional<QString>>> texts;
    std::vector<bridge::Future<bool>> questions;
    const std::vector<Case> cases = {
        {"rename", [&] { texts.push_back(dialogs.rename(&host, "wg a")); }, "rename-save", false},
        {"save-as", [&] { texts.push_back(dialogs.saveTextAs(&host, {"conf"}, "Export", "x.conf", "t")); },
         "save-as-save", false},
        {"delete", [&] { questions.push_back(dialogs.confirmDelete(&host, "wg a")); }, "delete-confirm", true},
        {"switch",
         [&] {
           questions.push_back(askQuestion(&host, QuestionDialog{.name = "switch",
                                                                 .title = "Switch tunnels?",
                                                                 .text = "a is currently active.",
                                                                 .cancelLabel = "Cancel",
                                                                 .confirmLabel = "Disconnect & Connect"}));
         },
         "switch-confirm", false},
    };
    for (const Case& one : cases) {
      SCOPED_TRACE(std::string(one.name) + (dark ? " dark" : " light"));
      one.open();
      ASSERT_TRUE(runUntil([&] { return ui.topDialog() != nullptr; }));
      // Further rounds of the event loop let pending layout and style work finish before pixels
      // are read.
      for (int i = 0; i < 3; ++i) runPending();
      QWidget* top = ui.topDialog();
      // findChild looks at descendants only, so the top dialog has to be compared by name itself
      // before its children are searched.
      QWidget* card = top->objectName() == QString::fromLatin1(one.name) + "-dialog"
                          ? top
                          : top->findChild<QWidget*>(QString::fromLatin1(one.name) + "-dialog");
      ASSERT_NE(card, nullptr);
      const QImage image = card->grab().toImage();
      // Six pixels in from the left at half height is background beside the contents, away from
      // the corners.
      EXPECT_EQ(image.pixelColor(6, image.height() / 2).rgb(), theme.colors.surfaceRaised.rgb());
      auto* confirm = card->findChild<QPushButton*>(one.confirm);
      ASSERT_NE(confirm, nullptr);
      const QImage button = confirm->grab().toImage();
      const QRgb fill = button.pixelColor(4, button.height() / 2).rgb();
      // Together the two checks pin the fill: it must be the error colour exactly when the button
      // destroys something and the accent exactly when it does not. A third colour fails one of
      // them in either case.
      EXPECT_EQ(fill == theme.scheme.error.rgb(), one.destructive);
      EXPECT_EQ(fill == theme.colors.accentPalette.accent.rgb(), !one.destructive);
      // Closes the dialog without an answer, so that the next case finds its own dialog on top.
      ui.router->pop();
      runPending();
    }
  }
}

// The save dialog suggests a folder that is there: a home without a
// downloads folder gets the file in the home itself, and accepting the
// suggestion saves it.
TEST_F(ZaviraListActionsTest, TheSaveDialogSuggestsAFolderThatExists) {
  const ZaviraItemDialogs dialogs = routerZaviraItemDialogs();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // Environment variables belong to the whole process, so both values are kept and put back for
  // the tests that run afterwards.
  const QByteArray previousHome = qgetenv("HOME");
  const QByteArray previousConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", home.path().toUtf8());
  // On Linux Qt reads the user's folder names from this configuration folder. Pointing it into the
  // temporary home keeps the settings of the machine out of the result.
  qputenv("XDG_CONFIG_HOME", home.filePath(".config").toUtf8());
  struct Case {
    const char* made;  // a folder made in the home first, or none
    QString folder;
  };
  // The home without a downloads folder has to come first, because the folder made for the second
  // case stays.
  const std::vector<Case> cases = {{nullptr, home.path()}, {"Downloads", home.filePath("Downloads")}};
  for (const Case& one : cases) {
    SCOPED_TRACE(one.folder.toStdString());
    if (one.made != nullptr) {
      ASSERT_TRUE(QDir(home.path()).mkdir(one.made));
    }
    auto saving = dialogs.saveTextAs(&host, {"conf"}, "Export tunnel config", "x.conf", "[Interface]\n");
    ASSERT_TRUE(runUntil([&] { return ui.topDialog() != nullptr; }));
    auto* field = ui.topDialog()->findChild<QLineEdit*>("save-as-field");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QDir(one.folder).filePath("x.conf"));
    // Saves the suggestion unedited. It already ends in ".conf", and the file is expected under
    // exactly that name.
    ui.topDialog()->findChild<QPushButton*>("save-as-save")->click();
    settle_models(saving);
    ASSERT_FALSE(saving.failed());
    EXPECT_TRUE(QFile::exists(QDir(one.folder).filePath("x.conf")));
  }
  qputenv("HOME", previousHome);
  // A null value means the variable was not set before, which differs from being set to an empty
  // string, so it is removed again.
  if (previousConfig.isNull()) qunsetenv("XDG_CONFIG_HOME");
  else qputenv("XDG_CONFIG_HOME", previousConfig);
}

TEST_F(ZaviraListActionsTest, TheQrDialogCopiesTheTextAndSaysSo) {
  // The copy notice goes through the app's key.
  shell::appScaffoldMessengerKey().attach(&messenger);
  int pictures = 0;
  const ZaviraItemDialogs dialogs = routerZaviraItemDialogs([&](const QString& text) -> std::optional<QImage> {
    // Counts the calls, to check below that opening the dialog asks for one picture. A plain image
    // is enough, as nothing reads the code back.
    ++pictures;
    if (text.isEmpty()) return std::nullopt;
    QImage image(21, 21, QImage::Format_Mono);
    image.fill(0);
    return image;
  });
  auto showing = dialogs.showQr(&host, "[Interface]\nPrivateKey = k", "<i>wg a</i>");
  ASSERT_TRUE(runUntil([&] { return ui.topDialog() != nullptr; }));
  QWidget* dialog = ui.topDialog();
  EXPECT_EQ(pictures, 1);
  EXPECT_NE(dialog->findChild<QLabel*>("qr-picture"), nullptr);
  auto* title = dialog->findChild<QLabel*>("qr-title");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->text().toStdString(), "<i>wg a</i>");
  dialog->findChild<QPushButton*>("qr-copy")->click();
  runPending();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "[Interface]\nPrivateKey = k");
  EXPECT_EQ(snackText(), "Zavira config copied to clipboard");
  // The key is shared by the whole app while the messenger belongs to this fixture, so the link
  // has to be cut before the fixture goes.
  shell::appScaffoldMessengerKey().detach(&messenger);
  ui.router->pop();
  // Popping the dialog is what completes the future of showQr.
  settle_models(showing);
}

}  // namespace
}  // namespace vexo::app::tunnels
