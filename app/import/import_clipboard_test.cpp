// The import screen's clipboard check with the real recognition as its
// kind detector: the core is asked first, then detectImportKind names the
// kind, and a text it cannot place leaves no suggestion.
#include <gtest/gtest.h>

#include "app/common/clipboard_check.hpp"
#include "app/import/import_recognition.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::imports {
namespace {

TEST(ImportClipboard, TheCheckNamesKindsThroughDetectImportKind) {
  testing::FakeCoreApi core;
  core.answer(bridge::id::parse_telegram_proxy_link, std::optional<bridge::TelegramProxyLink>());
  const struct {
    const char* text;
    std::optional<ImportKind> kind;
  } cases[] = {
      {"vless://id@h:443?type=ws#n", ImportKind::protocolUrl},
      {"https://p.example/sub", ImportKind::subscription},
      {"[Interface]\nPrivateKey = x", ImportKind::wireguard},
      {"rules:\n  - MATCH,DIRECT", ImportKind::clash},
      {"   \n", std::nullopt},
      {"just words", std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = common::examineClipboardText(core.api(), QString::fromUtf8(c.text), detectImportKind);
    ASSERT_TRUE(testing::runUntil([&] { return answer.ready(); }));
    EXPECT_EQ(answer.get().kind, c.kind) << c.text;
    EXPECT_FALSE(answer.get().telegramProxy) << c.text;
  }
}

}  // namespace
}  // namespace vexo::app::imports
