/*
 * Checks the recognition helpers mostly through tables: each row pairs an input with its wanted
 * answer, and a loop runs the helper over the rows. The loops use expectations rather than
 * assertions, so one bad row does not hide the others. The last test also reads the running
 * program's own version record, so it depends on how the build was labelled.
 */
#include "app/import/import_recognition.hpp"

#include <gtest/gtest.h>

#include <variant>

#include <QLocale>

#include "app/shell/restart_records.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::imports {
namespace {

using Detected = std::variant<ImportKind, ImportDetectionFailure>;

// Folds both outcomes into one value, so a table can list a kind or a failure. Another exception
// type is not caught and fails the test.
Detected detected(const QString& text) {
  try {
    return detectImportKind(text);
  } catch (const ImportDetectionError& e) {
    return e.kind();
  }
}

// The rows hold the order as well as the single tests: the vless link with an https url is a
// subscription, the one with an ftp url falls through to protocolUrl. A new test placed in front
// of an older one needs a row that matches both.
TEST(DetectImportKind, FollowsItsOrder) {
  // The row with "rules :" has white space before the colon; in the "proxy-groups" row that white
  // space is a line break. The indented "proxies:" on a second line fails because only the start
  // of the whole text is trimmed, while the same key indented on the first line with content
  // passes.
  const struct {
    const char* text;
    Detected want;
  } cases[] = {
      {" \t\r\n  ", ImportDetectionFailure::empty},
      {"", ImportDetectionFailure::empty},
      {"word", ImportDetectionFailure::undetected},
      {"  HTTPS://Example.com/sub?token=1", ImportKind::subscription},
      {"hTtP://example.com", ImportKind::subscription},
      {"clash://install-config?url=https%3A%2F%2Fp.example%2Fsub&name=My%20VPN", ImportKind::subscription},
      // The subscription test comes first: a share link with an http(s)
      // "url" parameter is a subscription.
      {"vless://id@h:443?url=https%3A%2F%2Fp.example%2Fs&type=ws", ImportKind::subscription},
      {"vless://id@h:443?url=ftp%3A%2F%2Fp.example%2Fs", ImportKind::protocolUrl},
      {"vless://id@h:443?type=ws#n", ImportKind::protocolUrl},
      {"vmess://eyJ2IjoyfQ==", ImportKind::protocolUrl},
      {"ss://YWVzOnB3@h:8388", ImportKind::protocolUrl},
      {"trojan://pw@h:443", ImportKind::protocolUrl},
      {"hysteria2://pw@h:443", ImportKind::protocolUrl},
      {"hy2://pw@h:443", ImportKind::protocolUrl},
      {"tuic://id:pw@h:443", ImportKind::protocolUrl},
      {"wireguard://key@h:51820", ImportKind::protocolUrl},
      {"wg://key@h:51820", ImportKind::protocolUrl},
      {"vpn://abc", ImportKind::protocolUrl},
      {"\n  trojan://pw@h:443", ImportKind::protocolUrl},
      // Share-link schemes are case-sensitive.
      {"VLESS://id@h:443", ImportDetectionFailure::undetected},
      {"[Interface]\nPrivateKey = x\n", ImportKind::wireguard},
      {"  [INTERFACE]", ImportKind::wireguard},
      {"proxies:\n  - name: a", ImportKind::clash},
      {"# profile\nmixed-port: 7890\n", ImportKind::clash},
      {"port: 1\r\nrules :\r\n", ImportKind::clash},
      {"a: 1\nproxy-groups\n:", ImportKind::clash},
      {"listener: x", ImportKind::clash},
      // "listeners" (plural) is no top-level key of the test, nor an
      // indented or upper-case key.
      {"listeners:\n  - name: in", ImportDetectionFailure::undetected},
      {"a: 1\n  proxies:", ImportDetectionFailure::undetected},
      // Leading white space goes before the tests.
      {"\n  proxies: []", ImportKind::clash},
      {"a: 1\n Rules:", ImportDetectionFailure::undetected},
      {"vexotunnel://open?x=1", ImportDetectionFailure::undetected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detected(QString::fromUtf8(c.text)), c.want) << c.text;
  }
}

TEST(DetectImportKind, EachFailureHasTheScreensMessage) {
  const auto l = ::vexo::app::testing::testCatalogue();
  EXPECT_EQ(importDetectionText(*l, ImportDetectionFailure::empty),
            QString::fromUtf8("Empty input — paste a .conf or clash YAML"));
  EXPECT_EQ(importDetectionText(*l, ImportDetectionFailure::undetected),
            QString::fromUtf8("Could not detect tunnel type — is this a valid .conf or clash YAML?"));
}

// Three routes are covered: plain addresses, vexotunnel links read by parseInstallConfigLink, and
// links whose url comes from the general query search, the clash row among them.
TEST(SubscriptionLinkOf, NamesTheAddressATextStandsFor) {
  // The upper-case VEXOTUNNEL row has an unescaped address, whose "&b=2" must stay with it. In the
  // sing-box row the pair name=x is passed over and "#frag" is cut before the query is split. A
  // url of "%zz" cannot be decoded and gives nothing.
  const struct {
    const char* text;
    std::optional<QString> want;
  } cases[] = {
      {"  https://p.example/s?t=1  ", QStringLiteral("https://p.example/s?t=1")},
      {"vexotunnel://install-config?url=https%3A%2F%2Fp.example%2Fs", QStringLiteral("https://p.example/s")},
      {"VEXOTUNNEL://install-config/?url=http://p.example/s?a=1&b=2", QStringLiteral("http://p.example/s?a=1&b=2")},
      // An app link that is no install-config link is no subscription.
      {"vexotunnel://connect?url=https%3A%2F%2Fp.example", std::nullopt},
      {"clash://install-config?url=https%3A%2F%2Fp.example%2Fs", QStringLiteral("https://p.example/s")},
      {"sing-box://import?name=x&url=https%3A%2F%2Fp.example%2Fs#frag", QStringLiteral("https://p.example/s")},
      {"x://y?url=ftp%3A%2F%2Fp", std::nullopt},
      {"x://y?url=%zz", std::nullopt},
      {"x://y/no-query", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscriptionLinkOf(QString::fromUtf8(c.text)), c.want) << c.text;
  }
  EXPECT_TRUE(isAppSchemeLink(QStringLiteral("  VexoTunnel:anything")));
  EXPECT_FALSE(isAppSchemeLink(QStringLiteral("clash://install-config?url=x")));
}

// Rows compare the whole InstallConfigLink, so scheme, address and name are checked together, and
// an unset name differs from an empty one.
TEST(InstallConfigLink, ReadsAddressAndName) {
  const auto link = [](const char* scheme, const char* url, std::optional<const char*> name) {
    InstallConfigLink l;
    l.scheme = std::string_view(scheme) == "clash" ? InstallLinkScheme::clash : InstallLinkScheme::vexotunnel;
    l.url = QString::fromUtf8(url);
    if (name) l.linkName = QString::fromUtf8(*name);
    return std::optional<InstallConfigLink>(l);
  };
  const struct {
    const char* text;
    std::optional<InstallConfigLink> want;
  } cases[] = {
      {"clash://install-config?url=https%3A%2F%2Fp.example%2Fsub&name=My%20VPN+1",
       link("clash", "https://p.example/sub", "My VPN 1")},
      {"CLASH://Install-Config/?URL=https%3A%2F%2Fp.example", link("clash", "https://p.example", std::nullopt)},
      // An unencoded address keeps its own query; the name is what follows.
      {"vexotunnel://install-config?url=https://p.example/s?a=1&b=2&name=Best&x=1",
       link("vexotunnel", "https://p.example/s?a=1&b=2", "Best&x=1")},
      // With the name first, the name ends at the next "&".
      {"vexotunnel://install-config?name=Mine&url=https://p.example/s?a=1&b=2",
       link("vexotunnel", "https://p.example/s?a=1&b=2", "Mine")},
      // A malformed escape in the name leaves the raw name.
      {"clash://install-config?url=https%3A%2F%2Fp.example&name=50%zz", link("clash", "https://p.example", "50%zz")},
      {"clash://install-config?url=https%3A%2F%2Fp.example&name=%01%02",
       link("clash", "https://p.example", std::nullopt)},
      // ... in the address the whole link is unreadable.
      {"clash://install-config?url=https%3A%2F%2Fp.example%2", std::nullopt},
      {"clash://install-config?url=ftp%3A%2F%2Fp.example", std::nullopt},
      {"clash://install-config?url=https%3A%2F%2F%2Fpath", std::nullopt},
      {"clash://install-config?name=x", std::nullopt},
      {"clash://install-config", std::nullopt},
      {"clash://other?url=https%3A%2F%2Fp.example", std::nullopt},
      {"vless://install-config?url=https%3A%2F%2Fp.example", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInstallConfigLink(QString::fromUtf8(c.text)), c.want) << c.text;
  }
}

TEST(InstallConfigLink, CutsALongNameAndTheQueryHelpers) {
  const QString longName(150, u'n');
  auto link = parseInstallConfigLink(QStringLiteral("clash://install-config?url=https%3A%2F%2Fh&name=") + longName);
  // An assertion, since the next line dereferences link.
  ASSERT_TRUE(link);
  EXPECT_EQ(link->linkName, QString(100, u'n'));

  EXPECT_EQ(queryParamPosition(QStringLiteral("URL=a&name=b"), QStringLiteral("url")), 0);
  EXPECT_EQ(queryParamPosition(QStringLiteral("x=1&Name=b"), QStringLiteral("name")), 4);
  // Both names merely end in "url", and neither match starts the query or directly follows an "&".
  EXPECT_EQ(queryParamPosition(QStringLiteral("xurl=1&surl=2"), QStringLiteral("url")), -1);

  // Six escapes make the three letters of the second row, and the third row passes the same
  // letters unescaped. "%C3%28" fails because C3 announces a continuation byte and 28 is a plain
  // "(".
  const struct {
    const char* text;
    std::optional<QString> want;
  } decodes[] = {
      {"a+b%20c", QStringLiteral("a b c")},
      {"%D0%9C%D0%BE%D0%B9", QString::fromUtf8("Мой")},
      {"Мой", QString::fromUtf8("Мой")},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%g0", std::nullopt},
      {"%FF", std::nullopt},     // no UTF-8
      {"%C3%28", std::nullopt},  // a broken sequence
  };
  for (const auto& c : decodes) EXPECT_EQ(decodeQueryComponentOrNull(QString::fromUtf8(c.text)), c.want) << c.text;
}

TEST(NameCleaners, DropControlAndInvisibleCharacters) {
  // Dropping \x01, \x7f and U+0085 leaves "  My Name ", which is then trimmed.
  EXPECT_EQ(cleanLinkName(QStringLiteral("  \x01My\x7f Name\u0085 ")), QStringLiteral("My Name"));
  EXPECT_EQ(cleanLinkName(QStringLiteral("\x01\x02\x1f")), std::nullopt);
  // The cut at 100 is trimmed again.
  EXPECT_EQ(cleanLinkName(QString(99, u'a') + QStringLiteral(" b")), QString(99, u'a'));

  // The tab in the first row and its CR LF each end as a single space. The second row holds
  // zero-width characters, the third direction marks; both kinds vanish without leaving a space.
  // The last row has nothing visible and gives an empty text, not an absent one as cleanLinkName
  // can.
  const struct {
    QString text;
    QString want;
  } cases[] = {
      {QStringLiteral("  Fast\tand\r\nfree  "), QStringLiteral("Fast and free")},
      {QStringLiteral("A\u200Bb\u200Dc\u2060d\uFEFFe"), QStringLiteral("Abcde")},
      {QStringLiteral("\u202Eevil\u202C \u2066x\u2069\u061C"), QStringLiteral("evil x")},
      {QStringLiteral("a\x01\x9f b   \u3000 c"), QStringLiteral("a b c")},
      {QString(150, u'x'), QString(100, u'x')},
      // Code points, not UTF-16 units: 101 emoji keep 100 whole.
      {QString::fromUtf8("😀").repeated(101), QString::fromUtf8("😀").repeated(100)},
      {QStringLiteral("\u200B\u200B"), QString()},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanDisplayName(c.text), c.want) << c.text.toStdString();
}

TEST(LinkScheme, IsTheLowerCasedSchemeAtTheStart) {
  EXPECT_EQ(linkScheme(QStringLiteral("VLESS://id@h")), QStringLiteral("vless"));
  EXPECT_EQ(linkScheme(QStringLiteral("hy2://x")), QStringLiteral("hy2"));
  EXPECT_EQ(linkScheme(QStringLiteral("a+b.c-d://x")), QStringLiteral("a+b.c-d"));
  EXPECT_EQ(linkScheme(QStringLiteral(" ss://x")), std::nullopt);  // no trimming
  EXPECT_EQ(linkScheme(QStringLiteral("1ss://x")), std::nullopt);
  EXPECT_EQ(linkScheme(QStringLiteral("ss:/x")), std::nullopt);
  // U+017F becomes "s" under Unicode case folding, so this row holds schemes to ASCII letters.
  EXPECT_EQ(linkScheme(QStringLiteral("\u017Fs://x")), std::nullopt);
}

TEST(SubscriptionAddressKey, MatchesTheSameProviderAddress) {
  // Port 80 is dropped for http but kept for https, and 8080 is not mistaken for it. Path, query
  // and user name keep their case; the host does not. The last row has no path, so the host must
  // end at the "?".
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"HTTPS://P.Example:443/sub?t=1#frag", "https://p.example/sub?t=1", true},
      {"http://P.EXAMPLE:80/s#x", "  http://p.example/s", true},
      {"http://p.example:8080/s", "http://p.example/s", false},
      {"https://p.example:80/s", "https://p.example/s", false},
      {"https://p.example/Sub", "https://p.example/sub", false},
      {"https://p.example/s?t=A", "https://p.example/s?t=a", false},
      {"https://User:Pw@P.Example/s", "https://User:Pw@p.example/s", true},
      {"https://User@p.example/s", "https://user@p.example/s", false},
      {"https://P.Example?x", "https://p.example?x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscriptionAddressKey(QString::fromUtf8(c.a)) == subscriptionAddressKey(QString::fromUtf8(c.b)), c.same)
        << c.a << " vs " << c.b;
  }
  EXPECT_EQ(subscriptionAddressKey(QStringLiteral("HTTPS://a@b@Host.X:443/P?Q#f")),
            QStringLiteral("https://a@b@host.x/P?Q"));
  // Without a scheme only the trim and the cut at "#" apply; the trim runs first, so the space
  // before "#" remains.
  EXPECT_EQ(subscriptionAddressKey(QStringLiteral(" Not A Link #x")), QStringLiteral("Not A Link "));
}

