#include "app/diagnostics/scrub/error_log_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/bridge/types_settings.hpp"

namespace vexo::app::diagnostics {
namespace {

using bridge::WgError;

QString err_text(const char* utf8) { return QString::fromUtf8(utf8); }
const QString kEmoji = err_text("😀");  // two UTF-16 units

bool wholePairs(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
    else if (text.at(i).isSurrogate()) return false;
  }
  return true;
}

std::exception_ptr thrown(const QString& text) {
  return std::make_exception_ptr(std::runtime_error(text.toStdString()));
}

TEST(RedactUrls, MasksEachAddressUpToTheNextWhiteSpace) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[]{
      {"", ""},
      {"no address here", "no address here"},
      {"https://a.example/p?q=1", "<url>"},
      {"see https://a.example/x, then ftp://b", "see <url> then <url>"},
      {"(https://a.example/x)", "(<url>"},
      {"at\thttps://a\nnext", "at\t<url>\nnext"},
      // The scheme starts at its first letter; a digit or "+" before it stays.
      {"1https://x y", "1<url> y"},
      {"+git+ssh://host/repo", "+<url>"},
      {"ab_cd://x", "ab_<url>"},
      {"wss://h:1/a://b c://d", "<url> <url>"},
      // Not an address: no scheme, nothing after "://", or white space first.
      {"://host", "://host"},
      {"https://", "https://"},
      {"https:// x", "https:// x"},
      {"http:/x", "http:/x"},
      {"123://x", "123://x"},
      {"a://x\u00a0b", "<url>\u00a0b"},
      {"\u0444https://x", "\u0444<url>"},
      {"{a} %s https://x", "{a} %s <url>"},
  };
  for (const Row& row : rows) EXPECT_EQ(redactUrls(err_text(row.in)), err_text(row.out)) << row.in;
}

TEST(RedactUrls, ALongRunWithoutAnAddressIsReadOnce) {
  // Many scheme characters and "://" at the end with nothing after it.
  const QString text = QString(200000, u'a') + QStringLiteral("://");
  EXPECT_EQ(redactUrls(text), text);
  const QString masked = QString(200000, u'a') + QStringLiteral("://x ok");
  EXPECT_EQ(redactUrls(masked), QStringLiteral("<url> ok"));
}

TEST(ErrorLogText, CutsAt160WithoutSplittingAPair) {
  struct Row {
    QString in;
    QString out;
  };
  const QString a159 = QString(159, u'a');
  const Row rows[] = {
      {QString(160, u'a'), QString(160, u'a')},
      {QString(161, u'a'), a159 + err_text("…")},
      // The 159th unit would be the first half of the emoji.
      {QString(158, u'a') + kEmoji + err_text("bb"), QString(158, u'a') + err_text("…")},
      {QString(157, u'a') + kEmoji + err_text("bb"), QString(157, u'a') + kEmoji + err_text("…")},
      {err_text("\n  trimmed  \t"), err_text("trimmed")},
      // Masked before the cut, so a long address never leaves half a token.
      {err_text("GET https://sub.example/x?token=") + QString(300, u't') + err_text(" failed"),
       err_text("GET <url> failed")},
  };
  for (const Row& row : rows) {
    const QString out = errorLogText(thrown(row.in));
    EXPECT_EQ(out, row.out);
    EXPECT_TRUE(wholePairs(out));
  }
}

TEST(ErrorLogText, CoreErrorsByTheCoresWordingOtherValuesByTheirText) {
  const auto core = [](WgError e) { return std::make_exception_ptr(bridge::WgErrorException(std::move(e))); };
  EXPECT_EQ(errorLogText(core({WgError::AlreadyDisconnected{}})),
            QString::fromStdString(bridge::display_text(WgError{WgError::AlreadyDisconnected{}})));
  const QString fetch = errorLogText(core({WgError::PresetFetch{"https://p.example/list?key=s3cret"}}));
  EXPECT_TRUE(fetch.endsWith(err_text("<url>"))) << fetch.toStdString();
  EXPECT_FALSE(fetch.contains(err_text("s3cret")));
  // The bare case value, as some bridge paths throw it.
  EXPECT_EQ(errorLogText(std::make_exception_ptr(WgError{WgError::AlreadyDisconnected{}})),
            QString::fromStdString(bridge::display_text(WgError{WgError::AlreadyDisconnected{}})));
  EXPECT_EQ(errorLogText(std::make_exception_ptr(42)), err_text("Unknown error"));
  EXPECT_EQ(errorLogText(nullptr), QString());
  // The own text stays whole and unmasked for the screen's own wording.
  EXPECT_EQ(errorOwnText(thrown(err_text(" https://a.example "))), err_text(" https://a.example "));
}

}  // namespace
}  // namespace vexo::app::diagnostics
