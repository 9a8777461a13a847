/*
 * Drives a real ProblemReportScreen through its build, send, save and copy paths over fakes, and
 * grabs its pictures. The fixture makes a service from fake inputs, a scripted post and a scratch
 * queue; a host then puts that service in a provider scope, builds the screen under it and shows
 * the root, which starts the build. Since building and sending finish on the event loop, tests
 * poll with runUntil for a state or a notice before they look at widgets. Widgets are found by
 * object name, so those names are part of what is tested. Time moves only where a test advances a
 * manual clock.
 */
#include "app/diagnostics/report/problem_report_screen.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include "app/diagnostics/report/report_test_support.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/control/save_text_as.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::app::diagnostics {
namespace {

using app::testing::ManualClock;
using report_test_support::FakeReportInputs;
using report_test_support::fakeSources;
using tunnels::DeliveryResult;

std::shared_ptr<const texts::AppLocalizations> english() {
  return std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue());
}

// A root with the English texts, the provider tree and the messenger.
struct ReportHost {
  // The order matters: texts and scope are attached to the root before the screen is made under
  // it, and the messenger is registered under the app's key before show() starts the build, so
  // everything the page may look up is already there.
  explicit ReportHost(std::shared_ptr<ProblemReportService> service,
                      std::optional<common::ReportContext> context = std::nullopt, tunnels::SaveTextAs saveAs = {}) {
    app::testing::ensureQtApp();
    root = new QWidget;
    root->resize(800, 600);
    shell::provideLocalizedTexts(root, english());
    scope.provide(std::move(service));
    // Without a saveAs the scope gets no slot at all, so just the save test replaces the save-as
    // dialog.
    if (saveAs) scope.provide(std::make_shared<tunnels::SaveTextAsSlot>(tunnels::SaveTextAsSlot{saveAs}));
    shell::attachScope(root, &scope);
    auto* layout = new QVBoxLayout(root);
    screen = new ProblemReportScreen(std::move(context), root);
    layout->addWidget(screen);
    messenger = std::make_unique<shell::ScaffoldMessenger>(root, clock);
    shell::appScaffoldMessengerKey().attach(messenger.get());
    root->show();
  }
  // The messenger is unregistered before it dies, so the app-wide key never keeps a dangling
  // pointer into the next test. The root, and the screen with it, goes next; the scope is a member
  // and is destroyed after this body, so it outlives the widgets that use it.
  ~ReportHost() {
    shell::appScaffoldMessengerKey().detach(messenger.get());
    messenger.reset();
    delete root;
  }
  // The text of the snack bar now showing. No bar gives nullopt, and so does a bar without the
  // named label.
  std::optional<QString> notice() const {
    QWidget* shown = messenger->currentWidget();
    if (!shown) return std::nullopt;
    const auto* label = shown->findChild<QLabel*>(QStringLiteral("snackBarContent"));
    return label ? std::optional<QString>(label->text()) : std::nullopt;
  }
  QString labelText(const char* name) const {
    const auto* label = screen->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
  }

  // This clock times the snack bars and nothing else. The fixture has another one for the sources
  // and the sender, so advancing one leaves the other where it was.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  shell::ProviderScope scope;
  QWidget* root = nullptr;
  ProblemReportScreen* screen = nullptr;
  std::unique_ptr<shell::ScaffoldMessenger> messenger;
};

// Posts answer with the scripted statuses; a status of 0 throws.
struct ScriptedPost {
  // Used up from the front, one for each post; once empty, posts answer 204. With {400} the first
  // post gets 400 and the second 204.
  std::vector<int> statuses;
  // Nothing clears this, so over several sends the front stays the body of the first one.
  std::vector<std::string> bodies;
  tunnels::PostJsonFn fn() {
    // The function holds a pointer to this object, which must therefore stay in place for as long
    // as a sender may post.
    return [this](const QUrl&, const std::vector<tunnels::PostHeader>&, const QByteArray& body) {
      bodies.push_back(body.toStdString());
      const int status = statuses.empty() ? 204 : statuses.front();
      if (!statuses.empty()) statuses.erase(statuses.begin());
      if (status == 0)
        return bridge::Future<int>::failure(std::make_exception_ptr(tunnels::ReportPostError("HostNotFoundError")));
      // The answer is ready at once, while the 0 case hands its error over inside the future
      // instead of throwing out of the call.
      return report_test_support::readyValue(status);
    };
  }
};

class ProblemReportScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { app::testing::ensureQtApp(); }
  // A report with log lines, a crash and a connection's shape.
  std::shared_ptr<ProblemReportService> readyService() {
    auto inputs = std::make_shared<FakeReportInputs>();
    inputs->lines = {"[INFO] connecting to 203.0.113.9:443", "[WARN] handshake slow",
                     "[ERROR] dial tcp 203.0.113.9:443: i/o timeout"};
    inputs->crash = "thread 'main' panicked at src/lib.rs:12:5";
    // In order: protocol, transport, TLS mode, fingerprint, flow, ALPN. Here the last two are
    // absent.
    inputs->shape = tunnels::ReportShape{"vless", "ws", "reality", "chrome", std::nullopt, std::nullopt};
    return service(inputs);
  }
  // Builds a service whose sources and sender share the fixture's clock. Callers may swap single
  // parts, such as the queue, the sender or a source, as long as they do so before a host shows
  // the page and its build begins.
  std::shared_ptr<ProblemReportService> service(const std::shared_ptr<FakeReportInputs>& inputs) {
    auto s = std::make_shared<ProblemReportService>();
    s->sources = fakeSources(inputs, clock);
    s->sender = std::make_shared<tunnels::ReportSender>(
        tunnels::ReportSenderSettings{"https://reports.example/v1/report",
                                      "abcdefghijABCDEFGHIJ0123456789-_abcdefghijk"},
        clock, post.fn(), [](const std::string&) {});
    s->queue = tunnels::DiagnosticsQueue::open(dir.path());
    // Filling this keeps copies out of the system clipboard and lets a test compare the text.
    s->copyText = [this](const QString& text) { copied = text; };
    return s;
  }
  // Pumps events until the page is ready. A page that ends in the failed state never meets the
  // condition, so the callers assert the result.
  static bool ready(const ReportHost& host) {
    return app::testing::runUntil([&] { return host.screen->state() == ProblemReportScreen::State::ready; });
  }

  // The service's lambdas point into these members. Hosts are locals of the test bodies, so they
  // are gone before the fixture is.
  engine::test_support::ScratchDir dir{"report-screen"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScriptedPost post;
  // The arguments of one save-as call, with the extensions joined by commas.
  struct Saved {
    QString extensions, title, fileName, text;
  };
  std::vector<Saved> saved;
  QString copied;
};

