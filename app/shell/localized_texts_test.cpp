/*
 * Covers the catalogue lookup through the widget tree and the order of steps in a SerialQueue. The
 * lookup tests build small widget trees and compare locale names. The queue tests hold a step open
 * with an unsettled promise and turn the event loop by hand, since each step starts from a posted
 * call.
 */
#include "app/shell/localized_texts.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include "app/texts/routing_issues_logs_texts.hpp"

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

template <class T>
void spinUntil(const bridge::Future<T>& f) {
  // Limited to 1000 turns, so a future that never settles ends in a failed expectation and not in
  // a hang.
  for (int i = 0; i < 1000 && !f.ready(); ++i) QCoreApplication::processEvents();
}

std::shared_ptr<const texts::AppLocalizations> catalogue(const char* code) {
  return texts::catalogueForLocale(QLocale(QString::fromLatin1(code)));
}

class LocalizedTextsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureQtApp(); }
};

TEST_F(LocalizedTextsTest, TheNearestCatalogueAnswers) {
  QWidget root;
  auto* page = new QWidget(&root);
  auto* label = new QLabel(page);
  provideLocalizedTexts(&root, catalogue("en"));
  EXPECT_EQ(localizedTexts(label).localeName(), "en");
  EXPECT_EQ(texts::appLanguage(localizedTexts(label)), "App language");

  // A dialog built under a draft language's catalogue speaks that language.
  auto* dialog = new QWidget(page);
  auto* button = new QLabel(dialog);
  provideLocalizedTexts(dialog, catalogue("kk"));
  EXPECT_EQ(localizedTexts(button).localeName(), "kk");
  // The label sits beside the dialog, not below it, so the dialog's catalogue does not reach it.
  EXPECT_EQ(localizedTexts(label).localeName(), "en");

  // A second placement at the same host replaces the first, and the host itself reads it too.
  provideLocalizedTexts(&root, catalogue("ru"));
  EXPECT_EQ(localizedTexts(label).localeName(), "ru");
  EXPECT_EQ(localizedTexts(&root).localeName(), "ru");
}

TEST_F(LocalizedTextsTest, OutsideTheAppRootItFails) {
  QWidget stray;
  QLabel child(&stray);
  EXPECT_THROW(localizedTexts(&child), NoLocalizedTexts);
  EXPECT_THROW(localizedTexts(nullptr), NoLocalizedTexts);
  // A widget that merely calls itself the holder is not one.
  QObject impostor(&stray);
  impostor.setObjectName("CatalogueHolder");
  EXPECT_THROW(localizedTexts(&stray), NoLocalizedTexts);
}

// The test keeps the promise and so decides when the step ends.
bridge::Future<int> answerLater(bridge::Promise<int>& p) { return p.future(); }

TEST_F(LocalizedTextsTest, StepsRunInQueueOrderOneAfterTheOther) {
  SerialQueue owner;
  std::vector<std::string> log;
  bridge::Promise<int> first;
  auto a = runSerialized(owner, [&] {
    log.push_back("first starts");
    return answerLater(first);
  });
  auto b = runSerialized(owner, [&]() -> bridge::Future<int> {
    log.push_back("second starts");
    bridge::Promise<int> p;
    p.set_value(2);
    return p.future();
  });
  // Not even the first starts before the loop turns.
  EXPECT_TRUE(log.empty());
  // Twenty turns give the second step ample chance to start too early; the first has started but
  // has no value yet.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(log, (std::vector<std::string>{"first starts"}));
  EXPECT_FALSE(b.ready());
  // Settling the first step completes its tail, and only then is the second posted.
  first.set_value(1);
  spinUntil(b);
  EXPECT_EQ(log, (std::vector<std::string>{"first starts", "second starts"}));
  // Ready without a wait of its own: a step's result is set before its tail, and b could start
  // only after that tail.
  EXPECT_EQ(a.get(), 1);
  EXPECT_EQ(b.get(), 2);
}

TEST_F(LocalizedTextsTest, AFailingStepReachesItsCallerOnly) {
  SerialQueue owner;
  auto a = runSerialized(owner, []() -> bridge::Future<void> {
    return bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("disk full")));
  });
  // A step that throws before it returns a future fails the same way.
  auto b = runSerialized(owner, []() -> bridge::Future<int> { throw std::runtime_error("no day"); });
  bool ran = false;
  auto c = runSerialized(owner, [&]() -> bridge::Future<void> {
    ran = true;
    bridge::Promise<void> p;
    p.set_value();
    return p.future();
  });
  // Waiting for the last step is enough, as the two before it must have ended first.
  spinUntil(c);
  ASSERT_TRUE(a.ready() && b.ready() && c.ready());
  EXPECT_THROW(a.get(), std::runtime_error);
  EXPECT_THROW(b.get(), std::runtime_error);
  EXPECT_TRUE(ran);
  // Two failures came before, yet neither error shows up in this step.
  EXPECT_FALSE(c.failed());
}

TEST_F(LocalizedTextsTest, OwnersRunIndependently) {
  SerialQueue stuck, free;
  bridge::Promise<void> never;
  // Stays open until the promise is set further down, and holds its queue meanwhile.
  auto blocked = runSerialized(stuck, [&] { return never.future(); });
  auto behind = runSerialized(stuck, [] {
    bridge::Promise<void> p;
    p.set_value();
    return p.future();
  });
  auto other = runSerialized(free, [] {
    bridge::Promise<void> p;
    p.set_value();
    return p.future();
  });
  spinUntil(other);
  EXPECT_TRUE(other.ready());
  // Both queues share one event loop, so the loop has turned enough for the free queue while this
  // step still waits for its predecessor.
  EXPECT_FALSE(behind.ready());
  // Ends the blocked step, after which the one behind it runs with nothing more to do for the
  // caller.
  never.set_value();
  spinUntil(behind);
  EXPECT_TRUE(behind.ready());
}

}  // namespace
}  // namespace vexo::app::shell