TEST(UserAgent, KindsAndTexts) {
  // The default "v2rayNG/1.9.5" counts as custom when written out, since only blank text means
  // v2rayNg. "clash-verge/1.0" shows that the prefix must be "clash.meta/" in full.
  const struct {
    const char* text;
    UserAgentKind want;
  } cases[] = {
      {"", UserAgentKind::v2rayNg},
      {" \t ", UserAgentKind::v2rayNg},
      {"clash.meta/1.19.15 VexoZavira/0.1.0", UserAgentKind::clashMeta},
      {"  Clash.Meta/1.16.0", UserAgentKind::clashMeta},
      {"clash-verge/1.0", UserAgentKind::custom},
      {"v2rayNG/1.9.5", UserAgentKind::custom},
  };
  for (const auto& c : cases) EXPECT_EQ(userAgentKind(QString::fromUtf8(c.text)), c.want) << c.text;
  EXPECT_FALSE(isClashMetaUserAgent(std::nullopt));
  EXPECT_EQ(importUserAgent(QStringLiteral("2.1.0")), QStringLiteral("clash.meta/1.19.15 VexoZavira/2.1.0"));
  EXPECT_EQ(clashMetaUserAgent(QStringLiteral("2.1.0")), QStringLiteral("clash.meta/1.19.15 VexoZavira/2.1.0"));
  // An optional holding an empty text, unlike the nullopt on the next line; both must fall back to
  // the base text.
  EXPECT_EQ(clashMetaUserAgent(QString()), QStringLiteral("clash.meta/1.19.15"));
  EXPECT_EQ(clashMetaUserAgent(std::nullopt), QStringLiteral("clash.meta/1.19.15"));
}

