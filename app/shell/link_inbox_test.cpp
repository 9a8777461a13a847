/*
 * Tests the path of a link from channel value to import route, one stage at a time. Value parsing
 * and the queue are tested alone; the fixture then joins the app and host ends of a messenger
 * link, with the test playing the host, to check the inbox; the last test runs a real router from
 * splash to import. Delivery over the link is asynchronous, so the tests pump events until a
 * condition holds.
 */
#include "app/shell/link_inbox.hpp"

#include <gtest/gtest.h>

#include <QLabel>

#include "app/shell/route_table.hpp"
#include "app/shell/router.hpp"
#include "app/testing/qt_test_app.hpp"
#include "uikit/qt_executor.hpp"

namespace vexo::app::shell {
namespace {

using uikit::Value;

TEST(LinkValues, OnlyNonBlankTextIsALink) {
  struct Case {
    Value value;
    std::optional<QString> link;
  };
  const Case cases[] = {
      {Value("clash://install-config?url=x"), QStringLiteral("clash://install-config?url=x")},
      {Value("  vexotunnel://a \n"), QStringLiteral("vexotunnel://a")},
      {Value(" \t\n "), std::nullopt},
      {Value(""), std::nullopt},
      {Value(), std::nullopt},
      {Value(std::int32_t{5}), std::nullopt},
      {Value(uikit::ValueList{Value("clash://x")}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(linkFromValue(c.value), c.link);
  std::vector<QString> got;
  auto deliver = [&](const QString& l) { got.push_back(l); };
  // The other method carries usable text too, so only the method name can be what rejects it.
  handleLinksCall({"other", Value("clash://a")}, deliver);
  handleLinksCall({"link", Value("clash://b")}, deliver);
  EXPECT_EQ(got, std::vector<QString>{QStringLiteral("clash://b")});
}

TEST(PendingLinksQueue, HoldsInOrderUntilTheHandlerThenDeliversAtOnce) {
  PendingLinks queue;
  queue.add(QStringLiteral("1"));
  queue.add(QStringLiteral("2"));
  std::vector<QString> got;
  queue.setHandler([&](const QString& l) { got.push_back(l); });
  EXPECT_TRUE(queue.pending().empty());
  // Added after the handler is set, so it must arrive without passing through the queue.
  queue.add(QStringLiteral("3"));
  EXPECT_EQ(got, (std::vector<QString>{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
}

class LinkInboxTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureQtApp(); }
  // The desktop side answers "takePending" with `answer` (or leaves the
  // channel without a handler).
  void serve(std::optional<Value> answer, bool platformError = false) {
    // Without an answer or an error to give, no handler is installed and the host side stays
    // silent.
    if (!answer && !platformError) return;
    uikit::MethodChannel(link_.host(), kLinksChannel)
        .set_method_call_handler([this, answer, platformError](const uikit::MethodCall& call, uikit::MethodResult r) {
          if (call.method != "takePending") return r.not_implemented();
          ++asked_;
          if (platformError) return r.error("E_QUEUE", "clash://secret-token@host/x");
          // A link sent while the answer is in flight arrives before it.
          uikit::MethodChannel(link_.host(), kLinksChannel).invoke_method("link", Value("clash://early"));
          r.success(*answer);
        });
  }
  // The order matters: the executor is built on the context and the link on the executor, and they
  // are destroyed in reverse.
  QObject context_;
  uikit::QtExecutor executor_{&context_};
  uikit::MessengerLink link_{executor_};
  int asked_ = 0;
};

TEST_F(LinkInboxTest, ArrivalOrderLinkBeforeTheAnswerAndBlanksDropped) {
  serve(Value(uikit::ValueList{Value("clash://one"), Value(std::int32_t{7}), Value("   "), Value(" clash://two ")}));
  std::vector<QString> got;
  LinkInbox inbox(link_.app(), [&](const QString& l) { got.push_back(l); });
  inbox.start();
  ASSERT_TRUE(testing::runUntil([&] { return got.size() == 3; }));
  // start() must ask for the waiting links exactly once.
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(got, (std::vector<QString>{QStringLiteral("clash://early"), QStringLiteral("clash://one"),
                                       QStringLiteral("clash://two")}));
}

TEST_F(LinkInboxTest, NullAnswerMissingHandlerAndPlatformErrorDeliverNothing) {
  // Variant 0 answers null, variant 1 has no host handler, and variant 2 answers with an error.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    // A fresh link for each variant keeps a handler from one round out of the next.
    uikit::MessengerLink link(executor_);
    if (variant == 0)
      uikit::MethodChannel(link.host(), kLinksChannel)
          .set_method_call_handler([](const uikit::MethodCall&, uikit::MethodResult r) { r.success(Value()); });
    if (variant == 2)
      uikit::MethodChannel(link.host(), kLinksChannel)
          .set_method_call_handler([](const uikit::MethodCall&, uikit::MethodResult r) { r.error("E", "clash://x"); });
    std::vector<QString> got;
    LinkInbox inbox(link.app(), [&](const QString& l) { got.push_back(l); });
    inbox.start();
    // Lets the answer or failure come through first; otherwise the check for an empty list would
    // prove nothing.
    testing::runPending();
    EXPECT_TRUE(got.empty());
    // Later links still come through.
    uikit::MethodChannel(link.host(), kLinksChannel).invoke_method("link", Value("clash://later"));
    // Shows that the handler installed by start() still works after "takePending" brought no
    // links.
    ASSERT_TRUE(testing::runUntil([&] { return !got.empty(); }));
    EXPECT_EQ(got.front(), QStringLiteral("clash://later"));
  }
}

RouterConfig linkRoutes() {
  RouterConfig config;
  config.initialLocation = QStringLiteral("/splash");
  // Each page is a plain label; the tests look at the router's matches, not at what is drawn.
  auto page = [](const char* name) {
    return [name](const RouteState&) { return new QLabel(QString::fromLatin1(name)); };
  };
  config.routes.push_back(RouteDef{QStringLiteral("/splash"), {}, {}, page("splash"), {}});
  config.routes.push_back(RouteDef{QStringLiteral("/"), {}, {}, page("home"), {}});
  config.routes.push_back(RouteDef{QStringLiteral("/import"), {}, {}, page("import"), {}});
  return config;
}

TEST_F(LinkInboxTest, LinksWaitForTheFirstRealRouteThenOpenImportFirstFirst) {
  Router router(linkRoutes());
  QWidget window;
  window.resize(400, 300);
  // The view sits in a shown window because the hand-over waits for a frame after the route
  // change.
  router.view()->setParent(&window);
  window.show();
  PendingLinks queue;
  queue.add(QStringLiteral("clash://first"));
  // No messenger is passed, so no inbox starts and the test feeds the queue itself.
  startLinkRouting(router, nullptr, queue);
  // One link is added before routing starts and one after; both must wait, as the splash is still
  // the current route.
  queue.add(QStringLiteral("clash://second"));
  testing::runPending();
  // Still on the splash: nothing routed.
  EXPECT_EQ(router.currentLocation(), QStringLiteral("/splash"));
  EXPECT_FALSE(queue.hasHandler());
  router.go(QStringLiteral("/"));
  // The handler appears only after a frame, so the test waits for it instead of checking directly
  // after go().
  ASSERT_TRUE(testing::runUntil([&] { return queue.hasHandler(); }));
  testing::runPending();
  std::vector<QString> opened;
  // Both import pages stay in the matches because links are pushed, so their requests can be read
  // in order, first link first.
  for (const RouteMatch& m : router.currentMatches())
    if (const auto* r = std::any_cast<ImportLinkRequest>(&m.state.extra)) opened.push_back(r->link);
  EXPECT_EQ(opened, (std::vector<QString>{QStringLiteral("clash://first"), QStringLiteral("clash://second")}));
  // The global pointer refers to this test's local router and must be cleared before that router
  // is destroyed.
  setGlobalRouter(nullptr);
}

}  // namespace
}  // namespace vexo::app::shell
