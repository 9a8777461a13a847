#pragma once
// What the configuration tests share: a small document from its text, and
// one section of it.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "engine/config/reading.hpp"

namespace vexo::engine::config {

// The document with its merge keys applied; a text that does not parse
// fails the test and gives null.
inline YamlValue document(std::string_view text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : format_read_error(v.error()));
  if (!v) return {};
  auto merged = expand_merge_keys(*v);
  EXPECT_TRUE(merged.has_value()) << text << ": " << (merged ? "" : format_read_error(merged.error()));
  return std::move(*v);
}

// The value under `key` of the document (null when absent).
inline YamlValue section(std::string_view text, std::string_view key) {
  YamlValue doc = document(text);
  const YamlValue* v = doc.find(key);
  return v != nullptr ? *v : YamlValue{};
}

}  // namespace vexo::engine::config
