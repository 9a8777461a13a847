/*
 * Checks the request front with tables of cases: the bearer check, route matching, the query
 * readers, redaction and the content-type rewrite. The functions are called directly on requests
 * built in memory, so no parser or socket takes part.
 */
#include "engine/app/api/api_router.hpp"

#include <gtest/gtest.h>

namespace vexo::engine::api {
namespace {

// A field given twice keeps its last value, because set replaces what is there.
HttpRequest request_with(std::initializer_list<std::pair<http::field, std::string>> headers) {
  HttpRequest r{http::verb::get, "/", 11};
  for (const auto& [field, value] : headers) r.set(field, value);
  return r;
}

// The check on header values as they reach it. Trailing white space never
// does: HTTP counts it outside the value, and the parser drops it.
TEST(BearerCheck, ExactSchemeAndSecretOnly) {
  struct Case {
    std::string authorization;
    bool passes;
  };
  // Only the first space belongs to the scheme: for "Bearer  abc" the text compared is " abc",
  // which fails. The 0x7f case falls to the visible-character test before any comparison.
  const Case cases[] = {
      {"Bearer abc", true},     {"Bearer  abc", false}, {"bearer abc", false},
      {"Bearer\tabc", false},   {"Bearer ab", false},   {"Bearer abcd", false},
      {"Bearer ab\x7f", false}, {"Bearer ", false},     {"abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_bearer_secret(request_with({{http::field::authorization, c.authorization}}), "", "abc"), c.passes)
        << c.authorization;
  }
  // An empty secret admits nobody, even when the header would equal it.
  EXPECT_FALSE(check_bearer_secret(request_with({{http::field::authorization, "Bearer "}}), "", ""));
}

TEST(BearerCheck, TokenQueryOnlyOnAnExactWebSocketUpgrade) {
  struct Case {
    std::string upgrade;
    std::string query;
    bool passes;
  };
  // "%61bc" decodes to "abc" and passes. The token given twice fails although both copies are
  // right, and "WebSocket" fails because the upgrade value is compared with its letter case.
  const Case cases[] = {
      {"websocket", "token=abc", true}, {"websocket", "x=1&token=%61bc", true},      {"WebSocket", "token=abc", false},
      {"", "token=abc", false},         {"websocket", "token=abc&token=abc", false}, {"websocket", "token=ab", false},
      {"websocket", "tok=abc", false},  {"websocket", "token=abcd", false},          {"websocket", "token=", false},
      {"websocket", "token", false},
  };
  for (const auto& c : cases) {
    auto r = c.upgrade.empty() ? request_with({}) : request_with({{http::field::upgrade, c.upgrade}});
    EXPECT_EQ(check_bearer_secret(r, c.query, "abc"), c.passes) << c.upgrade << " " << c.query;
  }
  // A failed token still lets a valid header through.
  auto both = request_with({{http::field::upgrade, "websocket"}, {http::field::authorization, "Bearer abc"}});
  EXPECT_TRUE(check_bearer_secret(both, "token=wrong", "abc"));
}

TEST(Router, ExactPathsAndDecodedSegments) {
  std::vector<Route> routes;
  for (auto pattern : {"/", "/proxies", "/proxies/{name}", "/proxies/{name}/delay",
                       "/providers/proxies/{provider_name}/{proxy_name}"}) {
    routes.push_back(Route{{http::verb::get}, pattern, nullptr, nullptr});
  }
  // Placed last on a pattern that already has a GET entry, so a PUT must be found past an earlier
  // match by path alone.
  routes.push_back(Route{{http::verb::put}, "/proxies/{name}", nullptr, nullptr});
  Router router(std::move(routes));
  struct Case {
    http::verb method;
    std::string path;
    std::optional<std::string> pattern;
    bool allowed;
    std::string param;
  };
  // "/proxies/" splits into "proxies" and an empty segment, which no parameter takes. "//" has two
  // empty segments against the single one of "/", so the counts differ.
  const Case cases[] = {
      {http::verb::get, "/", "/", true, ""},
      {http::verb::get, "/proxies", "/proxies", true, ""},
      {http::verb::get, "/proxies/", std::nullopt, false, ""},
      {http::verb::get, "/proxies/a%2Fb%20c", "/proxies/{name}", true, "a/b c"},
      {http::verb::put, "/proxies/x", "/proxies/{name}", true, "x"},
      {http::verb::delete_, "/proxies/x", "/proxies/{name}", false, "x"},
      {http::verb::get, "/proxies/x/delay", "/proxies/{name}/delay", true, "x"},
      {http::verb::get, "/proxies//delay", std::nullopt, false, ""},
      {http::verb::get, "/providers/proxies/p/q", "/providers/proxies/{provider_name}/{proxy_name}", true, "p"},
      {http::verb::get, "//", std::nullopt, false, ""},
      {http::verb::get, "proxies", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    auto m = router.match(c.method, c.path);
    ASSERT_EQ(m.has_value(), c.pattern.has_value()) << c.path;
    if (!m) continue;
    EXPECT_EQ(m->route->pattern, *c.pattern) << c.path;
    EXPECT_EQ(m->method_allowed, c.allowed) << c.path;
    if (!c.param.empty()) {
      // Only the first parameter is compared, hence "p" for the pattern with two.
      EXPECT_EQ(m->params.values.front().second, c.param) << c.path;
    }
  }
}

TEST(Router, QueryReadersAndRedaction) {
  EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  // "u+r+l" decodes to "u r l" and so is not counted as "url", while the bare "url" adds an empty
  // value.
  EXPECT_EQ(query_values("url=http%3A%2F%2Fx&url&timeout=5&u+r+l=1", "url"),
            (std::vector<std::string>{"http://x", ""}));
  EXPECT_EQ(query_values("a=b+c", "a"), std::vector<std::string>{"b c"});
  EXPECT_EQ(redacted_target("/ws/traffic?token=abc&x=1&%74oken=def"), "/ws/traffic?token=***&x=1&%74oken=***");
  EXPECT_EQ(redacted_target("/version"), "/version");
  // A key without '=' still gets the mask, and "token" as a value is left as it is.
  EXPECT_EQ(redacted_target("/ws/memory?token&tok%65n=x+y&a=token"), "/ws/memory?token=***&tok%65n=***&a=token");
}

TEST(FixJsonContentType, OnlyAnInexactTypeIsRewritten) {
  auto with_charset = request_with({{http::field::content_type, "application/json; charset=utf-8"}});
  fix_json_content_type(with_charset);
  EXPECT_EQ(with_charset[http::field::content_type], "application/json");
  auto none = request_with({});
  fix_json_content_type(none);
  EXPECT_EQ(none.count(http::field::content_type), 0u);
}

}  // namespace
}  // namespace vexo::engine::api
