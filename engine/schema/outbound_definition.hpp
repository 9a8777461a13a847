#pragma once
// One "proxies" entry as its protocol read it, and the table of outbound
// kinds: each protocol registers its "type", its reader and where it stands
// in the list of accepted types. The document reads entries through this
// table without knowing any protocol; the protocol's factory turns the
// definition into a handler later.

#include <any>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/schema/entry_error.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::schema {

class OutboundDefinition {
 public:
  OutboundDefinition() = default;
  // A definition that holds nothing but its kind and name (the built-in
  // DIRECT and REJECT).
  OutboundDefinition(std::string_view type, std::string name) : type_(type), name_(std::move(name)) {}
  template <class R>
  OutboundDefinition(std::string_view type, std::string name, std::optional<std::string> dialer_proxy, R record)
      : type_(type), name_(std::move(name)), dialer_proxy_(std::move(dialer_proxy)), record_(std::move(record)) {}

  // The entry's "type" ("vmess", "ss", ...).
  std::string_view type() const { return type_; }
  const std::string& name() const { return name_; }
  // The outbound this one dials its server through, when it names one.
  const std::optional<std::string>& dialer_proxy() const { return dialer_proxy_; }

  // The protocol's own record; nullptr when the definition holds another.
  template <class R>
  const R* as() const {
    return std::any_cast<R>(&record_);
  }

 private:
  std::string_view type_;
  std::string name_;
  std::optional<std::string> dialer_proxy_;
  std::any record_;
};

using OutboundReader = ReadResult<OutboundDefinition> (*)(const YamlValue& entry);

struct OutboundKind {
  std::string_view type;
  // The kind's word in "failed to load KIND outbound NAME: ..." lines.
  std::string_view log_word;
  // Where the type stands in "expected one of ..."; lower first.
  int order = 0;
  OutboundReader read = nullptr;
  // The record's own keys (its field table), and a minimal entry of the
  // kind that reads: what tests check every registered kind against.
  std::span<const RecordKey> keys{};
  std::string_view example{};
};

// A later registration of the same type replaces the earlier one.
void register_outbound_kind(OutboundKind kind);
// Nothing when no protocol of this build reads that type.
std::optional<OutboundKind> find_outbound_kind(std::string_view type);
// Every registered kind, by order.
std::vector<OutboundKind> outbound_kinds();

// Reads one entry through its kind: "type" first (wherever it stands),
// then the rest by the kind's reader. Errors name the key concerned.
ReadResult<OutboundDefinition> read_outbound_definition(const YamlValue& entry);

// Reads one "proxies" entry. Fails with "missing field `name` in outbound
// proxy protocol" when "name" is missing or not a text; any other failure
// names the entry (entry_parse_error).
std::expected<OutboundDefinition, EngineError> parse_outbound_proxy(const YamlValue& entry);

}  // namespace vexo::engine::schema
