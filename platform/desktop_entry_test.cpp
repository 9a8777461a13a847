#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace vexo::platform::desktop_entry {
namespace {

using Args = std::vector<std::string>;

// What a launcher reads back from the raw value written to the file.
std::optional<Args> read_back(const std::string& raw) {
  auto value = unescape_value(raw);
  if (!value) return std::nullopt;
  return split_exec(*value);
}

TEST(DesktopEntry, ProgramPathsStayOneArgument) {
  const std::vector<std::string> paths = {
      "/opt/vexo/vexo_wg_client",
      "/home/u/My Apps/vexo client",
      "/home/u/\"quoted\" 'single'/app",
      "/home/u/100%/%u %f/app",
      "/home/u/$HOME/`id`/app",
      "/home/u/back\\slash\\\\/app",
      "/home/u/semi;colon|pipe&amp>gt<lt~tilde*?#()/app",
      "/home/u/line\nExec=/bin/evil\n/app",
      "/home/u/tab\there/ app ",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    for (const Args& extra : {Args{"--autostart"}, Args{"%u"}}) {
      const std::string raw = escape_value(exec_value(path, extra));
      EXPECT_EQ(raw.find('\n'), std::string::npos);  // one line of the file
      Args expected{path};
      expected.insert(expected.end(), extra.begin(), extra.end());
      EXPECT_EQ(read_back(raw), expected);
    }
  }
}

TEST(DesktopEntry, ExecValueBytes) {
  struct Case {
    std::string path;
    std::string raw;  // as the file holds it
  };
  const std::vector<Case> cases = {
      {"/usr/bin/app", R"("/usr/bin/app" %u)"},
      {"/a b/app", R"("/a b/app" %u)"},
      {"/a\"b", R"("/a\\"b" %u)"},
      {"/a$b`c", R"("/a\\$b\\`c" %u)"},
      {"/a\\b", R"("/a\\\\b" %u)"},
      {"/100%", R"("/100%%" %u)"},
      {"/a\nb", R"("/a\nb" %u)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(escape_value(exec_value(c.path, {"%u"})), c.raw);
  }
  EXPECT_EQ(exec_value("/p", {"--autostart", "two words", ""}), R"("/p" --autostart "two words" "")");
  EXPECT_EQ(escape_value(" lead"), "\\slead");
}

TEST(DesktopEntry, MalformedExecValuesAreRefused) {
  for (std::string_view bad : {R"("/unterminated)", R"("/bad\escape")", "/a;b", "/a$b", "/a`b`", "/a\\b", "/a'b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(split_exec(bad), std::nullopt);
  }
  EXPECT_EQ(split_exec("  /usr/bin/app   --x  %U "), (Args{"/usr/bin/app", "--x", "%U"}));
  EXPECT_EQ(split_exec(""), Args{});
  EXPECT_EQ(unescape_value("trailing\\"), std::nullopt);
  EXPECT_EQ(unescape_value("\\q"), std::nullopt);
}

TEST(DesktopEntry, RepresentableTexts) {
  EXPECT_TRUE(representable("/home/\xc3\xa9/app\n\t"));
  EXPECT_FALSE(representable("/home/\xff/app"));
  EXPECT_FALSE(representable(std::string("/a\x01", 3)));
  EXPECT_FALSE(representable("/a\x7f"));
}

TEST(DesktopEntry, FindsTheKeyOfTheGroupOnly) {
  const std::string text = "# comment\n[Desktop Entry]\nName[de]=x\nExec = /a %u\nExec=/second\n[Other]\nExec=/other\n";
  EXPECT_EQ(find_value(text, "Desktop Entry", "Exec"), "/a %u");
  EXPECT_EQ(find_value(text, "Other", "Exec"), "/other");
  EXPECT_EQ(find_value(text, "Desktop Entry", "Name"), std::nullopt);
  EXPECT_EQ(find_value(text, "Missing", "Exec"), std::nullopt);
}

TEST(DesktopEntry, ChangesOneKeyAndKeepsEveryOtherLine) {
  const std::string key = "x-scheme-handler/clash";
  struct Case {
    const char* what;
    std::string before;
    std::optional<std::string> value;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"replaced in place",
       "[Added Associations]\nx-scheme-handler/clash=a.desktop;\n\n[Default Applications]\ntext/html=ff.desktop;\n"
       "x-scheme-handler/clash = other.desktop;\n# mine\nimage/png=eog.desktop;\n",
       "vexo.desktop;",
       "[Added Associations]\nx-scheme-handler/clash=a.desktop;\n\n[Default Applications]\ntext/html=ff.desktop;\n"
       "x-scheme-handler/clash=vexo.desktop;\n# mine\nimage/png=eog.desktop;\n"},
      {"added after the group's last entry",
       "[Default Applications]\ntext/html=ff.desktop;\n\n[Removed Associations]\ntext/plain=x.desktop;\n",
       "vexo.desktop;",
       "[Default Applications]\ntext/html=ff.desktop;\nx-scheme-handler/clash=vexo.desktop;\n\n"
       "[Removed Associations]\ntext/plain=x.desktop;\n"},
      {"group added at the end", "[Added Associations]\ntext/html=ff.desktop;", "vexo.desktop;",
       "[Added Associations]\ntext/html=ff.desktop;\n\n[Default Applications]\nx-scheme-handler/clash=vexo.desktop;\n"},
      {"empty file", "", "vexo.desktop;", "[Default Applications]\nx-scheme-handler/clash=vexo.desktop;\n"},
      {"removed with its repeat",
       "[Default Applications]\r\nx-scheme-handler/clash=vexo.desktop;\r\ntext/html=ff.desktop;\r\n"
       "x-scheme-handler/clash=old.desktop;\r\n",
       std::nullopt, "[Default Applications]\r\ntext/html=ff.desktop;\r\n"},
      {"line ending kept", "[Default Applications]\r\nx-scheme-handler/clash=a;\r\n", "b;",
       "[Default Applications]\r\nx-scheme-handler/clash=b;\r\n"},
      {"removing a missing key changes nothing", "[Default Applications]\ntext/html=ff.desktop;", std::nullopt,
       "[Default Applications]\ntext/html=ff.desktop;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(with_value(c.before, "Default Applications", key, c.value), c.after);
  }
}

TEST(DesktopEntry, Lists) {
  EXPECT_EQ(split_list("a.desktop;;b\\;c.desktop;d"), (Args{"a.desktop", "b;c.desktop", "d"}));
  EXPECT_EQ(join_list({"a.desktop", "b;c"}), "a.desktop;b\\;c;");
  EXPECT_TRUE(split_list("").empty());
}

}  // namespace
}  // namespace vexo::platform::desktop_entry
