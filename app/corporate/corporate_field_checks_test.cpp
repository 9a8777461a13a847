/*
 * Pins down the form's checks by tables of typed texts with the value or error each must give, and
 * by single cases where the normal form matters. The boundary values stand next to their nearest
 * refused neighbours, such as ports 65535 and 65536 or 3600 and 3601 seconds. The list tests also
 * check which entry is reported, since the message quotes it. The last test compares whole
 * messages, so a change of wording in the catalogue has to be followed here.
 */
#include "app/corporate/corporate_field_checks.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include <memory>
#include <vector>

#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::corporate {
namespace corporate_field_checks_test {

using E = CorporateFieldError;

// Each row expects either a value or an error. Accepted rows show what is normalised and what is
// kept: the scheme becomes lower case and outer spaces go, while the host's case, the port and the
// path stay.
TEST(CorporateFieldChecks, ServerAddresses) {
  struct Case {
    const char* text;
    std::optional<const char*> value;
    std::optional<E> error;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTPS://Vpn.Example:8443/grp", "https://Vpn.Example:8443/grp", {}},
           {"  vpn.example.com  ", "https://vpn.example.com", {}},
           {"vpn.example.com:1", "https://vpn.example.com:1", {}},
           {"vpn.example.com:65535", "https://vpn.example.com:65535", {}},
           {"", {}, E::serverRequired},
           {"   ", {}, E::serverRequired},
           {"http://vpn.example.com", {}, E::serverHttp},
           {"HTTP://vpn.example.com", {}, E::serverHttp},
           {"ftp://vpn.example.com", {}, E::serverInvalid},
           {"https://", {}, E::serverInvalid},
           {"vpn.example.com:", {}, E::serverInvalid},
           {"vpn.example.com:/grp", {}, E::serverInvalid},
           {"vpn.example.com:0", {}, E::serverInvalid},
           {"vpn.example.com:65536", {}, E::serverInvalid},
           {"user@vpn.example.com", {}, E::serverInvalid},
           {"@vpn.example.com", {}, E::serverInvalid},
           {"user:pw@vpn.example.com", {}, E::serverInvalid},
           {"vpn.example.com/a?b=c", {}, E::serverInvalid},
           {"vpn.example.com#top", {}, E::serverInvalid},
           {"vpn example.com", {}, E::serverInvalid},
           {"vpn.example.com:8a", {}, E::serverInvalid},
       }) {
    const auto check = validateServerUrl(QString::fromUtf8(c.text));
    EXPECT_EQ(check.error, c.error) << c.text;
    // The expected text is turned into an optional QString first, so a row without a value is
    // compared as nullopt and not as an empty string.
    EXPECT_EQ(check.value, c.value ? std::optional<QString>(QString::fromUtf8(*c.value)) : std::nullopt) << c.text;
  }
}

