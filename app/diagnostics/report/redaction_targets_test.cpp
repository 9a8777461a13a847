/*
 * Checks how the texts to hide are gathered, sent to the core and merged into one target list.
 * RedactionInputs filled with lambdas stand in for the stores and FakeCoreApi for the core, so an
 * expected list follows from the values in its test alone. The first two tests cover the text
 * sources and the core call by themselves, the last two the merge that collectRedactionTargets
 * makes of both. Each future has to be settled before get() reads its result.
 */
#include "app/diagnostics/report/redaction_targets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics {
namespace {

// Runs runUntil until the future is ready and passes on its result, so that callers can ASSERT on
// it before they call get().
template <class T>
bool settleRedaction(const bridge::Future<T>& f) {
  return app::testing::runUntil([&] { return f.ready(); });
}

// The WireGuard entry converts to ZaviraEntry on return. The id is what readContent is asked with,
// the name is what may end up among the hidden texts.
tunnels::ZaviraEntry redactionEntry(std::string id, std::string name) {
  tunnels::WireGuardZaviraEntry entry;
  entry.id = std::move(id);
  entry.displayName = std::move(name);
  return entry;
}

// The value is set before the future is handed out, so the result is there from the start and no
// later call has to complete it.
template <class T>
bridge::Future<T> readyRedaction(T value) {
  bridge::Promise<T> done;
  done.set_value(std::move(value));
  return done.future();
}

// Entry "b" has a name of one space and no stored text, so it appears in neither list. The missing
// proxy password adds nothing either, which leaves "Home NL", "Work" and "lan-user".
TEST(RedactionSources, NamesThenSubscriptionsThenLanCredentialsAndTheStoredTexts) {
  app::testing::ensureQtApp();
  RedactionInputs inputs;
  inputs.entries = [] {
    return readyRedaction(std::vector<tunnels::ZaviraEntry>{redactionEntry("a", "Home NL"), redactionEntry("b", " ")});
  };
  inputs.readContent = [](std::string id) {
    return readyRedaction(id == "a" ? std::optional<std::string>("[Interface]\nPrivateKey = k") : std::nullopt);
  };
  inputs.subscriptionNames = [] { return std::vector<std::string>{"Work"}; };
  inputs.subscriptionUrls = [] {
    // The first subscription has no URL; the result must skip it and not hold an empty text in its
    // place.
    return readyRedaction(std::vector<std::optional<std::string>>{std::nullopt, "https://sub.example/t0ken"});
  };
  inputs.lanProxyCredentials = [] {
    return std::pair<std::optional<std::string>, std::optional<std::string>>("lan-user", std::nullopt);
  };
  auto plain = plainRedactionTexts(inputs);
  ASSERT_TRUE(settleRedaction(plain));
  EXPECT_EQ(plain.get(), (std::vector<std::string>{"Home NL", "Work", "lan-user"}));
  auto configs = configTextsForRedaction(inputs);
  ASSERT_TRUE(settleRedaction(configs));
  EXPECT_EQ(configs.get(), (std::vector<std::string>{"[Interface]\nPrivateKey = k", "https://sub.example/t0ken"}));
  // Here every std::function is empty. Calling one would throw std::bad_function_call, so each
  // source has to be tested before use.
  auto none = plainRedactionTexts({});
  ASSERT_TRUE(settleRedaction(none));
  EXPECT_TRUE(none.get().empty());
}

TEST(RedactionSources, TargetsComeFromTheCoreOnlyForSomeTexts) {
  app::testing::FakeCoreApi core;
  const std::vector<bridge::RedactionTarget> answer{{"k", "key"}};
  core.answer(bridge::id::extract_redaction_targets, answer);
  auto empty = redactionTargetsOf(core.api(), {});
  ASSERT_TRUE(settleRedaction(empty));
  EXPECT_TRUE(empty.get().empty());
  // The fake has an answer ready, so an empty result together with a count of zero shows that the
  // core was not asked at all.
  EXPECT_EQ(core.calls(bridge::id::extract_redaction_targets), 0);
  auto found = redactionTargetsOf(core.api(), {"PrivateKey = k"});
  ASSERT_TRUE(settleRedaction(found));
  EXPECT_EQ(found.get(), answer);
  const auto [texts] = core.lastArgs<std::vector<std::string>>(bridge::id::extract_redaction_targets);
  EXPECT_EQ(texts, (std::vector<std::string>{"PrivateKey = k"}));
}


TEST(CollectRedactionTargets, CoreTargetsThenNamesLongEnoughAndEachValueOnce) {
  app::testing::FakeCoreApi core;
  // "k3y" has three characters and "  abc " three once trimmed, both under the minimum of four, so
  // they go. "s3cretpass" comes twice and keeps its first kind, "password".
  core.answer(bridge::id::extract_redaction_targets, std::vector<bridge::RedactionTarget>{{"k3y", "key"},
                                                                                          {"s3cretpass", "password"},
                                                                                          {"  abc ", "password"},
                                                                                          {"s3cretpass", "uuid"},
                                                                                          {"203.0.113.7", "server"}});
  RedactionInputs inputs;
  // " Home NL " is kept trimmed, while "NL" with two characters is too short.
  inputs.entries = [] {
    return readyRedaction(
        std::vector<tunnels::ZaviraEntry>{redactionEntry("a", " Home NL "), redactionEntry("b", "NL")});
  };
  // Some text is needed here: without one the core would not be called and its scripted targets
  // would not come.
  inputs.readContent = [](std::string) { return readyRedaction(std::optional<std::string>("[Interface]")); };
  // "Home NL" repeats an entry's name and "s3cretpass" a target of the core, so only "Work VPN" is
  // new.
  inputs.subscriptionNames = [] { return std::vector<std::string>{"Home NL", "s3cretpass", "Work VPN"}; };
  auto collected = collectRedactionTargets(core.api(), inputs);
  ASSERT_TRUE(settleRedaction(collected));
  EXPECT_EQ(collected.get(),
            (std::vector<bridge::RedactionTarget>{
                {"s3cretpass", "password"}, {"203.0.113.7", "server"}, {"Home NL", "name"}, {"Work VPN", "name"}}));
}

TEST(CollectRedactionTargets, ACoreFailureStillGivesTheNamesAndANamesFailureKeepsWhatWasFound) {
  app::testing::FakeCoreApi core;
  core.fail(bridge::id::extract_redaction_targets, bridge::WgError{bridge::WgError::Clash{"core down"}});
  RedactionInputs inputs;
  inputs.entries = [] { return readyRedaction(std::vector<tunnels::ZaviraEntry>{redactionEntry("a", "Office")}); };
  inputs.readContent = [](std::string) { return readyRedaction(std::optional<std::string>("[Interface]")); };
  auto namesOnly = collectRedactionTargets(core.api(), inputs);
  ASSERT_TRUE(settleRedaction(namesOnly));
  EXPECT_EQ(namesOnly.get(), (std::vector<bridge::RedactionTarget>{{"Office", "name"}}));

  app::testing::FakeCoreApi answering;
  answering.answer(bridge::id::extract_redaction_targets, std::vector<bridge::RedactionTarget>{{"t0kent0ken", "key"}});
  // This throws directly where the core above answered with a failure. "Office" is then missing
  // too, though the entries still give it: the names are gathered as one list, so one throwing
  // source loses them all, while the core's targets stay.
  inputs.subscriptionNames = []() -> std::vector<std::string> { throw std::runtime_error("no list"); };
  auto coreOnly = collectRedactionTargets(answering.api(), inputs);
  ASSERT_TRUE(settleRedaction(coreOnly));
  EXPECT_EQ(coreOnly.get(), (std::vector<bridge::RedactionTarget>{{"t0kent0ken", "key"}}));
}

}  // namespace
}  // namespace vexo::app::diagnostics
