/*
 * Reads one key of a YAML mapping and sets another, editing the entry list in place so that the
 * remaining keys keep their order.
 */
#include "core/records/proxy_mapping.hpp"

#include <algorithm>

namespace vexo::core::records {

using engine::schema::YamlValue;

const std::string* member_server_name(const YamlValue& member) {
  if (!member.is_mapping()) return nullptr;
  const YamlValue* server = member.find("server");
  return server != nullptr && server->is_text() ? &server->scalar_text() : nullptr;
}

void set_proxy_name(YamlValue& mapping, std::string name) {
  auto& entries = mapping.entries();
  // A YAML key need not be a scalar, so that is checked before its text is read.
  auto it = std::find_if(entries.begin(), entries.end(), [](const engine::schema::YamlEntry& e) {
    return e.key.is_scalar() && e.key.scalar_text() == "name";
  });
  if (it != entries.end()) {
    // The old mark is read before the assignment replaces the value, so the new text carries it
    // on.
    it->value = YamlValue::text(std::move(name), it->value.mark());
  } else {
    entries.push_back({YamlValue::text("name"), YamlValue::text(std::move(name))});
  }
}

}  // namespace vexo::core::records
