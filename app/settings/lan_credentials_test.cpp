#include "app/settings/lan_credentials.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::settings {
namespace {

using User = LanProxyUserProblem;
using Password = LanProxyPasswordProblem;

// "é" is two bytes: 127 of them and one "a" make 255 bytes in 128 characters.
const QString k255Bytes = QString(127, QChar(0xE9)) + QLatin1Char('a');
const QString k256Bytes = QString(128, QChar(0xE9));

TEST(LanCredentialsTest, UserChecksInOrderWithTheByteLimit) {
  struct Case {
    const char* name;
    QString text;
    User problem;
  };
  const Case cases[] = {
      {"plain", QStringLiteral("alice"), User::none},
      {"empty", QString(), User::empty},
      {"only spaces", QStringLiteral("   "), User::empty},
      {"leading space", QStringLiteral(" alice"), User::edgeSpaces},
      {"trailing no-break space", QStringLiteral("alice") + QChar(0x00A0), User::edgeSpaces},
      {"inner space", QStringLiteral("al ice"), User::none},
      {"colon", QStringLiteral("al:ice"), User::colon},
      {"edge space wins over colon", QStringLiteral(" a:b"), User::edgeSpaces},
      {"255 bytes", k255Bytes, User::none},
      {"256 bytes", k256Bytes, User::tooLong},
      {"255 ASCII", QString(255, QLatin1Char('u')), User::none},
      {"256 ASCII", QString(256, QLatin1Char('u')), User::tooLong},
  };
  for (const Case& c : cases) EXPECT_EQ(validateLanProxyUser(c.text), c.problem) << c.name;
}

TEST(LanCredentialsTest, PasswordChecksKeepEdgeSpacesAndTheByteLimit) {
  struct Case {
    const char* name;
    QString text;
    Password problem;
  };
  const Case cases[] = {
      {"plain", QStringLiteral("s3cret"), Password::none},
      {"empty", QString(), Password::empty},
      {"spaces only are a password", QStringLiteral("  "), Password::none},
      {"edge spaces", QStringLiteral(" pass "), Password::none},
      {"a colon is fine", QStringLiteral("a:b"), Password::none},
      {"255 bytes", k255Bytes, Password::none},
      {"256 bytes", k256Bytes, Password::tooLong},
  };
  for (const Case& c : cases) EXPECT_EQ(validateLanProxyPassword(c.text), c.problem) << c.name;
}

TEST(LanCredentialsTest, EveryProblemHasItsErrorLine) {
  std::unique_ptr<const texts::AppLocalizations> t(::vexo::app::testing::testCatalogue());
  EXPECT_EQ(lanProxyUserProblemText(*t, User::none), std::nullopt);
  EXPECT_EQ(lanProxyUserProblemText(*t, User::empty), QStringLiteral("Enter a user name"));
  EXPECT_EQ(lanProxyUserProblemText(*t, User::edgeSpaces),
            QStringLiteral("The user name cannot start or end with a space"));
  EXPECT_EQ(lanProxyUserProblemText(*t, User::colon), QStringLiteral("The user name cannot contain \":\""));
  EXPECT_EQ(lanProxyUserProblemText(*t, User::tooLong), QStringLiteral("The user name is too long"));
  EXPECT_EQ(lanProxyPasswordProblemText(*t, Password::none), std::nullopt);
  EXPECT_EQ(lanProxyPasswordProblemText(*t, Password::empty), QStringLiteral("Enter a password"));
  EXPECT_EQ(lanProxyPasswordProblemText(*t, Password::tooLong), QStringLiteral("The password is too long"));
}

}  // namespace
}  // namespace vexo::app::settings
