#include "app/common/clipboard_check.hpp"

#include <gtest/gtest.h>

#include <QObject>

#include <optional>
#include <string>
#include <vector>

#include "app/common/values.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::common {
namespace {

namespace id = bridge::id;
using testing::FakeCoreApi;
using testing::runUntil;

const bridge::TelegramProxyLink kClipboardProxy{bridge::TelegramProxyKind::socks, "127.0.0.1", 1080, "lab",
                                                "tg://socks?server=127.0.0.1&port=1080"};

// A detector that knows one kind of text and counts what it was shown.
struct ClipboardDetector {
  ImportKindDetector fn() {
    return [this](const QString& text) {
      seen.push_back(text);
      if (text.startsWith(QStringLiteral("proxies:"))) return ZaviraKind::clash;
      throw DetectKindException(DetectKindError::undetected);
    };
  }
  std::vector<QString> seen;
};

ClipboardFinding examinedClipboard(const FakeCoreApi& core, const QString& text, ImportKindDetector detect) {
  auto answer = examineClipboardText(core.api(), text, std::move(detect));
  EXPECT_TRUE(runUntil([&] { return answer.ready(); }));
  return answer.get();
}

TEST(ClipboardCheck, FindsATelegramLinkThroughTheCoreElseTheDetectedKind) {
  FakeCoreApi core;
  struct Case {
    const char* what;
    QString text;
    enum { link, none, refusal } core;
    ClipboardFinding want;
    int coreCalls;
    int detectorCalls;
  };
  const Case cases[] = {
      {"empty text: nothing asked", QString(), Case::none, {}, 0, 0},
      {"a proxy link",
       QStringLiteral("tg://socks?server=127.0.0.1&port=1080"),
       Case::link,
       {kClipboardProxy, std::nullopt},
       1,
       0},
      {"no link, a known kind",
       QStringLiteral("proxies:\n  - name: a"),
       Case::none,
       {std::nullopt, ZaviraKind::clash},
       1,
       1},
      {"the core refuses: the detector decides",
       QStringLiteral("proxies: []"),
       Case::refusal,
       {std::nullopt, ZaviraKind::clash},
       1,
       1},
      {"nothing the detector knows", QStringLiteral("hello"), Case::none, {}, 1, 1},
  };
  int coreBefore = 0;
  for (const Case& c : cases) {
    if (c.core == Case::link)
      core.answer(id::parse_telegram_proxy_link, std::optional<bridge::TelegramProxyLink>(kClipboardProxy));
    if (c.core == Case::none) core.answer(id::parse_telegram_proxy_link, std::optional<bridge::TelegramProxyLink>());
    if (c.core == Case::refusal)
      core.fail(id::parse_telegram_proxy_link, bridge::WgError{bridge::WgError::ZaviraInit{"not a link"}});
    ClipboardDetector detector;
    EXPECT_EQ(examinedClipboard(core, c.text, detector.fn()), c.want) << c.what;
    EXPECT_EQ(core.calls(id::parse_telegram_proxy_link) - coreBefore, c.coreCalls) << c.what;
    EXPECT_EQ(static_cast<int>(detector.seen.size()), c.detectorCalls) << c.what;
    coreBefore = core.calls(id::parse_telegram_proxy_link);
  }
}

TEST(ClipboardCheck, OnlyTheFirst64KiBAreLookedAtCutAtAWholeCharacter) {
  const QString small = QStringLiteral("proxies: []");
  EXPECT_EQ(boundedClipboardText(small), small);

  const QString exact(kClipboardCheckMaxBytes, QLatin1Char('a'));
  EXPECT_EQ(boundedClipboardText(exact), exact);

  // "é" is two bytes: one that would straddle the limit is left out whole.
  const QString straddling = QString(kClipboardCheckMaxBytes - 1, QLatin1Char('a')) + QStringLiteral("é tail");
  const QString cut = boundedClipboardText(straddling);
  EXPECT_EQ(cut, QString(kClipboardCheckMaxBytes - 1, QLatin1Char('a')));
  EXPECT_LE(cut.toUtf8().size(), kClipboardCheckMaxBytes);

  FakeCoreApi core;
  core.answer(id::parse_telegram_proxy_link, std::optional<bridge::TelegramProxyLink>());
  ClipboardDetector detector;
  const QString huge = QStringLiteral("proxies:\n") + QString(4 * kClipboardCheckMaxBytes, QLatin1Char('x'));
  EXPECT_EQ(examinedClipboard(core, huge, detector.fn()).kind, ZaviraKind::clash);
  ASSERT_EQ(detector.seen.size(), 1u);
  EXPECT_EQ(detector.seen[0].toUtf8().size(), kClipboardCheckMaxBytes);
  const auto [sent] = core.lastArgs<std::string>(id::parse_telegram_proxy_link);
  EXPECT_EQ(static_cast<qsizetype>(sent.size()), kClipboardCheckMaxBytes);
}

TEST(ClipboardCheck, AFindingReachesOnlyAScreenStillShownAndAnEmptyClipboardChangesNothing) {
  FakeCoreApi core;
  core.answer(id::parse_telegram_proxy_link, std::optional<bridge::TelegramProxyLink>(kClipboardProxy));
  const auto clipboard = [] { return QStringLiteral("tg://socks?server=127.0.0.1&port=1080"); };

  std::vector<ClipboardFinding> applied;
  QObject screen;
  checkClipboardForImport(
      &screen, core.api(), {}, [&](const ClipboardFinding& f) { applied.push_back(f); }, clipboard);
  ASSERT_TRUE(runUntil([&] { return !applied.empty(); }));
  EXPECT_EQ(applied[0].telegramProxy, kClipboardProxy);

  int goneCalls = 0;
  auto* gone = new QObject;
  checkClipboardForImport(
      gone, core.api(), {}, [&](const ClipboardFinding&) { ++goneCalls; }, clipboard);
  delete gone;  // the screen closed before the core answered
  // A later check answered means the earlier answer has come and gone.
  checkClipboardForImport(
      &screen, core.api(), {}, [&](const ClipboardFinding& f) { applied.push_back(f); }, clipboard);
  ASSERT_TRUE(runUntil([&] { return applied.size() == 2; }));
  EXPECT_EQ(goneCalls, 0);

  int emptyCalls = 0;
  const int before = core.calls(id::parse_telegram_proxy_link);
  checkClipboardForImport(
      &screen, core.api(), {}, [&](const ClipboardFinding&) { ++emptyCalls; }, [] { return QString(); });
  testing::runPending();
  EXPECT_EQ(emptyCalls, 0);
  EXPECT_EQ(core.calls(id::parse_telegram_proxy_link), before);
}

}  // namespace
}  // namespace vexo::app::common
