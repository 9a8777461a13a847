#pragma once
// What the share-link reader tests share: the round trip of a finished
// single-proxy configuration (the proxy read back, the engine loading the
// text), a comparable text form of a proxy mapping, refusal checks and the
// warnings a reader logged.

#include <gtest/gtest.h>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"
#include "core/records/wg_error.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::zavira_url_parser {

// What every single-proxy configuration has around its one proxy.
inline constexpr std::string_view kConfigHead =
    "tun:\n"
    "  enable: true\n"
    "  stack: system\n"
    "  device-id: VexoWGRouting\n"
    "  mtu: 1380\n"
    "  route-all: true\n"
    "  dns-hijack:\n"
    "  - any:53\n"
    "proxies:\n";
inline constexpr std::string_view kConfigTail =
    "rules:\n"
    "- MATCH,PROXY\n";

// A mapping as YAML text, so that keys, their order and the scalar forms
// compare at once.
inline std::string yaml_of(const engine::schema::YamlValue& value) {
  auto text = engine::schema::write_yaml(value);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text ? *text : std::string();
}

// The same for a mapping written as YAML (a flow mapping in a test table).
inline std::string yaml_of(std::string_view text) {
  auto value = engine::schema::parse_yaml(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? yaml_of(*value) : std::string();
}

// Reads the proxy back out of a single-proxy configuration, checks that the
// engine loads the whole text, and gives the proxy as YAML text.
inline std::string round_trip(const std::string& config) {
  auto proxy = proxy_mapping_of_config(config);
  EXPECT_TRUE(proxy.has_value()) << (proxy ? "" : proxy.error().display()) << "\n" << config;
  engine::lib::register_protocols();
  auto loaded = engine::config::load_config(engine::config::ConfigText{config});
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().display()) << "\n" << config;
  return proxy ? yaml_of(*proxy) : std::string();
}

// A ProtocolUrlParse refusal with exactly `text`.
inline void expect_refused(const std::expected<std::string, records::WgError>& result, std::string_view text,
                           std::string_view link) {
  ASSERT_FALSE(result.has_value()) << link;
  EXPECT_EQ(result.error().kind(), records::WgErrorKind::ProtocolUrlParse) << result.error().debug();
  EXPECT_EQ(result.error().text(), text) << link;
}

// A ProtocolUrlParse refusal of `prefix` and a reason from elsewhere (the
// URL reader, a decoder), which carries no `secret`.
inline void expect_refused_with_prefix(const std::expected<std::string, records::WgError>& result,
                                       std::string_view prefix, std::string_view link, std::string_view secret) {
  ASSERT_FALSE(result.has_value()) << link;
  const std::string& text = result.error().text();
  EXPECT_EQ(result.error().kind(), records::WgErrorKind::ProtocolUrlParse) << result.error().debug();
  EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << link << " -> " << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// The messages captured under `target`, all at warning level; no captured
// event of any target carries one of `secrets`.
inline std::vector<std::string> warnings_of(const log::CaptureSink& sink, std::string_view target,
                                            std::initializer_list<std::string_view> secrets) {
  std::vector<std::string> warnings;
  for (const auto& event : sink.events()) {
    for (std::string_view secret : secrets) {
      EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
      for (const auto& field : event.fields) EXPECT_EQ(field.value.find(secret), std::string::npos) << field.value;
    }
    if (event.target != target) continue;
    EXPECT_EQ(event.level, log::Level::Warn) << event.message;
    warnings.push_back(event.message);
  }
  return warnings;
}

// No warning when `expected` is empty, else exactly that one.
inline void expect_warning(const std::vector<std::string>& warnings, std::string_view expected) {
  if (expected.empty()) {
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  } else {
    EXPECT_EQ(warnings, std::vector<std::string>{std::string(expected)});
  }
}

}  // namespace vexo::core::zavira_url_parser
