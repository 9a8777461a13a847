/*
 * Tests the offer at two levels: DraftLanguageOffer with a fake navigator and a real prefs file in
 * a temporary folder, then DraftLanguageOfferHost on a real Router with frames run by hand. In the
 * fixture, trigger() starts one attempt; a test then answers the recorded dialog, spins the event
 * loop so that the futures settle, and reads the flags, the prefs and the file's exact text. The
 * last test takes pictures of the dialog.
 */
#include "app/shell/draft_language_offer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/router_screen_test_support.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/shell/ui_prefs.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

// Posted work can post more work, so one pass might not reach the end. This is a fixed number of
// passes, not a wait for a condition.
void spinEvents() {
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
}

// Every tag must parse: the optional is read without a check.
QList<UiLocale> systemOf(std::initializer_list<const char*> tags) {
  QList<UiLocale> out;
  for (const char* tag : tags) out.push_back(*UiLocale::parse(QString::fromLatin1(tag)));
  return out;
}

// A missing file reads as an empty string, so the test that expects no file asks exists() instead.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A root navigator that shows the dialog as a window of its own and answers
// with the dialog's answer.
struct FakeOfferNavigator {
  // The answer of canPop, read at each call, so a test can change it between two triggers.
  bool stacked = false;
  // An entry stays when its dialog is deleted and its QPointer turns null; size() therefore counts
  // the dialogs ever shown.
  std::vector<QPointer<DraftLanguageOfferDialog>> shown;
  QWidget* parent = nullptr;

  // The lambdas read the members through `this`, so the struct has to stay in place while they are
  // in use.
  DraftOfferNavigator seams() {
    return DraftOfferNavigator{[] { return true; }, [this] { return stacked; },
                               [this](DraftLanguageOfferDialog* dialog) {
                                 bridge::Promise<std::optional<bool>> answer;
                                 // The parent makes the dialog go when the host goes; Qt::Window
                                 // still keeps it a window of its own.
                                 dialog->setParent(parent, Qt::Window);
                                 QObject::connect(dialog, &DraftLanguageOfferDialog::answered, dialog,
                                                  [answer, dialog](bool a) mutable {
                                                    answer.set_value(a);
                                                    // Not a plain delete: this runs inside the dialog's
                                                    // own signal, with the button's click still on the
                                                    // stack.
                                                    dialog->deleteLater();
                                                  });
                                 shown.emplace_back(dialog);
                                 dialog->show();
                                 return answer.future();
                               }};
  }
};

class DraftLanguageOfferTest : public ::testing::Test {
 protected:
  // The application has to exist before the first QWidget. The prefs only get a path here; the
  // file appears with the first save.
  void SetUp() override {
    testing::ensureQtApp();
    ASSERT_TRUE(dir_.isValid());
    file_ = uiPrefsFile(dir_.path().toStdString());
    host_ = std::make_unique<QWidget>();
    navigator_.parent = host_.get();
    prefs_ = std::make_unique<UiPrefs>(file_);
  }
  void TearDown() override { applyDateLocale(std::nullopt); }

  // Russian is the current language unless a test says otherwise, which is why the keep button
  // reads "Русский".
  bridge::Future<void> trigger(std::initializer_list<const char*> system, const char* current = "ru") {
    return offer_.offerOnce(host_.get(), prefs_.get(), systemOf(system), UiLocale{current, {}}, navigator_.seams());
  }

  // Declared first and so destroyed last: the folder outlives the prefs that write into it.
  QTemporaryDir dir_;
  std::filesystem::path file_;
  std::unique_ptr<QWidget> host_;
  std::unique_ptr<UiPrefs> prefs_;
  FakeOfferNavigator navigator_;
  DraftLanguageOffer offer_;
};

