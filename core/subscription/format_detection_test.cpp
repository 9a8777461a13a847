#include "core/subscription/format_detection.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexo::core::subscription {
namespace {

using F = SubscriptionFormat;

TEST(SubscriptionFormatDetection, JsonYamlLinksAndUnknown) {
  struct Case {
    std::string body;
    SubscriptionFormat format;
  };
  const Case cases[] = {
      // JSON: the first outbound with a kind decides.
      {R"({"outbounds":[{"type":"vless"}]})", F::singBoxJson},
      {R"({"outbounds":[{"protocol":"vless"}]})", F::xrayJson},
      {R"({"outbounds":[{"tag":"x"},7,{"type":"direct","protocol":"freedom"},{"type":"vless"}]})", F::xrayJson},
      {R"({"outbounds":[{"tag":"x"},{"type":"vless"},{"protocol":"vless"}]})", F::singBoxJson},
      {R"({"outbounds":[]})", F::singBoxJson},
      {R"({"outbounds":[{"tag":"only"}]})", F::singBoxJson},
      {" \r\n\t{\"outbounds\":[]}\n", F::singBoxJson},
      {"\u3000{\"outbounds\":[]}", F::singBoxJson},
      {R"([{"outbounds":[]}])", F::xrayJson},
      {R"([1, "x", {"remarks":"a"}, {"outbounds":null}])", F::xrayJson},
      // Other JSON falls through to the text rules.
      {R"({"ret":0,"msg":"expired"})", F::unknown},
      {R"({"outbounds":{"a":1},"url":"https://x.example"})", F::uriList},
      {R"([{"remarks":"a"}])", F::unknown},
      // Not JSON after all: read as text.
      {R"({"outbounds":[] trailing vless://u@h:1)", F::uriList},
      {R"({"outbounds":[)", F::unknown},
      // Engine YAML keys in the first column.
      {"proxies:\n  - {name: a, type: ss, server: s, port: 1}\n", F::clashYaml},
      {"port: 7890\nproxy-providers:\n  p:\n    url: https://p.example/list\n", F::clashYaml},
      {"proxies:\r\n  - name: a\r\n", F::clashYaml},
      // Share links beside them win.
      {"proxies:\n  - name: a\nvless://u@h.example:443#a\n", F::uriList},
      {"proxies:\n   \t trojan://p@h.example:443\n", F::uriList},
      {"proxies:\n  - {name: a, url: https://x.example}\n", F::clashYaml},
      {"proxies:\n  x-1.+y://rest\n", F::uriList},
      {"proxies:\n  1x://rest\n", F::clashYaml},
      {"proxies:\n  ://rest\n", F::clashYaml},
      {"proxies:\n  a_b://rest\n", F::clashYaml},
      // An indented key is no YAML key here.
      {"mixed-port: 1\n  proxies:\n    - name: a\n", F::unknown},
      {"mixed-port: 1\n  proxies:\n    - {url: https://x.example}\n", F::uriList},
      // The white space before the whole text goes first.
      {"  \n  proxies:\n    - name: a\n", F::clashYaml},
      {"vless://u@h.example:443\ntrojan://p@h.example:443\n", F::uriList},
      {"anything://", F::uriList},
      {"plain words", F::unknown},
      {std::string(100000, '[') + std::string(100000, ']'), F::unknown},
      {"", F::unknown},
      {" \n\t ", F::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(detect_subscription_format(c.body)), static_cast<int>(c.format)) << c.body;
  }
}

}  // namespace
}  // namespace vexo::core::subscription
