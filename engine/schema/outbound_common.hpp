#pragma once
// The fields that most outbound records share ("name", "server", "port",
// "connect-via"), written at the same level as the record's own keys, and
// the helpers protocol readers build their definitions with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/schema/field_table.hpp"
#include "engine/schema/outbound_definition.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::schema {

struct OutboundCommonOpts {
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  // Another outbound through which this one dials its server.
  std::optional<std::string> connect_via;

  bool operator==(const OutboundCommonOpts&) const = default;
};

// Reads the common fields from one proxy entry's mapping. The entry's other
// keys belong to the record that holds these fields and are ignored here.
ReadResult<OutboundCommonOpts> read_outbound_common(const YamlValue& entry);

// A server-name value ("sni", "server-name"): text, where an empty or
// all-white-space text counts as absent; any other text is kept as written.
ReadResult<std::optional<std::string>> read_server_name(const YamlValue& value);

// An entry is one flat mapping; only nested option records take the list form.
inline constexpr RecordOptions kOutboundEntry{.null_is_empty = false};

// A record with the common fields (member `common`): its own table first,
// then the common fields from the same mapping.
template <class Table>
ReadResult<typename Table::record_type> read_with_common(const YamlValue& entry, std::string_view name,
                                                         const Table& own) {
  auto record = read_record(entry, name, own, kOutboundEntry);
  if (!record) return record;
  auto common = read_outbound_common(entry);
  if (!common) return std::unexpected(std::move(common.error()));
  record->common = std::move(*common);
  return record;
}

// The definition of a record with the common fields.
template <class R>
OutboundDefinition common_definition(std::string_view type, R record) {
  std::string name = record.common.name;
  std::optional<std::string> via = record.common.connect_via;
  return OutboundDefinition(type, std::move(name), std::move(via), std::move(record));
}

// A type text as a template argument: `definition_reader<"vmess", read_outbound_vmess>`.
template <std::size_t N>
struct TypeName {
  constexpr TypeName(const char (&text)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
  char chars[N]{};
};

// The definition reader of a kind whose record has the common fields:
// the record's reader, then its definition under `Type`.
template <TypeName Type, auto Read>
ReadResult<OutboundDefinition> definition_reader(const YamlValue& entry) {
  auto record = Read(entry);
  if (!record) return std::unexpected(std::move(record.error()));
  return common_definition(Type.view(), std::move(*record));
}

}  // namespace vexo::engine::schema