TEST_F(DraftLanguageOfferTest, KazakhSystemIsOfferedKazakhInKazakh) {
  auto over = trigger({"kk-KZ", "ru-RU"});
  // The dialog is shown within the trigger call itself, so no event loop pass is needed before
  // this check.
  ASSERT_EQ(navigator_.shown.size(), 1u);
  DraftLanguageOfferDialog* dialog = navigator_.shown[0];
  EXPECT_TRUE(offer_.offerRunning());
  const auto kk = texts::catalogueForLocale(QLocale("kk"));
  EXPECT_EQ(dialog->objectName(), "draft-offer");
  EXPECT_EQ(dialog->findChild<QLabel*>("draft-offer-title")->text(), texts::appLanguage(*kk));
  EXPECT_EQ(dialog->findChild<QLabel*>("draft-offer-body")->text(), texts::draftLanguageAvailable(*kk));
  EXPECT_EQ(dialog->findChild<QLabel*>("draft-offer-body")->textFormat(), Qt::PlainText);
  EXPECT_EQ(dialog->switchButton()->objectName(), "draft-offer-switch");
  EXPECT_EQ(dialog->switchButton()->text(), QString::fromUtf8("Қазақша"));
  EXPECT_EQ(dialog->keepButton()->objectName(), "draft-offer-keep");
  EXPECT_EQ(dialog->keepButton()->text(), QString::fromUtf8("Русский"));
  EXPECT_GE(dialog->width(), DraftLanguageOfferDialog::kMinWidth);
  EXPECT_LE(dialog->width(), DraftLanguageOfferDialog::kMaxWidth);
  // The switch comes first, the filled keep button last.
  EXPECT_LT(dialog->switchButton()->geometry().left(), dialog->keepButton()->geometry().left());

  QTest::mouseClick(dialog->switchButton(), Qt::LeftButton);
  spinEvents();
  EXPECT_TRUE(over.ready());
  EXPECT_TRUE(offer_.offerDone());
  EXPECT_FALSE(offer_.offerRunning());
  ASSERT_TRUE(prefs_->locale());
  EXPECT_EQ(prefs_->locale()->tag(), "kk");
  // The whole text is compared, so key order and the absence of other keys count as well.
  // Accepting writes both the chosen locale and the record.
  EXPECT_EQ(fileText(file_), R"({"locale":"kk","draftOffered":"kk"})");
}

TEST_F(DraftLanguageOfferTest, EscapeKeepsTheLanguageAndTheOfferNeverReturns) {
  trigger({"kk-KZ", "ru-RU"});
  ASSERT_EQ(navigator_.shown.size(), 1u);
  QTest::keyClick(navigator_.shown[0].data(), Qt::Key_Escape);
  spinEvents();
  EXPECT_TRUE(offer_.offerDone());
  // A refusal is not a choice of language: the locale stays null, and draftOffered alone stops the
  // next offer.
  EXPECT_FALSE(prefs_->locale());
  EXPECT_EQ(prefs_->draftOffered(), QString("kk"));
  EXPECT_EQ(fileText(file_), R"({"locale":null,"draftOffered":"kk"})");

  // The next run reads the record and offers nothing.
  UiPrefs nextRun(file_);
  // A second UiPrefs on the same file plays the restarted app; the record has to be loaded before
  // the offer can see it.
  auto loading = nextRun.load();
  spinEvents();
  ASSERT_TRUE(loading.ready());
  DraftLanguageOffer again;
  again.offerOnce(host_.get(), &nextRun, systemOf({"kk-KZ"}), UiLocale{"ru", {}}, navigator_.seams());
  // Still the one dialog from the start of the test: this offer ended as done without showing any.
  EXPECT_EQ(navigator_.shown.size(), 1u);
  EXPECT_TRUE(again.offerDone());
  // Another draft language as the first one is offered in its turn.
  DraftLanguageOffer other;
  other.offerOnce(host_.get(), &nextRun, systemOf({"uk-UA"}), UiLocale{"ru", {}}, navigator_.seams());
  // The record says "kk" and the draft is now "uk", so they don't match and a second dialog opens.
  EXPECT_EQ(navigator_.shown.size(), 2u);
}

TEST_F(DraftLanguageOfferTest, NothingIsOfferedWhenNotDue) {
  // In order: a draft language that isn't first, a first language for which no draft is found, no
  // system language at all, and a draft language whose user has already chosen German. Each row
  // must end as done, not merely show nothing.
  const struct {
    std::vector<const char*> system;
    const char* chosen;  // "" for none
  } cases[] = {{{"ru-RU", "kk-KZ"}, ""}, {{"iw-IL"}, ""}, {{}, ""}, {{"kk-KZ"}, "de"}};
  for (const auto& c : cases) {
    // New prefs for each row and no load(), so the only choice a row sees is the one it makes
    // itself.
    UiPrefs prefs(file_);
    if (*c.chosen) {
      auto setting = prefs.setLocale(UiLocale{c.chosen, {}});
      spinEvents();
    }
    DraftLanguageOffer offer;
    QList<UiLocale> system;
    for (const char* tag : c.system) system.push_back(*UiLocale::parse(tag));
    offer.offerOnce(host_.get(), &prefs, system, UiLocale{"en", {}}, navigator_.seams());
    EXPECT_TRUE(offer.offerDone());
    EXPECT_TRUE(navigator_.shown.empty());
  }
}