TEST(CorporateFieldChecks, PinAndUserAgent) {
  // Exactly the 43 characters the pin pattern asks for; the letter itself does not matter.
  const QString body = QString(43, QLatin1Char('A'));
  EXPECT_EQ(validateServerPin(QString()).value, std::nullopt);
  // Blank text passes without being a pin, so ok() and the missing value are checked apart.
  EXPECT_TRUE(validateServerPin(QStringLiteral("  ")).ok());
  EXPECT_EQ(validateServerPin(QStringLiteral(" pin-sha256:") + body + QStringLiteral("= ")).value,
            QStringLiteral("pin-sha256:") + body + QStringLiteral("="));
  // In turn: no padding, double padding, a wrong prefix, and a "-", which belongs to the URL-safe
  // base64 alphabet and not to the standard one. The last keeps 43 characters before the "=", so
  // the length cannot be what fails.
  for (const QString& bad : {QStringLiteral("pin-sha256:") + body,
                             QStringLiteral("pin-sha256:") + body + "==", QStringLiteral("sha256:") + body + "=",
                             QStringLiteral("pin-sha256:") + body.left(42) + "-="})
    EXPECT_EQ(validateServerPin(bad).error, E::pinInvalid) << bad.toStdString();

  EXPECT_TRUE(validateUserAgent(QString()).ok());
  EXPECT_EQ(validateUserAgent(QString()).value, std::nullopt);
  EXPECT_EQ(validateUserAgent(QStringLiteral("AnyConnect")).value, QStringLiteral("AnyConnect"));
  EXPECT_EQ(validateUserAgent(QStringLiteral(" AnyConnect Windows 5.1.2 ")).value,
            QStringLiteral("AnyConnect Windows 5.1.2"));
  EXPECT_EQ(validateUserAgent(QStringLiteral("anyconnect Windows")).error, E::userAgentInvalid);
  // The tab stands inside the text, where trimming cannot remove it.
  EXPECT_EQ(validateUserAgent(QStringLiteral("AnyConnect\tWin")).error, E::userAgentInvalid);
  // The hex escape ends before "W", which is no hex digit, so this is character 7F and then "Win".
  // It lies outside the range 0 to 1F and is covered by its own part of the pattern.
  EXPECT_EQ(validateUserAgent(QStringLiteral("AnyConnect\x7FWin")).error, E::userAgentInvalid);
}

TEST(CorporateFieldChecks, ReconnectSeconds) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  // The last row spells 300 in Arabic-Indic digits. It would be in range as a number, and is
  // refused because the pattern takes ASCII digits alone. "3e2" is refused likewise, although it
  // could be read as 300.
  for (const Case& c : std::vector<Case>{{"29", {}},
                                         {"30", 30},
                                         {"3600", 3600},
                                         {"3601", {}},
                                         {"0300", 300},
                                         {" 45 ", 45},
                                         {"", {}},
                                         {"000030", {}},
                                         {"-30", {}},
                                         {"3e2", {}},
                                         {"\u0663\u0660\u0660", {}}}) {
    const auto check = validateReconnectSeconds(QString::fromUtf8(c.text));
    EXPECT_EQ(check.value, c.value) << c.text;
    EXPECT_EQ(check.ok(), c.value.has_value()) << c.text;
    if (!check.ok()) {
      EXPECT_EQ(check.error, E::reconnectRange) << c.text;
    }
  }
}

TEST(CorporateFieldChecks, SubnetsNormalisedAndTheFirstBadEntryNamed) {
  EXPECT_EQ(normalizeIpv4Cidr(QStringLiteral("10.0.0.1")), QStringLiteral("10.0.0.1/32"));
  // The 7 lies outside the /8 network part and still comes back unchanged: the check does not mask
  // the address.
  EXPECT_EQ(normalizeIpv4Cidr(QStringLiteral("10.0.0.7/8")), QStringLiteral("10.0.0.7/8"));
  EXPECT_EQ(normalizeIpv4Cidr(QStringLiteral("0.0.0.0/0")), QStringLiteral("0.0.0.0/0"));
  for (const char* bad : {"010.0.0.1", "10.0.0.256", "10.0.0.0/33", "10.0.0.0/08", "10.0.0", "10.0.0.0/", "a.b.c.d"})
    EXPECT_EQ(normalizeIpv4Cidr(QString::fromUtf8(bad)), std::nullopt) << bad;

  const auto two = validateCidrList(QStringLiteral("10.0.0.0/8;192.168.1.0/24"));
  EXPECT_EQ(two.value, (std::vector<QString>{"10.0.0.0/8", "192.168.1.0/24"}));
  // Three spellings of one address, parted by a line break and by a comma with a space, end as a
  // single entry.
  const auto repeats = validateCidrList(QStringLiteral("10.0.0.1\n10.0.0.1/32, 10.0.0.1"));
  EXPECT_EQ(repeats.value, (std::vector<QString>{"10.0.0.1/32"}));
  EXPECT_EQ(validateCidrList(QString()).value, std::vector<QString>{});
  // Two entries are bad; the expected one is the first in typing order, and the valid network
  // before it is not reported.
  const auto bad = validateCidrList(QStringLiteral("10.0.0.0/8 10.0.0.256 010.0.0.1"));
  EXPECT_EQ(bad.error, E::netInvalid);
  EXPECT_EQ(bad.entry, QStringLiteral("10.0.0.256"));
}

