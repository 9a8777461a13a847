#pragma once
// What the share-link reader tests share: the round trip of a finished
// single-proxy configuration (the proxy read back, the engine loading the
// text) and a comparable text form of a proxy mapping.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::zavira_url_parser {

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

// The refusal text of a ProtocolUrlParse error (and a failure for any other
// case).
inline std::string refusal_text(const records::WgError& error) {
  EXPECT_EQ(error.kind(), records::WgErrorKind::ProtocolUrlParse) << error.debug();
  return error.text();
}

}  // namespace vexo::core::zavira_url_parser
