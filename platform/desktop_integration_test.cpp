/*
 * Runs the logon-start and URL-scheme-handler functions against real files under a test directory,
 * then reads those files back. The functions take no environment argument, so SetUp first installs
 * a fake whose HOME and XDG folders point into that directory. Association lists are compared as
 * whole text, so a change to an unrelated line also fails a test. Exec lines are compared as
 * argument lists, after their escaping has been undone.
 */
#include "platform/desktop_integration.hpp"

#include <gtest/gtest.h>

#include "platform/desktop_entry.hpp"
#include "platform/fake/fake_user_environment.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::write_test_file;

// A temporary home with its own XDG config and data folders.
class DesktopIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = testing::fresh_test_dir("desktop_integration", info->name());
    auto env = std::make_shared<FakeUserEnvironment>();
    env->set_variable("HOME", home_.string());
    env->set_variable("XDG_CONFIG_HOME", (home_ / "config").string());
    env->set_variable("XDG_DATA_HOME", (home_ / "data").string());
    set_user_environment(env);
  }
  // The environment is installed through a free function and not held by the fixture, so a fake
  // left there would outlast the test.
  void TearDown() override { set_user_environment(nullptr); }

  // The arguments the entry's Exec line stands for.
  static std::vector<std::string> exec_of(const fs::path& entry) {
    // Undoes two layers in the reverse order of writing: first the escapes of a desktop-file
    // value, then the quoting of the Exec line. A missing key, a bad escape or a line that cannot
    // be split gives an empty list, which then fails the caller's comparison.
    auto raw = desktop_entry::find_value(read_test_file(entry), "Desktop Entry", "Exec");
    if (!raw) return {};
    auto value = desktop_entry::unescape_value(*raw);
    if (!value) return {};
    return desktop_entry::split_exec(*value).value_or(std::vector<std::string>{});
  }

  fs::path home_;
  // Spaces, double quotes, a dollar sign, backquotes, a percent sign and a backslash are all
  // special in an Exec line, so a round trip through exec_of shows whether each was escaped. The
  // doubled backslash in the literal is one character in the path.
  const fs::path program_ = "/opt/My \"Vexo\" Apps/$x `y` 100%/back\\slash/vexo_wg_client";
};

TEST_F(DesktopIntegration, LogonEntryRoundTripsAndIsRemovedOnlyForThisProgram) {
  const fs::path entry = home_ / "config" / "autostart" / "vexo-zavira.desktop";
  EXPECT_EQ(logon_entry_path(), entry);
  EXPECT_FALSE(logon_start_names(program_));
  ASSERT_TRUE(remove_logon_start(program_));  // nothing there: a success

  ASSERT_TRUE(set_logon_start(program_, "--autostart"));
  ASSERT_TRUE(set_logon_start(program_, "--autostart"));  // replaces it
  // Exactly two arguments: the spaces in the path must not split it, and the second call must not
  // have added a second --autostart.
  EXPECT_EQ(exec_of(entry), (std::vector<std::string>{program_.string(), "--autostart"}));
  EXPECT_TRUE(logon_start_names(program_));
  // The file name is the same and only the folder differs, so the match has to be on the whole
  // path.
  EXPECT_FALSE(logon_start_names("/opt/other/vexo_wg_client"));

  // Removal for another program reports success, yet the entry has to survive it.
  ASSERT_TRUE(remove_logon_start("/opt/other/vexo_wg_client"));
  EXPECT_TRUE(fs::exists(entry));
  ASSERT_TRUE(remove_logon_start(program_));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(logon_start_names(program_));
  EXPECT_TRUE(remove_logon_start(program_));
}

TEST_F(DesktopIntegration, AProgramPathADesktopEntryCannotHoldIsRefused) {
  // The three paths hold a byte that cannot occur in UTF-8, a control character, and no leading
  // slash. The slash after each hex escape also ends it, since an escape takes in all hex digits
  // that follow.
  for (const char* path : {"/opt/\xff/app", "/opt/a\x01/app", "relative/app"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(set_logon_start(path, "--autostart"));
    EXPECT_FALSE(set_url_scheme_handler("clash", path));
  }
  // None of the six refused calls may leave a file behind, not even a partly written one.
  EXPECT_FALSE(fs::exists(home_ / "config" / "autostart" / "vexo-zavira.desktop"));
  EXPECT_FALSE(fs::exists(home_ / "config" / "mimeapps.list"));
  // This time the program path is acceptable and the scheme is not: it has a capital letter and a
  // space. EINVAL tells a refused argument from a file system error.
  auto bad_scheme = set_url_scheme_handler("Clash x", program_);
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error().code, EINVAL);
}