TEST(CorporateFieldChecks, DomainsAndHostNames) {
  // The first two entries differ in case and prefix but share the normal form "corp.example", so
  // two names remain of three.
  const auto both = validateDomainList(QStringLiteral("*.Corp.Example\n.corp.example xn--80ak6aa92e.com"));
  EXPECT_EQ(both.value, (std::vector<QString>{"corp.example", "xn--80ak6aa92e.com"}));
  struct Case {
    const char* entry;
    E error;
  };
  for (const Case& c : std::vector<Case>{{"пример.рф", E::domainNonAscii},
                                         {"1.2.3.4", E::domainInvalid},
                                         {"-corp.example", E::domainInvalid},
                                         {"corp-.example", E::domainInvalid},
                                         {"corp..example", E::domainInvalid},
                                         {"corp.example.", E::domainInvalid},
                                         {"*.", E::domainInvalid},
                                         {"under_score.example", E::domainInvalid}}) {
    // A valid name goes first, so the test also shows that the bad entry is named and not simply
    // the first one.
    const auto check = validateDomainList(QStringLiteral("ok.example ") + QString::fromUtf8(c.entry));
    EXPECT_EQ(check.error, c.error) << c.entry;
    // The entry is the typed text, not the stripped name: for "*." the name that fails is empty,
    // yet "*." is reported.
    EXPECT_EQ(check.entry, QString::fromUtf8(c.entry)) << c.entry;
  }
  // 63-character labels: 253 characters pass, 254 do not.
  const QString label(63, QLatin1Char('a'));
  // Three labels of 63, three dots and a label of 61 make 189 + 3 + 61 = 253.
  const QString name253 = label + "." + label + "." + label + "." + QString(61, QLatin1Char('b'));
  ASSERT_EQ(name253.size(), 253);
  EXPECT_TRUE(isValidHostName(name253));
  // The last label grows to 62 characters, still within its own limit, so the total of 254 is what
  // fails.
  EXPECT_FALSE(isValidHostName(name253 + "b"));
  // Here the total is short and the label of 64 characters is what fails.
  EXPECT_FALSE(isValidHostName(QString(64, QLatin1Char('a')) + ".example"));
  EXPECT_TRUE(isValidHostName(QStringLiteral("1.example")));
  EXPECT_FALSE(isValidHostName(QString()));
}

TEST(CorporateFieldChecks, ListEntriesSplitAtSpacesCommasAndSemicolons) {
  // Separators at the ends and several in a row give no empty pieces.
  EXPECT_EQ(splitListEntries(QStringLiteral(" a,b;;c\n\td ,; ")), (QStringList{"a", "b", "c", "d"}));
  EXPECT_TRUE(splitListEntries(QStringLiteral(" ,; ")).isEmpty());
}

TEST(CorporateFieldChecks, MessagesNameTheEntry) {
  const std::unique_ptr<const texts::AppLocalizations> en(::vexo::app::testing::testCatalogue());
  EXPECT_EQ(corporateFieldErrorText(*en, E::netInvalid, QStringLiteral("10.0.0.256")),
            QStringLiteral("“10.0.0.256” is not an IPv4 subnet (like 10.20.0.0/16) or address"));
  // This error carries no entry, so the message must come out complete from nullopt.
  EXPECT_EQ(corporateFieldErrorText(*en, E::userAgentInvalid, std::nullopt),
            QStringLiteral("Must start with “AnyConnect”, or stay empty for the default"));
  EXPECT_EQ(corporateFieldErrorText(*en, E::serverHttp, std::nullopt),
            QStringLiteral("Only https:// addresses are supported"));
}

}  // namespace corporate_field_checks_test
}  // namespace vexo::app::corporate