TEST(AppVersion, CutsTheBuildSuffixAndIsKept) {
  const QDateTime built = QDateTime::fromString(QStringLiteral("2026-01-02T03:04:05Z"), Qt::ISODate);
  // The part before the "+" is " 2.1.0 ", so the wanted text needs the trim as well as the cut.
  const AppVersionInfo info = appVersionInfoOf(QStringLiteral(" 2.1.0 +build.7"), QStringLiteral("1.0.8.14"), built);
  EXPECT_EQ(info.versionText, QStringLiteral("2.1.0"));
  EXPECT_EQ(info.buildLabel, QStringLiteral("1.0.8.14"));
  EXPECT_EQ(info.buildDate, built);
  EXPECT_EQ(appVersionInfoOf(QStringLiteral("3"), QString(), built).buildLabel, std::nullopt);

  const AppVersionInfo& running = appVersionInfo();
  EXPECT_FALSE(running.versionText.isEmpty());
  EXPECT_FALSE(running.versionText.contains(u'+'));
  // The label is fixed here, so a build with another label fails until this text is changed with
  // it.
  EXPECT_EQ(running.buildLabel, QStringLiteral("1.0.8.14"));
  // The update resume record compares with the same build.
  EXPECT_EQ(QString::fromStdString(shell::currentAppBuild()), running.buildLabel);
  EXPECT_TRUE(running.buildDate.isValid());
  // The same address on a second call shows one kept record, not a fresh copy, so a reference held
  // by a caller stays good.
  EXPECT_EQ(&appVersionInfo(), &running);
}

}  // namespace
}  // namespace vexo::app::imports