TEST_F(ProblemReportScreenTest, ReadyPageShowsTheTableLogsAndCrashOfTheReport) {
  auto inputs = std::make_shared<FakeReportInputs>();
  inputs->lines = report_test_support::stampedLines(800);
  inputs->crash = "thread panicked";
  // The fifth value is the flow. It is set here, yet the expected rows have no line for it.
  inputs->shape = tunnels::ReportShape{"vless", std::nullopt, std::nullopt, std::nullopt, "xtls", std::nullopt};
  ReportHost host(service(inputs), common::ReportContext::connectFailed("handshake timed out"));
  ASSERT_TRUE(ready(host));
  std::vector<std::pair<QString, QString>> rows;
  const auto keys = host.screen->findChildren<QLabel*>(QStringLiteral("reportDetailKey"));
  const auto values = host.screen->findChildren<QLabel*>(QStringLiteral("reportDetailValue"));
  // Keys and values are two separate lists paired by position, so equal lengths are asserted
  // before the loop indexes both.
  ASSERT_EQ(keys.size(), values.size());
  for (qsizetype i = 0; i < keys.size(); ++i) rows.emplace_back(keys[i]->text(), values[i]->text());
  // A shape with only a protocol shows only that row of it.
  EXPECT_EQ(rows, (std::vector<std::pair<QString, QString>>{{"app", "1.4.0 (1.0.8.14) beta"},
                                                            {"platform", "windows 10.0.22631"},
                                                            {"backend", "clash"},
                                                            {"protocol", "vless"},
                                                            {"error", "ConnectFailed"},
                                                            {"tunnels", "5"},
                                                            {"subscriptions", "2"}}));
  // Masked, because a label's alignment also carries its vertical flags.
  EXPECT_EQ(values.front()->alignment() & Qt::AlignRight, Qt::AlignRight);
  // 800 lines went in, and the page shows the 500 that the report keeps.
  EXPECT_EQ(host.labelText("reportLogs").split(QLatin1Char('\n')).size(), 500);
  EXPECT_EQ(host.labelText("reportCrash"), QStringLiteral("thread panicked"));
  EXPECT_EQ(host.labelText("reportIntro"),
            QStringLiteral("This is sent to the developer. 0 secret values were removed. Nothing leaves your device "
                           "until you tap Send."));
  // A label left on Qt's automatic format could render a log line that looks like markup as rich
  // text, and the user would no longer see exactly what is sent.
  for (QLabel* label : host.screen->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST_F(ProblemReportScreenTest, NoContextNoErrorRowNoLogsNoCrash) {
  auto inputs = std::make_shared<FakeReportInputs>();
  inputs->lines = {};
  ReportHost host(service(inputs));
  ASSERT_TRUE(ready(host));
  for (QLabel* key : host.screen->findChildren<QLabel*>(QStringLiteral("reportDetailKey")))
    EXPECT_NE(key->text(), QStringLiteral("error"));
  EXPECT_EQ(host.labelText("reportLogs"), QStringLiteral("(no log lines)"));
  // Without a crash the label is not created at all, whereas empty logs keep their label and show
  // a placeholder text.
  EXPECT_EQ(host.screen->findChild<QLabel*>(QStringLiteral("reportCrash")), nullptr);
}

TEST(ReportIntroText, DroppedLinesOnlyWhenThereAreAny) {
  app::testing::ensureQtApp();
  const auto l = english();
  // Zero dropped lines leave the whole clause out, while the count of removed values is shown even
  // when it is zero, as the ready page's test expects.
  EXPECT_EQ(reportIntroText(*l, 3, 0),
            "This is sent to the developer. 3 secret values were removed. Nothing leaves your device until you tap "
            "Send.");
  EXPECT_EQ(reportIntroText(*l, 3, 2),
            "This is sent to the developer. 3 secret values were removed, 2 line(s) dropped. Nothing leaves your "
            "device until you tap Send.");
}

// Runs one full send for each kind of answer: type a note, click, read the notice, read the queue,
// then let the notice run out. A refusal such as 400 is final and leaves the queue empty; 429, 503
// and a failed post each leave one item.
TEST_F(ProblemReportScreenTest, EachSendOutcomeShowsItsTextForEightSecondsAndOnlyRetryableIsQueued) {
  struct Case {
    int status;  // 0: the post throws
    const char* text;
    bool queued;
  };
  const Case cases[] = {
      {204, "Report sent — thank you", false},
      {400, "Rejected by the server", false},
      {429, "Queued — the server was unavailable, will retry", true},
      {503, "Queued — the server was unavailable, will retry", true},
      {0, "Queued — will retry. Reason: HostNotFoundError", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A queue folder for each case, so an item kept by the 429 case cannot be counted in the 503
    // case.
    engine::test_support::ScratchDir own("report-send");
    auto s = service(std::make_shared<FakeReportInputs>());
    s->queue = tunnels::DiagnosticsQueue::open(own.path());
    // One status for the single post this case makes.
    post.statuses = {c.status};
    ReportHost host(s);
    ASSERT_TRUE(ready(host));
    host.screen->noteField()->setPlainText(QStringLiteral("it broke at home"));
    host.screen->sendButton()->click();
    ASSERT_TRUE(app::testing::runUntil([&] { return host.notice().has_value(); }));
    EXPECT_EQ(*host.notice(), QString::fromUtf8(c.text));
    // The button must be usable again by the time the notice is up, whatever the outcome was.
    EXPECT_TRUE(host.screen->sendButton()->isEnabled());
    const auto queued = s->queue->readAll();
    ASSERT_TRUE(app::testing::runUntil([&] { return queued.ready(); }));
    EXPECT_EQ(queued.get().size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_EQ(queued.get()[0]["userNote"], "it broke at home");
    }
    // The notice lasts 8000 ms. At 7900 it must still be there, and 200 more make 8100, just past
    // the end. Pending events run before the first check, so a bar that was due too early would
    // already be gone.
    host.clock->advance(std::chrono::milliseconds(7900));
    app::testing::runPending();
    EXPECT_TRUE(host.notice().has_value());
    host.clock->advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(app::testing::runUntil([&] { return !host.notice().has_value(); }));
  }
  // The note went as typed.
  ASSERT_FALSE(post.bodies.empty());
  // The posted body wraps the report under "report", while a queued item, read above, is the bare
  // report with the note at its top level. The front body belongs to the 204 case.
  EXPECT_EQ(QueueItem::parse(post.bodies.front())["report"]["userNote"], "it broke at home");
}

TEST_F(ProblemReportScreenTest, ABusyPageSendsOnce) {
  auto s = service(std::make_shared<FakeReportInputs>());
  // Left unanswered until the second send() has been made, which keeps the first one in flight. It
  // is declared ahead of the host, so it outlives the page waiting on it.
  bridge::Promise<int> answer;
  s->sender = std::make_shared<tunnels::ReportSender>(
      tunnels::ReportSenderSettings{"https://reports.example/v1/report", "abcdefghijABCDEFGHIJ0123456789-_abcdefghijk"},
      clock, [&](const QUrl&, const std::vector<tunnels::PostHeader>&, const QByteArray&) { return answer.future(); },
      [](const std::string&) {});
  ReportHost host(s);
  ASSERT_TRUE(ready(host));
  host.screen->send();
  // Checked without running the event loop: send() must set busy before it first waits.
  EXPECT_TRUE(host.screen->busy());
  EXPECT_FALSE(host.screen->sendButton()->isEnabled());
  // Called directly, because a click on the disabled button would do nothing and never reach
  // send().
  host.screen->send();
  answer.set_value(204);
  ASSERT_TRUE(app::testing::runUntil([&] { return !host.screen->busy(); }));
  // Read without another wait, so the notice has to be up once busy has fallen.
  EXPECT_EQ(*host.notice(), QStringLiteral("Report sent — thank you"));
}

TEST_F(ProblemReportScreenTest, SaveAndCopyTakeTheIndentedReportWithTheNote) {
  ReportHost host(service(std::make_shared<FakeReportInputs>()), std::nullopt,
                  [this](QWidget*, QStringList extensions, QString title, QString fileName, QString text) {
                    // Records the request and answers with a path; no file is written.
                    saved.push_back({extensions.join(","), title, fileName, text});
                    return report_test_support::readyValue(std::optional<QString>(QStringLiteral("/tmp/x.json")));
                  });
  ASSERT_TRUE(ready(host));
  // The note is typed after the report was built, so saving and copying must merge it in at the
  // moment they run.
  host.screen->noteField()->setPlainText(QStringLiteral("note"));
  host.screen->findChild<QPushButton*>(QStringLiteral("reportSave"))->click();
  ASSERT_TRUE(app::testing::runUntil([&] { return !saved.empty(); }));
  EXPECT_EQ(saved[0].extensions, QStringLiteral("json"));
  EXPECT_EQ(saved[0].title, QStringLiteral("Save report"));
  // The name carries the report's id, which the fake sources fix.
  EXPECT_EQ(saved[0].fileName, QStringLiteral("vexo-report-6f1c2a9e-0d7b-4c1e-9a55-3b2f8e4d7c10.json"));
  EXPECT_TRUE(saved[0].text.startsWith(QStringLiteral("{\n  \"reportId\"")));
  EXPECT_TRUE(saved[0].text.contains(QStringLiteral("\"userNote\": \"note\"")));
  host.screen->findChild<QPushButton*>(QStringLiteral("reportCopy"))->click();
  // Compared right after the click: copying is done before the click returns, and it gives the
  // very text that was saved.
  EXPECT_EQ(copied, saved[0].text);
}

TEST_F(ProblemReportScreenTest, AFailedBuildShowsWhyAndOffersNothingToSend) {
  auto s = service(std::make_shared<FakeReportInputs>());
  // Swapped in before the host exists, so the first build already meets the error.
  s->sources.lastLogLines = [](std::size_t) -> std::vector<std::string> {
    throw std::runtime_error("the log is gone");
  };
  ReportHost host(s);
  ASSERT_TRUE(app::testing::runUntil([&] { return host.screen->state() == ProblemReportScreen::State::failed; }));
  EXPECT_TRUE(host.labelText("reportFailedText").startsWith(QStringLiteral("Could not build a report: ")));
  // The send button belongs to the ready page, which a failed build never creates; the accessor
  // therefore gives null.
  EXPECT_EQ(host.screen->sendButton(), nullptr);
  EXPECT_TRUE(post.bodies.empty());
}

// The screen over the service, as the screenshots show it.
QWidget* reportRoot(std::shared_ptr<ProblemReportService> service,
                    std::shared_ptr<const texts::AppLocalizations> catalogue) {
  // The caller owns the root. The scope has to outlive this function, so it sits on the heap and
  // is deleted when the root signals its destruction.
  auto* root = new QWidget;
  shell::provideLocalizedTexts(root, std::move(catalogue));
  auto* scope = new shell::ProviderScope;
  scope->provide(std::move(service));
  shell::attachScope(root, scope);
  QObject::connect(root, &QObject::destroyed, [scope] { delete scope; });
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new ProblemReportScreen(common::ReportContext::connectFailed("timed out"), root));
  return root;
}

TEST_F(ProblemReportScreenTest, Screenshots) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(360, 600), QSize(1280, 720)};
  struct Shot {
    const char* name;
    // A factory rather than a service, so each root that is built gets its own.
    std::function<std::shared_ptr<ProblemReportService>()> make;
  };
  // Never answered. The build that waits for these targets stays suspended, which holds the page
  // in its building state for the picture.
  auto pending = std::make_shared<bridge::Promise<std::vector<bridge::RedactionTarget>>>();
  const Shot shots[] = {
      {"problem-report-ready", [&] { return readyService(); }},
      {"problem-report-failed",
       [&] {
         auto s = service(std::make_shared<FakeReportInputs>());
         s->sources.lastLogLines = [](std::size_t) -> std::vector<std::string> {
           throw std::runtime_error("the log is gone");
         };
         return s;
       }},
      {"problem-report-building",
       [&] {
         auto s = service(std::make_shared<FakeReportInputs>());
         s->sources.redactionTargets = [pending] { return pending->future(); };
         return s;
       }},
  };
  for (const Shot& shot : shots) {
    const QStringList written = app::testing::grabScreens(
        QString::fromLatin1(shot.name), [&] { return reportRoot(shot.make(), english()); }, looks, sizes);
    // Two looks times two sizes.
    EXPECT_EQ(written.size(), 4) << shot.name;
  }
}

