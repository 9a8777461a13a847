/*
 * Builds small configuration sources for the wrapper tests and reads written engine YAML back for
 * comparison. The readers go from text to a parsed value to plain string lists, so a test can
 * compare keys or rules in document order. FakeGeo answers the geo lookups from maps that a test
 * fills: the test hands lookups() to the code under test and afterwards reads from asked how often
 * a file, list or tag was wanted.
 */
#pragma once
// Test support: reading the written configurations back, the sources the
// builders take, and a geo cache the tests fill.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/config/wg_keys_test_support.hpp"
#include "core/wrapper/geo_lookups.hpp"
#include "core/wrapper/proxies_section.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::wrapper::testing {

// A parse failure is recorded together with the text and a default value comes back, so the
// calling test still runs its own checks.
inline YamlValue read_back(const std::string& text) {
  auto doc = engine::schema::parse_yaml(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? *doc : YamlValue();
}

inline std::vector<std::string> keys_of(const YamlValue& mapping) {
  std::vector<std::string> out;
  for (const auto& entry : mapping.entries()) out.push_back(entry.key.scalar_text());
  return out;
}

// A null list gives an empty result, so the pointer from find() can be passed on without a check.
inline std::vector<std::string> texts_of(const YamlValue* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const auto& item : list->items()) out.push_back(item.scalar_text());
  return out;
}

inline std::vector<std::string> rules_of(const std::string& text) {
  // The list that find() gives points into doc, so doc has to live until texts_of has copied the
  // strings.
  const YamlValue doc = read_back(text);
  return texts_of(doc.find("rules"));
}

inline WireGuardSource wireguard_source() {
  WireGuardSource source;
  source.peer.private_key = std::string(config::test_keys::kPrivate);
  source.peer.public_key = std::string(config::test_keys::kPublic);
  source.peer.endpoint = "wg.example.net:51820";
  source.peer.address = "10.8.0.2/32";
  source.peer.allowed_ips = {"0.0.0.0/0"};
  return source;
}

// Name and server go in unquoted, so they must be plain words that YAML reads as text.
inline std::string ss_proxy(std::string_view name, std::string_view server) {
  return "{name: " + std::string(name) + ", type: ss, server: " + std::string(server) +
         ", port: 8388, cipher: aes-128-gcm, password: pw}";
}

inline EngineYamlSource yaml_source(std::string_view name = "mine") {
  return EngineYamlSource{"proxies:\n  - " + ss_proxy(name, "ss.example.net") + "\n"};
}

inline BalancerSource balancer_source() {
  BalancerSource source;
  for (const char* name : {"a", "b"}) {
    auto member = engine::schema::parse_yaml(ss_proxy(name, std::string(name) + ".example.net"));
    source.members.push_back(*member);
  }
  return source;
}

// A geo cache of the tests' own: what each lookup answers, and how often it
// was asked.
struct FakeGeo {
  std::map<std::string, std::string> files;  // "<kind>|<url>" -> path
  std::map<std::string, std::set<std::string>> categories;
  std::map<std::string, RuleListSlot> lists;
  std::map<std::string, GeoipTagAnswer> tags;  // tag -> answer
  // Mutable because the lookups count through a const FakeGeo. Keys read "file <kind>|<url>",
  // "list <url>" and "tag <tag>".
  mutable std::map<std::string, int> asked;

  // Each lookup keeps a pointer to this object, so it must outlive them; map entries added later
  // are still seen.
  GeoLookups lookups() const {
    GeoLookups out;
    out.cached_geo_file = [this](std::string_view url, GeoFileKind kind) -> std::optional<std::filesystem::path> {
      const std::string key = std::to_string(static_cast<int>(kind)) + "|" + std::string(url);
      ++asked["file " + key];
      auto it = files.find(key);
      if (it == files.end()) return std::nullopt;
      return std::filesystem::path(it->second);
    };
    out.geosite_categories = [this](const std::filesystem::path& path) -> std::optional<std::set<std::string>> {
      auto it = categories.find(path.string());
      if (it == categories.end()) return std::nullopt;
      return it->second;
    };
    out.cached_rule_list = [this](std::string_view url) -> std::optional<RuleListSlot> {
      ++asked["list " + std::string(url)];
      auto it = lists.find(std::string(url));
      if (it == lists.end()) return std::nullopt;
      return it->second;
    };
    // The first argument is ignored, and an unknown tag gives a default-made answer, not none.
    out.geoip_tag_slot = [this](std::string_view, std::string_view tag) {
      ++asked["tag " + std::string(tag)];
      auto it = tags.find(std::string(tag));
      return it == tags.end() ? GeoipTagAnswer{} : it->second;
    };
    return out;
  }
};

}  // namespace vexo::core::wrapper::testing
