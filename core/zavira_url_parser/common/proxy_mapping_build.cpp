#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"

namespace vexo::core::zavira_url_parser {

YamlValue yaml_text(std::string text) { return YamlValue::text(std::move(text)); }
YamlValue yaml_number(std::int64_t value) { return YamlValue::scalar(std::to_string(value)); }
YamlValue yaml_bool(bool value) { return YamlValue::scalar(value ? "true" : "false"); }
YamlValue yaml_text_list(std::vector<std::string> items) {
  YamlValue list = YamlValue::sequence();
  for (std::string& item : items) list.items().push_back(yaml_text(std::move(item)));
  return list;
}

MappingBuilder& MappingBuilder::text(std::string_view key, std::string value) {
  return this->value(key, yaml_text(std::move(value)));
}
MappingBuilder& MappingBuilder::number(std::string_view key, std::int64_t value) {
  return this->value(key, yaml_number(value));
}
MappingBuilder& MappingBuilder::boolean(std::string_view key, bool value) { return this->value(key, yaml_bool(value)); }
MappingBuilder& MappingBuilder::list(std::string_view key, std::vector<std::string> items) {
  return this->value(key, yaml_text_list(std::move(items)));
}
MappingBuilder& MappingBuilder::value(std::string_view key, YamlValue value) {
  set_key(mapping_, key, std::move(value));
  return *this;
}
MappingBuilder& MappingBuilder::text_if(std::string_view key, std::optional<std::string> value) {
  if (value) text(key, std::move(*value));
  return *this;
}
MappingBuilder& MappingBuilder::value_if(std::string_view key, std::optional<YamlValue> value) {
  if (value) this->value(key, std::move(*value));
  return *this;
}
YamlValue MappingBuilder::build() && { return std::move(mapping_); }
YamlValue MappingBuilder::build() const& { return mapping_; }

YamlValue* find_key(YamlValue& mapping, std::string_view key) {
  if (!mapping.is_mapping()) return nullptr;
  for (auto& entry : mapping.entries()) {
    if (entry.key.is_scalar() && entry.key.scalar_text() == key) return &entry.value;
  }
  return nullptr;
}

void set_key(YamlValue& mapping, std::string_view key, YamlValue value) {
  if (!mapping.is_mapping()) return;
  if (YamlValue* slot = find_key(mapping, key)) {
    *slot = std::move(value);
    return;
  }
  mapping.entries().push_back({yaml_text(std::string(key)), std::move(value)});
}

bool remove_key(YamlValue& mapping, std::string_view key) {
  if (!mapping.is_mapping()) return false;
  auto& entries = mapping.entries();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->key.is_scalar() && it->key.scalar_text() == key) {
      entries.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace vexo::core::zavira_url_parser
