/*
 * Checks the redaction sources against ready-made futures and a fake core. The first test covers
 * the order of the texts and what is left out, the second that the core is asked only when there
 * is something to ask about. Results are read with get() after settleHook has seen the future
 * ready.
 */
#include "app/shell/root/telemetry_hooks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QTemporaryDir>

#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace telemetry_hooks_test {

using namespace std::chrono_literals;

template <class T>
bool settleHook(const bridge::Future<T>& f) {
  // Gives false when the future does not get ready in time, so callers assert on it before get().
  return testing::runUntil([&] { return f.ready(); });
}

tunnels::ZaviraEntry redactionEntry(std::string id, std::string name) {
  tunnels::WireGuardZaviraEntry entry;
  entry.id = std::move(id);
  entry.displayName = std::move(name);
  return entry;
}

template <class T>
bridge::Future<T> readyRedaction(T value) {
  // The value is set before the future is handed out, so a source built this way has its answer at
  // once.
  bridge::Promise<T> done;
  done.set_value(std::move(value));
  return done.future();
}

TEST(RedactionSources, NamesThenSubscriptionsThenLanCredentialsAndTheStoredTexts) {
  testing::ensureQtApp();
  RedactionInputs inputs;
  inputs.entries = [] {
    // Entry b has a blank name and, below, no stored content, so it must be missing from both
    // lists.
    return readyRedaction(std::vector<tunnels::ZaviraEntry>{redactionEntry("a", "Home NL"), redactionEntry("b", " ")});
  };
  inputs.readContent = [](std::string id) {
    return readyRedaction(id == "a" ? std::optional<std::string>("[Interface]\nPrivateKey = k") : std::nullopt);
  };
  inputs.subscriptionNames = [] { return std::vector<std::string>{"Work"}; };
  inputs.subscriptionUrls = [] {
    // The first subscription has no stored URL; only the second may show up.
    return readyRedaction(std::vector<std::optional<std::string>>{std::nullopt, "https://sub.example/t0ken"});
  };
  inputs.lanProxyCredentials = [] {
    return std::pair<std::optional<std::string>, std::optional<std::string>>("lan-user", std::nullopt);
  };
  auto plain = plainRedactionTexts(inputs);
  ASSERT_TRUE(settleHook(plain));
  EXPECT_EQ(plain.get(), (std::vector<std::string>{"Home NL", "Work", "lan-user"}));
  auto configs = configTextsForRedaction(inputs);
  ASSERT_TRUE(settleHook(configs));
  EXPECT_EQ(configs.get(), (std::vector<std::string>{"[Interface]\nPrivateKey = k", "https://sub.example/t0ken"}));
  // With every function empty the result is an empty list, not an error.
  auto none = plainRedactionTexts({});
  ASSERT_TRUE(settleHook(none));
  EXPECT_TRUE(none.get().empty());
}

TEST(RedactionSources, TargetsComeFromTheCoreOnlyForSomeTexts) {
  testing::FakeCoreApi core;
  const std::vector<bridge::RedactionTarget> answer{{"k", "key"}};
  core.answer(bridge::id::extract_redaction_targets, answer);
  auto empty = redactionTargetsOf(core.api(), {});
  ASSERT_TRUE(settleHook(empty));
  EXPECT_TRUE(empty.get().empty());
  // An empty answer alone could also come from the core; the zero count proves that it was not
  // called.
  EXPECT_EQ(core.calls(bridge::id::extract_redaction_targets), 0);
  auto found = redactionTargetsOf(core.api(), {"PrivateKey = k"});
  ASSERT_TRUE(settleHook(found));
  EXPECT_EQ(found.get(), answer);
  const auto [texts] = core.lastArgs<std::vector<std::string>>(bridge::id::extract_redaction_targets);
  EXPECT_EQ(texts, (std::vector<std::string>{"PrivateKey = k"}));
}

}  // namespace telemetry_hooks_test
}  // namespace vexo::app::shell
