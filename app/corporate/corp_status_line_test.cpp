/*
 * Drives `corpStatusLine` through one table of states, each with the TUN switch set and the text,
 * tone and detail it must give. The texts come from the test catalogue, so the table checks plural
 * forms and punctuation along with the choice of branch.
 */
#include "app/corporate/corp_status_line.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include <memory>

#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::corporate {
namespace {

using bridge::CorpFailure;
using bridge::CorpState;

// The static owns the catalogue for the whole run, so the returned reference stays valid for each
// caller.
const texts::AppLocalizations& statusLineTexts() {
  static const std::unique_ptr<texts::AppLocalizations> l = ::vexo::app::testing::testCatalogue();
  return *l;
}

// The argument order is server subnets, user subnets, server domains, user domains. All four are
// string lists, so the compiler won't notice a swap.
CorpState connected(std::vector<std::string> server, std::vector<std::string> user,
                    std::vector<std::string> serverDomains, std::vector<std::string> userDomains) {
  bridge::CorpConnectedInfo info;
  info.server_subnets = std::move(server);
  info.user_subnets = std::move(user);
  info.server_domains = std::move(serverDomains);
  info.user_domains = std::move(userDomains);
  return {CorpState::Connected{info}};
}

TEST(CorpStatusLine, TextToneAndDetailByStateAndTun) {
  using T = CorpStatusTone;
  // States that depend on TUN come with it on and off. Those that don't are given TUN off, where a
  // wrong override would show. Subnet counts add both lists: two from the server and one of the
  // user's read "3 subnets".
  struct Case {
    const char* name;
    CorpState state;
    bool tun;
    const char* text;
    T tone;
    const char* detail;  // nullptr: none
  } cases[] = {
      {"off", {CorpState::Off{}}, true, "Not connected", T::quiet, nullptr},
      {"off, TUN off", {CorpState::Off{}}, false, "TUN mode required", T::quiet, nullptr},
      {"connecting ignores TUN", {CorpState::Connecting{}}, false, "Connecting…", T::busy, nullptr},
      {"one subnet, server domain first", connected({"10.0.0.0/8"}, {}, {"corp.example"}, {"mine.example"}), true,
       "Connected · 1 subnet · corp.example", T::connected, "Connected · 1 subnet"},
      {"user domain when the server sent none", connected({"10.0.0.0/8"}, {"192.168.9.0/24"}, {}, {"mine.example"}),
       true, "Connected · 2 subnets · mine.example", T::connected, "Connected · 2 subnets"},
      {"three subnets, no domain", connected({"10.0.0.0/8", "172.16.0.0/12"}, {"192.168.9.0/24"}, {}, {}), false,
       "Connected · 3 subnets", T::connected, "Connected · 3 subnets"},
      {"reconnecting", {CorpState::Reconnecting{}}, true, "Reconnecting…", T::busy, nullptr},
      {"reconnecting, TUN off", {CorpState::Reconnecting{}}, false, "TUN mode required", T::busy, nullptr},
      {"sign-in ignores TUN", {CorpState::SignInRequired{}}, false, "Sign-in required", T::busy, nullptr},
      {"tunRequired", {CorpState::Failed{{CorpFailure::TunRequired{}}}}, true, "Not connected", T::quiet, nullptr},
      {"tunRequired, TUN off",
       {CorpState::Failed{{CorpFailure::TunRequired{}}}},
       false,
       "TUN mode required",
       T::quiet,
       nullptr},
      {"other failure", {CorpState::Failed{{CorpFailure::Unreachable{}}}}, false, "Failed", T::failed, nullptr},
  };
  // Failures print the row's name, as the line number is the same for each row.
  for (const Case& c : cases) {
    const CorpStatusLine line = corpStatusLine(statusLineTexts(), c.state, c.tun);
    // The expected texts hold "·" and "…", so they are decoded as UTF-8 explicitly.
    EXPECT_EQ(line.text, QString::fromUtf8(c.text)) << c.name;
    EXPECT_EQ(line.tone, c.tone) << c.name;
    // No detail must be an empty optional; an empty string would not compare equal.
    EXPECT_EQ(line.detail, c.detail ? std::optional<QString>(QString::fromUtf8(c.detail)) : std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace vexo::app::corporate
