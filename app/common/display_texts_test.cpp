/*
 * Fixes the exact output of the display helpers with tables of inputs and expected results. The
 * error tests wrap different exception types in an exception_ptr and compare the sentence with the
 * English catalogue, so a reworded sentence there fails here as well. The text tests sit on the
 * limits of 80 units and 500 code points, where a cut could split a surrogate pair or leave a
 * trailing space.
 */
#include "app/common/display_texts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app/bridge/types_settings.hpp"
#include "app/common/geo_fetch_error.hpp"
#include "app/common/values.hpp"
#include "app/texts/core_error_text.hpp"

namespace vexo::app::common {
namespace {

using bridge::WgError;
using bridge::WgErrorException;

// The caller owns the catalogue; each test holds it in `l` for as long as it passes `*l` on.
std::unique_ptr<texts::AppLocalizations> englishTexts() {
  return texts::catalogueForLocale(QLocale(QStringLiteral("en")));
}
std::exception_ptr core(WgError e) { return std::make_exception_ptr(WgErrorException(std::move(e))); }
QString u8(const char* s) { return QString::fromUtf8(s); }
// Its halves are U+D83D and U+DE00, so left(1) and right(1) each give a lone surrogate.
const QString kEmoji = u8("😀");  // two UTF-16 units


TEST(UserErrorText, CasesOfTheTable) {
  const auto l = englishTexts();
  struct Row {
    std::exception_ptr error;
    QString shown;
  };
  // The two TunCreate rows differ only in the helper's message: one has a sentence of its own, the
  // other falls back to the general sentence with the message appended. In the preset row the
  // colon that touches the address is masked along with it. The thrown int stands for exceptions
  // that do not derive from std::exception.
  const Row rows[] = {
      {core({WgError::SubscriptionHttpStatus{404}}), u8("Subscription fetch failed: HTTP 404")},
      {core({WgError::PresetFetch{"GET https://lists.example/p.yaml?token=s3cret: 500"}}),
       u8("Failed to fetch preset: GET <url> 500")},
      {core({WgError::TunCreate{"TUN helper: not running"}}),
       *texts::tunHelperMessageText(*l, u8("TUN helper: not running"))},
      {core({WgError::TunCreate{"TUN helper: exploded"}}), u8("Could not create TUN adapter: TUN helper: exploded")},
      // The geo fetch's core cause is shown through the table, one without
      // a cause by its log text.
      {std::make_exception_ptr(GeoFetchError(u8("ignored"), WgError{WgError::GeoCorrupt{"bad header"}})),
       u8("Geo file corrupt: bad header")},
      {std::make_exception_ptr(GeoFetchError(u8("  fetch of https://geo.example/x?k=1 timed out "), std::nullopt)),
       u8("fetch of <url> timed out")},
      {std::make_exception_ptr(std::runtime_error("disk full at http://h/a")), u8("disk full at <url>")},
      {std::make_exception_ptr(42), u8("Unknown error")},
      // The keyring sentence only through localizedErrorText.
      {std::make_exception_ptr(SecretStoreUnavailable("no D-Bus")), u8("SecretStoreUnavailable: no D-Bus")},
  };
  for (const Row& row : rows) EXPECT_EQ(userErrorText(*l, row.error), row.shown);
}

// The blanks around " own " must survive, which shows that this path does not trim, and the preset
// address stays readable where userErrorText would mask it.
TEST(UserErrorText, LocalizedTextMasksNothingAndLeavesOtherErrorsAlone) {
  const auto l = englishTexts();
  const auto error = core({WgError::PresetFetch{"https://h/p"}});
  EXPECT_EQ(localizedErrorText(*l, error), u8("Failed to fetch preset: https://h/p"));
  EXPECT_EQ(localizedErrorText(*l, std::make_exception_ptr(std::runtime_error(" own "))), u8(" own "));
  EXPECT_EQ(localizedErrorText(*l, std::make_exception_ptr(SecretStoreUnavailable("no D-Bus"))),
            u8("The system keyring is locked or unavailable, so the saved connection key cannot be read. "
               "Unlock the keyring (or log in again) and retry."));
}

TEST(ShortenForDisplay, EdgeCases) {
  struct Row {
    QString in;
    QString out;
  };
  // The string is closed after \x7f because a hex escape would also swallow the following "d".
  // U+0000 is appended as a QChar since fromUtf8 stops at a zero byte. U+0085 stays, as only
  // controls below U+0020 and U+007F are replaced. In the emoji rows, 78 letters put the pair on
  // units 79 and 80, so the cut drops it whole and 79 units remain; with 77 letters the pair fits
  // and the result has 80.
  const Row rows[] = {
      {QString(80, u'x'), QString(80, u'x')},
      {QString(81, u'x'), QString(79, u'x') + u8("…")},
      {u8("a\tb\nc\x7f") + QChar(0) + u8("d\u0085"), u8("a?b?c??d\u0085")},
      // An emoji at 79: its first half would be the last unit kept.
      {QString(78, u'x') + kEmoji + u8("yy"), QString(78, u'x') + u8("…")},
      {QString(77, u'x') + kEmoji + u8("yy"), QString(77, u'x') + kEmoji + u8("…")},
      {QString(78, u'x') + kEmoji, QString(78, u'x') + kEmoji},  // 80 units: whole
      {QString(1, QChar(0xD800)) + u8("z"), QString(1, QChar(QChar::ReplacementCharacter)) + u8("z")},
  };
  for (const Row& row : rows) {
    const QString out = shortenForDisplay(row.in);
    EXPECT_EQ(out, row.out) << row.in.size();
    EXPECT_LE(out.size(), kDisplayTextMax);
    EXPECT_TRUE(isValidUtf16(out));
  }
}

TEST(ShortenForDisplay, ValidityTestSeesLoneHalves) {
  EXPECT_TRUE(isValidUtf16(kEmoji + u8("a")));
  EXPECT_FALSE(isValidUtf16(QString(1, QChar(0xD83D))));
  EXPECT_FALSE(isValidUtf16(u8("a") + QChar(0xDE00)));
  // Both halves are there but low before high, so neither counts as part of a pair.
  EXPECT_FALSE(isValidUtf16(kEmoji.right(1) + kEmoji.left(1)));
}

TEST(SanitizeSingleLine, EdgeCases) {
  struct Row {
    QString in;
    QString out;
  };
  // Dropped characters leave no gap, hence "xyz", while the carriage return, line feed and tab
  // become three spaces that then collapse into one. The no-break space comes out as a plain space
  // through simplified().
  const Row rows[] = {
      {u8("one\r\n\ttwo"), u8("one two")},
      {u8("evil\u202Etxt.exe"), u8("eviltxt.exe")},
      {u8("a\u00A0b"), u8("a b")},
      {u8("  lead  and   trail \n"), u8("lead and trail")},
      {u8("x\u0001\u0085\u009Fy\u200E\u2066z\u061C"), u8("xyz")},
      {u8("caf\u00E9 ") + kEmoji, u8("caf\u00E9 ") + kEmoji},
      {QString(), QString()},
  };
  for (const Row& row : rows) EXPECT_EQ(sanitizeSingleLine(row.in), row.out) << row.in.toStdString();
}

TEST(SanitizeSingleLine, KeepsFiveHundredCodePointsAndTrimsTheCut) {
  // 499 emoji then a space: the cut ends on the space, which goes.
  QString emojis;
  for (int i = 0; i < 499; ++i) emojis += kEmoji;
  // The input has 504 code points. The first 500 are the 499 emoji and the space, and trimming
  // that space leaves 499.
  const QString out = sanitizeSingleLine(emojis + u8(" tail"));
  EXPECT_EQ(out, emojis);
  EXPECT_EQ(sanitizeSingleLine(QString(600, u'q')), QString(500, u'q'));
  EXPECT_EQ(sanitizeSingleLine(QString(500, u'q')), QString(500, u'q'));
}

TEST(IsHttpUrl, AcceptsOnlyAbsoluteHttpAddressesWithAHost) {
  struct Row {
    QString in;
    bool accepted;
  };
  // Upper case and outer blanks are accepted. A bare name has no scheme, and two of the refused
  // rows have the right scheme but an empty host.
  const Row rows[] = {
      {u8("  HTTPS://Example.COM/sub?x=1 "), true},
      {u8("http://10.0.0.1:8080"), true},
      {u8("ftp://example.com/file"), false},
      {u8("http:///path"), false},
      {u8("example.com"), false},
      {u8("   "), false},
      {QString(), false},
      {u8("https://"), false},
      {u8("javascript:alert(1)"), false},
  };
  for (const Row& row : rows) EXPECT_EQ(isHttpUrl(row.in).has_value(), row.accepted) << row.in.toStdString();
  const auto url = isHttpUrl(u8("  HTTPS://Example.COM/sub "));
  ASSERT_TRUE(url);
  // QUrl has lower-cased both the scheme and the host, so callers get them in one spelling.
  EXPECT_EQ(url->scheme(), u8("https"));
  EXPECT_EQ(url->host(), u8("example.com"));
}

TEST(DisplayTexts, HostOrText) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Any scheme will do here, unlike in isHttpUrl. %61 is "a", and an IPv6 host comes back without
  // its brackets. A bare word, or a name with a path, parses as a relative path with no host and
  // so returns unchanged, as does the host with the malformed escape.
  const Row rows[] = {
      {"https://Sub.Example.com:8443/path?token=s3cret", "sub.example.com"},
      {"https://ex%61mple.com/x", "example.com"},
      {"vless://uuid@[2001:db8::1]:443?type=ws", "2001:db8::1"},
      {"gateway", "gateway"},
      {"vpn.example.com/login", "vpn.example.com/login"},
      {"", ""},
      {"http://%zz/", "http://%zz/"},
  };
  for (const Row& row : rows) EXPECT_EQ(hostOrText(u8(row.in)), u8(row.out)) << row.in;
}

}  // namespace
}  // namespace vexo::app::common
