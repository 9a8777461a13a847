#include "core/lan_proxy/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/schema/yaml_value.hpp"

namespace vexo::core::lan_proxy {
namespace {

using records::LanProxyAuth;
using records::LanProxyMode;
using engine::schema::YamlValue;

// A key's value as one comparable text: a scalar's text, a sequence's
// texts joined by "|", "<absent>" when the key is missing.
std::string lan_key_text(const YamlValue& doc, std::string_view key) {
  const YamlValue* v = doc.find(key);
  if (v == nullptr) return "<absent>";
  if (v->is_scalar()) return v->scalar_text();
  std::string out;
  for (const auto& item : v->items()) out += (out.empty() ? "" : "|") + item.scalar_text();
  return out;
}

std::vector<std::string> lan_top_keys(const YamlValue& doc) {
  std::vector<std::string> keys;
  for (const auto& entry : doc.entries()) keys.push_back(entry.key.scalar_text());
  return keys;
}

// GCC 12 at -O3 reads the table's destruction as a read of an unset
// text; every entry's fields are set by its initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(ApplyLanProxyToConfig, SetsTheListenerKeysByMode) {
  const std::string base = "mixed-port: 7890\nrules: [MATCH,DIRECT]\n";
  const LanProxyAuth up{"u", "p"};
  struct Case {
    const char* what;
    std::string text;
    LanProxySettings settings;
    std::string allow_lan, bind, auth, skip;
  };
  const Case cases[] = {
      {"always with credentials", base, {LanProxyMode::Always, true, up}, "true", "*", "u:p", "127.0.0.0/8|::1/128"},
      {"auto without credentials keeps a stored authentication",
       base + "authentication: [old:pw]\n",
       {LanProxyMode::Auto, false, std::nullopt},
       "false",
       "*",
       "old:pw",
       "<absent>"},
      {"always replaces the existing keys",
       base + "allow-lan: false\nbind-address: 10.0.0.1\n",
       {LanProxyMode::Always, true, up},
       "true",
       "*",
       "u:p",
       "127.0.0.0/8|::1/128"},
      {"never with a LAN address",
       base + "bind-address: 192.168.1.5\n",
       {},
       "<absent>",
       "127.0.0.1",
       "<absent>",
       "<absent>"},
      {"never without a bind address", base, {}, "<absent>", "127.0.0.1", "<absent>", "<absent>"},
      {"never with every address", base + "bind-address: '*'\n", {}, "<absent>", "127.0.0.1", "<absent>", "<absent>"},
      {"never with a host name",
       base + "bind-address: lan-host\n",
       {},
       "<absent>",
       "127.0.0.1",
       "<absent>",
       "<absent>"},
      {"never with a non-text bind address",
       base + "bind-address: [a]\n",
       {},
       "<absent>",
       "127.0.0.1",
       "<absent>",
       "<absent>"},
      {"never with 127.0.0.5", base + "bind-address: 127.0.0.5\n", {}, "<absent>", "127.0.0.5", "<absent>", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = engine::schema::parse_yaml(apply_lan_proxy_to_config(c.text, c.settings));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(lan_key_text(*doc, "allow-lan"), c.allow_lan);
    EXPECT_EQ(lan_key_text(*doc, "bind-address"), c.bind);
    EXPECT_EQ(lan_key_text(*doc, "authentication"), c.auth);
    EXPECT_EQ(lan_key_text(*doc, "skip-auth-prefixes"), c.skip);
    EXPECT_EQ(lan_key_text(*doc, "mixed-port"), "7890");
  }
}
#pragma GCC diagnostic pop

TEST(ApplyLanProxyToConfig, ExistingKeysKeepTheirPlaceNewOnesAreAppended) {
  const std::string text = "bind-address: 10.0.0.1\nmixed-port: 7890\nallow-lan: false\n";
  auto doc = engine::schema::parse_yaml(
      apply_lan_proxy_to_config(text, {LanProxyMode::Always, true, LanProxyAuth{"u", "p"}}));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(lan_top_keys(*doc), (std::vector<std::string>{"bind-address", "mixed-port", "allow-lan", "authentication",
                                                          "skip-auth-prefixes"}));
}

TEST(ApplyLanProxyToConfig, LeavesTheTextAloneWhenNothingAppliesOrItCannotBeRead) {
  const std::string base = "mixed-port: 7890\n";
  const LanProxySettings always{LanProxyMode::Always, true, LanProxyAuth{"u", "p"}};
  struct Case {
    const char* what;
    std::string text;
    LanProxySettings settings;
  };
  const Case cases[] = {
      {"never with allow-lan true", base + "bind-address: 192.168.1.5\nallow-lan: true\n", {}},
      {"never with localhost", base + "bind-address: localhost\n", {}},
      {"never with ::1", base + "bind-address: '::1'\n", {}},
      {"never with 127.0.0.1", base + "bind-address: 127.0.0.1\n", {}},
      {"not YAML", "mixed-port: [7890\n  : {", always},
      {"a top-level list", "- mixed-port: 7890\n- allow-lan: false\n", always},
      {"a lone scalar", "just text", always},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_lan_proxy_to_config(c.text, c.settings), c.text) << c.what;
  }
}

}  // namespace
}  // namespace vexo::core::lan_proxy