TEST_F(DraftLanguageOfferTest, WaitsWhileSomethingIsStackedAndOpensOneDialog) {
  // A stacked page is a delay, not an end: nothing is shown and `done` stays false, so the same
  // trigger works once the page is free.
  navigator_.stacked = true;
  trigger({"uk-UA"});
  EXPECT_FALSE(offer_.offerDone());
  EXPECT_TRUE(navigator_.shown.empty());

  navigator_.stacked = false;
  trigger({"uk-UA"});
  // Finds `running` set by the call before and returns without a dialog.
  trigger({"uk-UA"});
  EXPECT_EQ(navigator_.shown.size(), 1u);
  EXPECT_EQ(navigator_.shown[0]->keepButton()->text(), QString::fromUtf8("Русский"));
  EXPECT_EQ(navigator_.shown[0]->switchButton()->text(), QString::fromUtf8("Українська"));
}

TEST_F(DraftLanguageOfferTest, AHostThatGoesAwayRecordsNothing) {
  auto over = trigger({"kk-KZ"});
  ASSERT_EQ(navigator_.shown.size(), 1u);
  // The host's end settles the wait with no answer. `running` falls back, but nothing is marked
  // done or written, so the offer can come again.
  host_.reset();
  spinEvents();
  EXPECT_TRUE(over.ready());
  EXPECT_FALSE(offer_.offerDone());
  EXPECT_FALSE(offer_.offerRunning());
  EXPECT_FALSE(prefs_->draftOffered());
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// The host on a real router: nothing over "/splash", one offer one frame
// after the first page, answered through the router's dialog entry, and no
// further step once it is done.
TEST_F(DraftLanguageOfferTest, TheHostOffersOnlyOnAPageAndOnlyUntilAnswered) {
  RouterConfig config;
  config.routes.push_back({.path = "/", .builder = [](const RouteState&) { return new QLabel("Home"); }});
  config.routes.push_back({.path = "/splash", .builder = [](const RouteState&) { return new QLabel("Splash"); }});
  config.initialLocation = QStringLiteral("/splash");
  Router router(std::move(config));
  router.go(QStringLiteral("/splash"));
  // The frame hook only collects the steps, so the test decides when a frame passes.
  std::vector<std::function<void()>> frames;
  // The empty navigator makes the host build the one over the router, so routerDraftOfferNavigator
  // is covered here too.
  auto host = DraftLanguageOfferHost::attach(
      {.router = &router,
       .host = host_.get(),
       .prefs = prefs_.get(),
       .preferred = [] { return systemOf({"kk-KZ"}); },
       .current =
           [] {
             return UiLocale{"ru", {}};
           },
       .afterFrame = [&](std::function<void()> step) { frames.push_back(std::move(step)); },
       .navigator = {}});
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(frames.empty());  // over the splash page

  router.go(QStringLiteral("/"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(router.view()->findChild<DraftLanguageOfferDialog*>(), nullptr);  // nothing before the frame
  // Taken out of the vector first: a navigation during the step could push into `frames` while the
  // step is still running from it.
  auto step = std::move(frames[0]);
  frames.clear();
  step();
  auto* dialog = router.view()->findChild<DraftLanguageOfferDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(host->offer().offerRunning());
  QTest::mouseClick(dialog->keepButton(), Qt::LeftButton);
  // The answer travels through the router's pop and two futures, so this waits for the condition
  // itself.
  ASSERT_TRUE(testing::runUntil([&] { return host->offer().offerDone(); }));
  EXPECT_EQ(prefs_->draftOffered(), QStringLiteral("kk"));

  // The listener is still on the router, but check() now returns before it queues a step.
  frames.clear();
  router.go(QStringLiteral("/"));
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(DraftLanguageOfferHost::attach({.router = &router, .host = host_.get()}), nullptr);  // no prefs
}

TEST(DraftLanguageOfferGrab, TheKazakhOfferInBothLooks) {
  testing::ensureQtApp();
  // The builder returns the whole screen, so the picture shows the dialog where the router places
  // it. Nobody answers it, so the dialog's future is dropped.
  expectDialogGrabs(QStringLiteral("draft-language-offer"), [] {
    auto* screen = new RouterTestScreen;
    QCoreApplication::processEvents();
    (void)screen->router->showDialog(showDraftLanguageOffer(UiLocale{"en", {}}, UiLocale{"kk", {}}),
                                     Router::DialogOptions{.barrierDismissible = false});
    return static_cast<QWidget*>(screen);
  });
}

}  // namespace
}  // namespace vexo::app::shell
