#include "engine/config/external_ui.hpp"

#include <gtest/gtest.h>

namespace vexo::engine::config {
namespace {

TEST(ExternalUi, FolderMustStayBelowTheWorkingDirectory) {
  struct Case {
    std::string_view path;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"ui", ""},
      {"./dash/ui", ""},
      {"a..b/c", ""},
      {"  ", "external-ui must not be empty"},
      {"/srv/ui", "external-ui must be relative to the working directory, got the absolute path /srv/ui"},
      {"C:ui", "external-ui must be relative to the working directory, got the absolute path C:ui"},
      {"\\\\host\\share",
       "external-ui must be relative to the working directory, got the absolute path \\\\host\\share"},
      {"ui/../../etc", "external-ui must stay inside the working directory, but ui/../../etc escapes it with `..`."},
      {"..\\x", "external-ui must stay inside the working directory, but ..\\x escapes it with `..`."},
  };
  for (const auto& c : cases) {
    auto r = check_external_ui(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().display(), "invalid config: " + std::string(c.error));
    }
  }
}

TEST(ExternalUi, ArchiveUrlMustBeHttps) {
  EXPECT_TRUE(parse_external_ui_url("https://example.test/ui.zip"));
  EXPECT_TRUE(parse_external_ui_url("https://example.test/ui.zip?v=2#a=1&force=true"));
  auto plain = parse_external_ui_url("http://example.test/ui.zip");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().text().ends_with("got scheme http"));
  auto relative = parse_external_ui_url("ui.zip");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "external-ui-url is not a valid URL: relative URL without a base");
}

TEST(ExternalUi, ResolveJoinsTheWorkingDirectoryAfterTheCheck) {
  auto ok = resolve_external_ui("/work/dir", "ui/dash");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::filesystem::path("/work/dir/ui/dash"));
  auto refused = resolve_external_ui("/work/dir", "/srv/ui");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), check_external_ui("/srv/ui").error());
}

}  // namespace
}  // namespace vexo::engine::config