TEST_F(DesktopIntegration, HandlerTakesTheSchemeAndKeepsEveryOtherLine) {
  const fs::path apps = home_ / "data" / "applications";
  const fs::path list = home_ / "config" / "mimeapps.list";
  fs::create_directories(apps);
  fs::create_directories(list.parent_path());
  const std::string other_entry =
      "[Desktop Entry]\nType=Application\nExec=/usr/bin/other %u\n"
      "MimeType=x-scheme-handler/clash;\n";
  write_test_file(apps / "other-clash.desktop", other_entry);
  // The same clash line stands in two groups. A search that ignored the group headers would change
  // the one under Added Associations, which has to stay.
  const std::string before =
      "[Added Associations]\nx-scheme-handler/clash=other-clash.desktop;\n\n[Default Applications]\n"
      "text/html=firefox.desktop;\nx-scheme-handler/clash=other-clash.desktop;\nx-scheme-handler/tg=tg.desktop;\n";
  write_test_file(list, before);

  ASSERT_TRUE(set_url_scheme_handler("clash", program_));
  const fs::path entry = apps / "vexo-zavira-clash.desktop";
  // The percent sign inside the path comes back as one plain character, while the separate %u
  // stays the field code that a launcher replaces with the URL.
  EXPECT_EQ(exec_of(entry), (std::vector<std::string>{program_.string(), "%u"}));
  EXPECT_EQ(desktop_entry::find_value(read_test_file(entry), "Desktop Entry", "MimeType"), "x-scheme-handler/clash;");
  EXPECT_TRUE(url_scheme_handler_names("clash", program_));
  // The line is replaced where it stood, between text/html and tg, and does not move to the end of
  // the group.
  EXPECT_EQ(read_test_file(list),
            "[Added Associations]\nx-scheme-handler/clash=other-clash.desktop;\n\n[Default Applications]\n"
            "text/html=firefox.desktop;\nx-scheme-handler/clash=vexo-zavira-clash.desktop;\n"
            "x-scheme-handler/tg=tg.desktop;\n");
  EXPECT_EQ(read_test_file(apps / "other-clash.desktop"), other_entry);

  ASSERT_TRUE(remove_url_scheme_handler("clash", program_));
  EXPECT_FALSE(fs::exists(entry));
  // Removal deletes the default line and does not bring back other-clash.desktop, which held it
  // before. The two neighbouring lines close up with no blank line between them.
  EXPECT_EQ(read_test_file(list),
            "[Added Associations]\nx-scheme-handler/clash=other-clash.desktop;\n\n[Default Applications]\n"
            "text/html=firefox.desktop;\nx-scheme-handler/tg=tg.desktop;\n");
  EXPECT_EQ(read_test_file(apps / "other-clash.desktop"), other_entry);
  ASSERT_TRUE(remove_url_scheme_handler("clash", program_));  // again: nothing to do
}

TEST_F(DesktopIntegration, AnotherProgramsHandlerStays) {
  const fs::path entry = home_ / "data" / "applications" / "vexo-zavira-clash.desktop";
  const fs::path list = home_ / "config" / "mimeapps.list";
  // This program's handler file, written by another copy of it elsewhere.
  ASSERT_TRUE(set_url_scheme_handler("clash", "/opt/other copy/vexo_wg_client"));
  // The snapshots are taken after the other copy has registered, so the comparisons below show the
  // effect of the removal alone.
  const std::string entry_before = read_test_file(entry);
  const std::string list_before = read_test_file(list);
  // Both copies use the same entry file name, so the file's existence does not say whose handler
  // it is; the program path has to match too.
  EXPECT_FALSE(url_scheme_handler_names("clash", program_));
  ASSERT_TRUE(remove_url_scheme_handler("clash", program_));
  EXPECT_EQ(read_test_file(entry), entry_before);
  EXPECT_EQ(read_test_file(list), list_before);
}

TEST_F(DesktopIntegration, ALinkedMimeAppsListStaysALink) {
  const fs::path list = home_ / "config" / "mimeapps.list";
  const fs::path real = home_ / "dotfiles" / "mimeapps.list";
  fs::create_directories(real.parent_path());
  fs::create_directories(list.parent_path());
  write_test_file(real, "[Default Applications]\ntext/html=firefox.desktop;\n");
  // Writing a new file and renaming it over the list would replace the link with a plain file. The
  // new text has to reach the link's target instead.
  fs::create_symlink(real, list);
  ASSERT_TRUE(set_url_scheme_handler("clash", program_));
  EXPECT_TRUE(fs::is_symlink(list));
  // No clash line existed in this list, so one is added after the last line of the group.
  EXPECT_EQ(read_test_file(real),
            "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/clash=vexo-zavira-clash.desktop;\n");
}

TEST_F(DesktopIntegration, AnUnreadableMimeAppsListIsLeftAlone) {
  const fs::path list = home_ / "config" / "mimeapps.list";
  // This is not the same as a missing list, which is no obstacle: AnotherProgramsHandlerStays
  // registers a handler without creating one first. Here something exists that cannot be read, so
  // the call has to fail without replacing it.
  fs::create_directories(list);  // a folder where the file would be
  auto set = set_url_scheme_handler("clash", program_);
  ASSERT_FALSE(set);
  EXPECT_TRUE(fs::is_directory(list));
}

TEST_F(DesktopIntegration, NoHomeNoEntry) {
  // Takes the place of the environment from SetUp. This test sets no variable on it and clears the
  // account home, which leaves no folder to build a path from.
  auto env = std::make_shared<FakeUserEnvironment>();
  env->set_account_home(std::nullopt);
  set_user_environment(env);
  EXPECT_EQ(logon_entry_path(), std::nullopt);
  EXPECT_FALSE(logon_start_names(program_));
  EXPECT_FALSE(set_logon_start(program_, "--autostart"));
  // With no path, setting fails but removing succeeds, by the same rule as for an entry that is
  // not there.
  EXPECT_TRUE(remove_logon_start(program_));
  EXPECT_FALSE(set_url_scheme_handler("clash", program_));
  EXPECT_TRUE(remove_url_scheme_handler("clash", program_));
}

}  // namespace
}  // namespace vexo::platform