// In Arabic the screen is mirrored; the log lines and the crash it will send
// keep their left-to-right order.
TEST_F(ProblemReportScreenTest, TheArabicScreenIsMirroredItsLogLinesAreNot) {
  // Wraps each theme's look in one that also shows the root, waits for the ready page and notes
  // three layout directions. They are read inside the look because that is where the test has the
  // live root at hand.
  std::vector<testing::GrabLook> looks;
  std::vector<std::array<Qt::LayoutDirection, 3>> directions;
  for (const testing::GrabLook& look : shell::themeGrabLooks())
    looks.push_back(
        {look.name, [&, apply = look.apply](QWidget* root) {
           apply(root);
           root->show();
           // A failed ASSERT leaves this lambda, not the test. The look then adds no entry, and
           // the final comparison fails too.
           ASSERT_TRUE(app::testing::runUntil(
               [&] { return root->findChild<ProblemReportScreen*>()->state() == ProblemReportScreen::State::ready; }));
           const auto direction = [root](const char* name) {
             const auto* w = root->findChild<QWidget*>(QString::fromLatin1(name));
             // Auto stands for a widget that was not found; it equals neither expected direction,
             // so a missing label cannot pass.
             return w ? w->layoutDirection() : Qt::LayoutDirectionAuto;
           };
           directions.push_back({direction("reportIntro"), direction("reportLogs"), direction("reportCrash")});
         }});
  const std::array sizes{QSize(360, 600)};
  const QStringList files = app::testing::grabScreensIn(
      QStringLiteral("ar"), QStringLiteral("problem-report-ready"),
      [&] { return reportRoot(readyService(), texts::catalogueForLocale(QLocale(QStringLiteral("ar")))); }, looks,
      sizes);
  EXPECT_EQ(files.size(), 2);
  // One entry for each look: the intro is mirrored, the logs and the crash are not.
  EXPECT_EQ(directions,
            (std::vector<std::array<Qt::LayoutDirection, 3>>(2, {Qt::RightToLeft, Qt::LeftToRight, Qt::LeftToRight})));
}

}  // namespace
}  // namespace vexo::app::diagnostics
