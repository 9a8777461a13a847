/*
 * Tests how adopt_user_controller_config prepares a configuration for the engine: the run's pipe
 * is put in, one secret is settled on, and a private working folder is required. The secret goes
 * in and out through one argument, so the tests give it a known run secret and then look at the
 * argument, the converted configuration and the returned record. Log capture shows which messages
 * appear and that secrets stay out of them.
 */
#include "core/wrapper/adoption.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "core/wrapper/other_configs.hpp"
#include "core/wrapper/wrapper_test_support.hpp"
#include "platform/fake/fake_user_environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vexo::core::wrapper {
namespace {

constexpr std::string_view kPipe = "\\\\.\\pipe\\vexo-clash-1-0badcafe";
constexpr std::string_view kRunSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Repeats the wording of the warning in adoption.cpp. If that text changes and this does not, the
// check that the warning is absent would pass without testing anything.
constexpr std::string_view kWarning =
    "overriding user external-controller-unix/pipe; vexo_wg_core requires exclusive control-plane access for its "
    "event bridge";
constexpr std::string_view kDebug =
    "adopting the secret from the user's config for control-plane access; not overwriting it";

// Searches messages and field values, since a secret could be logged in either.
bool logged_anywhere(const log::CaptureSink& sink, std::string_view text) {
  for (const auto& event : sink.events()) {
    if (event.message.find(text) != std::string::npos) return true;
    for (const auto& field : event.fields) {
      if (field.value.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// The engine keeps its cache file in its working folder: the user's
// private runtime folder, and no start in a folder others can enter.
TEST(Adoption, TheEnginesFolderIsTheUsersPrivateRuntimeFolder) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("vexo-adoption-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  auto env = std::make_shared<platform::FakeUserEnvironment>();
  env->set_variable("XDG_RUNTIME_DIR", folder.string());
  platform::set_user_environment(env);
  auto text = build_clash_config_for_yaml(testing::yaml_source(), false, 7890, DnsInputs{});
  ASSERT_TRUE(text);
  // The mode is set explicitly because the one given at creation depends on the umask. 0700 admits
  // only the owner; 0755 lets the group and others enter, so adoption must refuse it.
  for (const auto& [mode, ok] : {std::pair{0700, true}, std::pair{0755, false}}) {
    ::chmod(folder.c_str(), mode);
    // A fresh copy for each round, because the call may write to it.
    std::string secret(kRunSecret);
    auto adopted = adopt_user_controller_config(*text, kPipe, secret);
    EXPECT_EQ(adopted.has_value(), ok) << std::oct << mode;
    if (adopted) EXPECT_EQ(adopted->temp_dir, folder.string());
    else EXPECT_THAT(adopted.error().display(), ::testing::HasSubstr("engine folder: use " + folder.string()));
  }
  // The fake is installed for the whole process, so it is taken out before later tests run and
  // before its folder is deleted.
  platform::set_user_environment(nullptr);
  fs::remove_all(folder);
}

TEST(Adoption, BuiltConfigurationGetsTheRunsPipeAndSecret) {
  auto text = build_clash_config_for_yaml(testing::yaml_source(), false, 7890, DnsInputs{});
  ASSERT_TRUE(text);
  std::string secret(kRunSecret);
  log::CaptureSink sink;
  auto adopted = adopt_user_controller_config(*text, kPipe, secret);
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_EQ(adopted->config.general.external_controller_ipc, std::string(kPipe));
  EXPECT_EQ(adopted->config.general.secret, std::string(kRunSecret));
  EXPECT_EQ(secret, kRunSecret);
  // The returned secret is set only when the user's text had one; the run's own secret appears in
  // the configuration alone.
  EXPECT_FALSE(adopted->secret);
  EXPECT_FALSE(adopted->temp_dir.empty());
  EXPECT_FALSE(sink.contains(kWarning));
  EXPECT_FALSE(logged_anywhere(sink, kRunSecret));
}

TEST(Adoption, UsersPipeIsReplacedAndTheirSecretKept) {
  const std::string user =
      "external-controller-pipe: \\\\.\\pipe\\mine\nsecret: user-chosen-secret\nproxies: []\nrules: ['MATCH,DIRECT']\n";
  std::string secret(kRunSecret);
  log::CaptureSink sink;
  auto adopted = adopt_user_controller_config(user, kPipe, secret);
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_TRUE(sink.contains(kWarning));
  EXPECT_EQ(adopted->config.general.external_controller_ipc, std::string(kPipe));
  EXPECT_EQ(adopted->config.general.secret, "user-chosen-secret");
  // The caller's variable is replaced too, so a client that reads it afterwards uses the secret
  // the engine expects.
  EXPECT_EQ(secret, "user-chosen-secret");
  EXPECT_EQ(adopted->secret, "user-chosen-secret");
  EXPECT_FALSE(logged_anywhere(sink, "user-chosen-secret"));
  log::CaptureSink debug;
  // The message about the kept secret is logged at debug level, so the limit is raised for this
  // one call and set back to Info right after it.
  log::set_max_level(log::Level::Debug);
  // The first call has already overwritten `secret`, so the second starts from a new copy of the
  // run's secret.
  std::string again(kRunSecret);
  ASSERT_TRUE(adopt_user_controller_config(user, kPipe, again));
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(debug.contains(kDebug));
  EXPECT_FALSE(logged_anywhere(debug, "user-chosen-secret"));
}

// A secret that is present but blank takes the same branch as a missing one, so the run's secret
// is written into the configuration.
TEST(Adoption, EmptySecretCountsAsNone) {
  std::string secret(kRunSecret);
  auto adopted = adopt_user_controller_config("secret: ''\n", kPipe, secret);
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_EQ(adopted->config.general.secret, std::string(kRunSecret));
  EXPECT_EQ(secret, kRunSecret);
}

TEST(Adoption, UnloadableTextIsRefused) {
  std::string secret(kRunSecret);
  auto adopted = adopt_user_controller_config("mixed-port: not-a-port\n", kPipe, secret);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().kind(), records::WgErrorKind::Clash);
  EXPECT_TRUE(adopted.error().text().starts_with("config parse: ")) << adopted.error().text();
  // Loading comes before any change to the secret, so a refused text leaves the caller's value as
  // it was.
  EXPECT_EQ(secret, kRunSecret);
}

}  // namespace
}  // namespace vexo::core::wrapper
