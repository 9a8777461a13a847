// The two sources built from the build's settings, the redirect rule, the
// hosts an installer link may be redirected to, and the second link.
#include <gtest/gtest.h>

#include "app/settings/update/update_sources.hpp"
#include "app/settings/update/update_test_signing.hpp"

namespace vexo::app::settings {
namespace {

// The release project's address ends in a slash here, and the links expected below show that none
// is doubled when paths are added to it.
UpdateSourceSettings settingsForTest() {
  return {QUrl("https://vexo.example"),
          QUrl("https://code.example/vexo/zavira/"),
          {"code.example", "objects.code.example", "release-assets.code.example"}};
}

TEST(UpdateSources, FixedPathsUnderTheConfiguredAddresses) {
  const auto sources = updateSources(settingsForTest());
  ASSERT_EQ(sources.size(), 2u);
  const UpdateSource& site = productSiteSource(sources);
  EXPECT_TRUE(site.productSite);
  EXPECT_EQ(site.manifestLink, QUrl("https://vexo.example/update/v1.json"));
  EXPECT_EQ(site.instructionsPage.at("en"), QUrl("https://vexo.example/#update"));
  EXPECT_EQ(site.instructionsPage.at("ru"), QUrl("https://vexo.example/ru/#update"));
  EXPECT_EQ(site.changelogPage.at("ru"), QUrl("https://vexo.example/ru/changelog/"));
  // The product site may redirect nowhere, while the release page carries the three configured
  // hosts.
  EXPECT_TRUE(site.allowedRedirectHosts.isEmpty());
  const UpdateSource& release = releasePageSource(sources);
  EXPECT_FALSE(release.productSite);
  EXPECT_EQ(release.manifestLink, QUrl("https://code.example/vexo/zavira/releases/latest/download/v1.json"));
  EXPECT_EQ(release.instructionsPage.at("ru"), QUrl("https://code.example/vexo/zavira/releases/latest"));
  EXPECT_EQ(release.changelogPage.at("en"), QUrl("https://code.example/vexo/zavira/releases"));
  EXPECT_EQ(release.allowedRedirectHosts.size(), 3);

  // Nothing configured: no links, so nobody is asked.
  const auto none = updateSources(UpdateSourceSettings{});
  // Both sources are still in the list when nothing is configured, so indexing them is valid; only
  // their links are empty.
  EXPECT_TRUE(none[0].manifestLink.isEmpty());
  EXPECT_TRUE(none[1].manifestLink.isEmpty());
  UpdateManifestClient client(none);
  auto fetched = client.fetch();
  // No event loop runs here, so the future has to be complete as soon as fetch returns. The result
  // then holds the failure alternative, and std::get would throw on any other.
  ASSERT_TRUE(fetched.ready());
  EXPECT_EQ(std::get<FetchFailure>(fetched.get()), FetchFailure::network);
}

TEST(UpdateSources, EnvironmentReplacesTheBuildsSettings) {
  qputenv("VEXO_UPDATE_SITE", "https://site.test");
  qputenv("VEXO_UPDATE_PROJECT", "https://code.test/p");
  // A capital letter, a space after the comma and two empty items: the set expected below has
  // exactly two entries, trimmed and in lower case.
  qputenv("VEXO_UPDATE_RELEASE_HOSTS", "Code.test, assets.test,,");
  const auto s = UpdateSourceSettings::builtIn();
  // The environment belongs to the whole process, so the names are removed once the settings are
  // read and before any expectation, or later tests would read them too.
  for (const char* name : {"VEXO_UPDATE_SITE", "VEXO_UPDATE_PROJECT", "VEXO_UPDATE_RELEASE_HOSTS"}) qunsetenv(name);
  EXPECT_EQ(s.productSite, QUrl("https://site.test"));
  EXPECT_EQ(s.releaseProject, QUrl("https://code.test/p"));
  EXPECT_EQ(s.releaseHosts, (QSet<QString>{"code.test", "assets.test"}));
}

TEST(LooksLikeManifest, AJsonObjectWithASchemaKey) {
  const struct {
    const char* text;
    bool looks;
  } cases[] = {
      {R"({"schema":1})", true},   {R"({"schema":null,"builds":{}})", true},  // the reader judges the value
      {R"({"builds":{}})", false}, {R"([{"schema":1}])", false},
      {R"("schema")", false},      {"<html>schema</html>", false},
      {R"({"schema":1)", false},   {"", false},
  };
  // The text is streamed into the message, since the line number is the same for each case.
  for (const auto& c : cases) EXPECT_EQ(looksLikeManifest(c.text), c.looks) << c.text;
}

TEST(UpdateRedirects, FollowedOnlyToAllowedHostsAndNeverDownToHttp) {
  const QSet<QString> allowed{"code.example", "assets.example"};
  const QUrl https("https://code.example/vexo/releases/latest/download/v1.json");
  const QUrl http("http://code.example/a/b");
  struct Case {
    QUrl current;
    std::optional<QString> location;
    std::optional<QUrl> next;
  };
  // Relative locations resolve against the current link: "../v2.json" leaves the "download" folder
  // and lands in "latest", and "//assets.example/y" keeps the https scheme. A start on http may
  // stay on http or move up to https. A missing location and an empty one both end the chain.
  const Case cases[] = {
      {https, "https://ASSETS.example/x?sig=1", QUrl("https://assets.example/x?sig=1")},
      {https, "../v2.json", QUrl("https://code.example/vexo/releases/latest/v2.json")},
      {https, "/other", QUrl("https://code.example/other")},
      {https, "//assets.example/y", QUrl("https://assets.example/y")},
      {http, "https://assets.example/y", QUrl("https://assets.example/y")},
      {http, "http://assets.example/y", QUrl("http://assets.example/y")},
      {https, "http://assets.example/y", std::nullopt},
      {https, "https://elsewhere.example/y", std::nullopt},
      {https, "ftp://assets.example/y", std::nullopt},
      {https, "https://assets.example/a b", std::nullopt},
      {https, "", std::nullopt},
      {https, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(followRedirect(c.current, c.location, allowed), c.next) << c.location.value_or("<none>").toStdString();
  // The same target is followed in the table above; with an empty set of hosts it is refused.
  EXPECT_EQ(followRedirect(https, QString("https://assets.example/y"), {}), std::nullopt);
}

TEST(UpdateRedirects, DownloadHostsFollowTheSourceOfTheLinksHost) {
  const auto sources = updateSources(settingsForTest());
  // Hosts match whatever their case. An empty set is the answer both for the product site and for
  // a host that no source has, so it does not tell the two apart.
  EXPECT_TRUE(allowedDownloadHosts(sources, QUrl("https://VEXO.example/files/setup.exe")).isEmpty());
  EXPECT_EQ(allowedDownloadHosts(sources, QUrl("https://Code.Example/vexo/zavira/releases/download/v1/setup.exe")),
            releasePageSource(sources).allowedRedirectHosts);
  EXPECT_TRUE(allowedDownloadHosts(sources, QUrl("https://other.example/setup.exe")).isEmpty());
}

TEST(UpdateRedirects, SecondLinkOnlyForBuildsOnTheProductSite) {
  using test_signing::sampleBuild;
  const auto s = settingsForTest();
  // Only the last path segment is carried over: "downloads/win" is dropped, and the version gives
  // the folder "v1.2.3".
  EXPECT_EQ(mirrorLink(s, sampleBuild("1.2.3", QUrl("https://vexo.example/downloads/win/setup-1.2.3.exe"))),
            QUrl("https://code.example/vexo/zavira/releases/download/v1.2.3/setup-1.2.3.exe"));
  // Segments are decoded and encoded again: an escaped slash stays in the name.
  const auto odd = mirrorLink(s, sampleBuild("1.2.3", QUrl("https://Vexo.example/a/Vexo%20Setup%2F1.exe")));
  // Stops the test here when there is no link, since the next expectation dereferences it.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->toString(QUrl::FullyEncoded),
            "https://code.example/vexo/zavira/releases/download/v1.2.3/Vexo%20Setup%2F1.exe");
  // No second link without a file name, be it a path ending in a slash or no path at all, nor for
  // a build that is already on the release host.
  EXPECT_FALSE(mirrorLink(s, sampleBuild("1.2.3", QUrl("https://vexo.example/downloads/"))));
  EXPECT_FALSE(mirrorLink(s, sampleBuild("1.2.3", QUrl("https://vexo.example"))));
  EXPECT_FALSE(mirrorLink(s, sampleBuild("1.2.3", QUrl("https://code.example/setup-1.2.3.exe"))));
  // The sample build's link is on vexo.example, but with empty settings there is no product site
  // to match it and no project to point to.
  EXPECT_FALSE(mirrorLink(UpdateSourceSettings{}, sampleBuild()));
}

}  // namespace
}  // namespace vexo::app::settings
