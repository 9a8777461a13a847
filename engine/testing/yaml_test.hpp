#pragma once
// For tests: a YAML text as the engine's value, failing the test (with the
// text and the parser's message) when it does not parse.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::test_support {

inline schema::YamlValue yaml(std::string_view text) {
  auto v = schema::parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? std::move(*v) : schema::YamlValue();
}

}  // namespace vexo::engine::test_support
