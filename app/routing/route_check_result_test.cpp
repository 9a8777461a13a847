/*
 * Pins the texts the route check's result gives in English and the widget that shows them. The
 * first tests call the free functions for labels, headlines and unchecked lines directly; the
 * later ones build the widget from hint, error and verdict results, and the last grabs it in the
 * theme looks beside the routing problem views. The cases share one label list and pick entries by
 * index, so a change to that list moves expectations in several tests. The widgets get their texts
 * through a parent that carries the catalogue.
 */
#include "app/routing/route_check_result.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include <memory>
#include <stdexcept>

#include "app/routing/routing_problem_views.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

using common::CheckReason;
using common::RouteCheckAnswer;
using common::RuleActionUi;

class RouteCheckResultTest : public ::testing::Test {
 protected:
  // Qt needs an application object before the first widget is constructed, so it is set up before
  // a test body runs.
  RouteCheckResultTest() { testing::ensureQtApp(); }
  std::unique_ptr<texts::AppLocalizations> l_ = ::vexo::app::testing::testCatalogue();

  // A root with the English catalogue, as the app root would give.
  std::unique_ptr<QWidget> root() {
    auto w = std::make_unique<QWidget>();
    shell::provideLocalizedTexts(w.get(),
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    return w;
  }
};

// Each entry takes another path: a plain label whose blanks are trimmed, an address with a host,
// and an address without one. An index from 3 up has no label and falls back to its number.
const std::vector<std::string> kLabels{"  GEOSITE,ads  ", "https://lists.example.org/ru.txt", "file:///no-host"};

TEST_F(RouteCheckResultTest, RuleLabelsNumberMissingOnesAndNameListsByHost) {
  // Index 12 lies past the three labels and reads #13, one more than the index. Index -1 reads #0
  // by the same sum, so a negative index must not reach into the vector.
  const struct {
    std::int64_t index;
    const char* text;
  } cases[] = {{0, "GEOSITE,ads"}, {1, "list from lists.example.org"}, {2, "list from <url>"}, {12, "#13"}, {-1, "#0"}};
  for (const auto& c : cases) EXPECT_EQ(ruleLabelText(*l_, kLabels, c.index), QString::fromUtf8(c.text)) << c.index;
}

TEST_F(RouteCheckResultTest, HeadlinesByActionCatchAllAndComss) {
  // An empty index stands for the catch-all. In the last row index 0 has a label, yet the headline
  // does not name it: the comss flag takes precedence over the rule.
  const struct {
    std::optional<std::int64_t> index;
    RuleActionUi action;
    bool comss;
    const char* text;
  } cases[] = {{0, RuleActionUi::block, false, "Blocked: rule GEOSITE,ads"},
               {1, RuleActionUi::direct, false, "Direct: rule list from lists.example.org"},
               {12, RuleActionUi::proxy, false, "Through the proxy: rule #13"},
               {std::nullopt, RuleActionUi::direct, false, "Everything else: direct"},
               // Only direct has its own word at the catch-all.
               {std::nullopt, RuleActionUi::block, false, "Everything else: through the proxy"},
               {std::nullopt, RuleActionUi::proxy, false, "Everything else: through the proxy"},
               {0, RuleActionUi::direct, true,
                "Direct via Comss: the rules of “AI services via Comss” come before the preset's"}};
  for (const auto& c : cases) {
    RouteCheckAnswer answer{c.index, c.action, {}, c.comss};
    EXPECT_EQ(routeCheckHeadline(*l_, answer, kLabels), QString::fromUtf8(c.text)) << c.text;
  }
}

TEST_F(RouteCheckResultTest, UncheckedRulesGroupByReasonInFirstOrderWithTwoNamesAndMore) {
  RouteCheckAnswer answer;
  // The deciding rule takes no part in the expected lines; they come from the steps alone.
  answer.ruleIndex = 20;
  // Neither rule has a label, so they show as index plus one: 3 and 4 become #4 and #5.
  for (std::int64_t i : {3, 4}) answer.steps.push_back({i, CheckReason::portNotGiven});
  // Five rules share this reason. The first two are named, #6 and #7, and the other three are
  // counted as "and 3 more".
  for (std::int64_t i : {5, 6, 7, 8, 9}) answer.steps.push_back({i, CheckReason::processRule});
  // Rule 1 comes after higher indexes on purpose: its line stays third, because lines follow the
  // first occurrence of a reason and not the rule number.
  answer.steps.push_back({1, CheckReason::mrsList});
  // The expected line for this reason carries no rule label, so rule 10 appears nowhere in the
  // output.
  answer.steps.push_back({10, CheckReason::decidedAfterLookup});
  answer.steps.push_back({11, CheckReason::other});
  EXPECT_EQ(
      uncheckedRuleLines(*l_, answer, kLabels),
      (QStringList{QStringLiteral("Port rules — add a port (host:port) to check them: #4, #5"),
                   QStringLiteral("Process rules, which do not apply to an address: #6, #7 and 3 more"),
                   QStringLiteral("Lists in mrs format, which the check does not read: list from lists.example.org"),
                   QStringLiteral("Decided by its address, looked up through the tunnel"),
                   QStringLiteral("Rules the check could not evaluate: #12")}));
}

TEST_F(RouteCheckResultTest, TheViewShowsHintsErrorsAndTheVerdictCard) {
  // Declared before the views, which are its children on the stack. Locals die in reverse order,
  // so each view leaves its parent first; otherwise the parent's destructor would delete an object
  // it did not allocate.
  auto host = root();
  const struct {
    RouteCheckModel::Result result;
    const char* message;
  } problems[] = {
      {RouteCheckModel::Invalid{common::CheckInputError::empty}, "Enter a domain, an IP or host:port"},
      {RouteCheckModel::Invalid{common::CheckInputError::badPort}, "A port is a number from 1 to 65535"},
      {RouteCheckModel::Invalid{common::CheckInputError::notAnAddress}, "Not a domain, an IP or host:port"},
      {RouteCheckModel::Failed{std::make_exception_ptr(std::runtime_error("boom"))}, "Could not check: boom"}};
  for (const auto& p : problems) {
    RouteCheckResult view(p.result, kLabels, host.get());
    EXPECT_FALSE(view.isVerdict());
    EXPECT_EQ(view.messageText(), QString::fromUtf8(p.message));
  }

  // Without steps there is neither an intro nor a line, so the card is its headline alone.
  RouteCheckResult bare(RouteCheckModel::Explained{RouteCheckAnswer{0, RuleActionUi::block, {}, false}, {}}, kLabels,
                        host.get());
  EXPECT_TRUE(bare.isVerdict());
  EXPECT_EQ(bare.headlineText(), QStringLiteral("Blocked: rule GEOSITE,ads"));
  EXPECT_TRUE(bare.lineTexts().isEmpty());

  // A hostile label stays text, never markup.
  RouteCheckResult lines(
      RouteCheckModel::Explained{RouteCheckAnswer{0, RuleActionUi::proxy, {{0, CheckReason::notDownloaded}}, false},
                                 {}},
      {"<b>x</b>"}, host.get());
  EXPECT_EQ(lines.headlineText(), QStringLiteral("Through the proxy: rule <b>x</b>"));
  EXPECT_EQ(lines.lineTexts(), (QStringList{QStringLiteral("Unless an earlier rule that could not be checked applies:"),
                                            QStringLiteral("Not downloaded yet: <b>x</b>")}));
  // QLabel's default format guesses from the content and would render <b>x</b> as bold. Checking
  // the labels found under the view also covers ones added to the card later.
  for (QLabel* label : lines.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // A fifth of 200 is 40, below the floor, so 72 holds; a fifth of 800 is 160 and wins.
  EXPECT_EQ(uncheckedLinesMaxHeight(200), 72);
  EXPECT_EQ(uncheckedLinesMaxHeight(800), 160);
}

TEST_F(RouteCheckResultTest, Screenshots) {
  const auto looks = shell::themeGrabLooks();
  const QStringList files = testing::grabScreens(
      "route-check-result",
      [] {
        auto* root = new QWidget;
        shell::provideLocalizedTexts(
            root, std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
        auto* column = new QVBoxLayout(root);
        column->setContentsMargins(16, 16, 16, 16);
        // Queued, so the children are built when the event loop turns, after the builder has
        // returned the root. The root is also the context object: if it is destroyed first, the
        // call is dropped.
        QMetaObject::invokeMethod(
            root,
            [root, column] {
              // Gives a card with two reasons: five process rules, shortened to two names and "3
              // more", and rule 2, whose address has no host.
              RouteCheckAnswer answer{1, RuleActionUi::direct, {}, false};
              for (std::int64_t i : {5, 6, 7, 8, 9}) answer.steps.push_back({i, CheckReason::processRule});
              answer.steps.push_back({2, CheckReason::notDownloaded});
              column->addWidget(new RouteCheckResult(RouteCheckModel::Explained{answer, {}}, kLabels, root));
              column->addWidget(new RouteCheckResult(
                  RouteCheckModel::Explained{RouteCheckAnswer{std::nullopt, RuleActionUi::proxy, {}, false}, {}},
                  kLabels, root));
              column->addWidget(new RouteCheckResult(
                  RouteCheckModel::Explained{RouteCheckAnswer{0, RuleActionUi::block, {}, false}, {}}, kLabels, root));
              column->addWidget(
                  new RouteCheckResult(RouteCheckModel::Invalid{common::CheckInputError::badPort}, kLabels, root));
              column->addWidget(new RoutingProblemsHeader(3, new QPushButton(QStringLiteral("Hide")), root));
              // One issue with a source role and no detail, one with both, and one with a detail
              // but no role. Only the first has the key that is passed to the lines below as the
              // database address.
              const tunnels::RoutingIssue issues[] = {
                  {tunnels::RoutingIssueKind::downloadFailed, "https://geo.example/country.mmdb", "geo.example",
                   bridge::SourceRole::geoip, std::nullopt},
                  {tunnels::RoutingIssueKind::missingAtConnect, "https://lists.example.org/ru.txt", "lists.example.org",
                   bridge::SourceRole::list, std::string("HTTP 404")},
                  {tunnels::RoutingIssueKind::entrySkipped, "abc (bad port)", "abc", std::nullopt,
                   std::string("bad port")}};
              for (const auto& issue : issues)
                column->addWidget(new RoutingProblemLine(issue, "https://geo.example/country.mmdb", root));
              auto issuesModel = std::make_shared<RoutingIssuesModel>();
              issuesModel->add(issues[1]);
              auto* icon = new QPushButton(QStringLiteral("Routing"));
              auto* dot = new RoutingProblemsDot(issuesModel, icon, root);
              column->addWidget(dot, 0, Qt::AlignLeft);
              column->addStretch(1);
              // A child created under a parent that is already visible starts hidden, so the
              // direct children are shown by hand. Activating the layout then places them at once
              // instead of on a later layout event.
              for (QWidget* child : root->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->show();
              column->activate();
            },
            Qt::QueuedConnection);
        return root;
      },
      looks);
  EXPECT_EQ(files.size(), 4);
}

}  // namespace
}  // namespace vexo::app::routing
