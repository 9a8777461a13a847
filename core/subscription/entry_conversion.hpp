#pragma once
// One "proxies" entry of an engine-YAML subscription turned into a proxy
// mapping the engine loads. Subscriptions written for other clients of the
// format use spellings, key aliases, transport variants and protocol
// versions that the engine does not run: what can be normalised is, and
// what cannot refuses the entry alone, with a named reason.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/subscription/raw_yaml.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::subscription {

// Why one entry was left out. The reader adds the entry's name.
struct EntryRefusal {
  std::string code;     // "bad_value", "missing_field", "unsupported_type", ...
  std::string subject;  // the key or the offending value
  std::string message;  // a sentence for the user
  bool operator==(const EntryRefusal&) const = default;
};

// The converted mapping, or the first refusal met. `global_fingerprint` is
// the subscription's "global-client-fingerprint", when it has one. Pure.
std::expected<YamlValue, EntryRefusal> clash_entry_to_proxy(const RawYaml& entry,
                                                            std::optional<std::string_view> global_fingerprint);
// The same for an entry already typed with raw_entry_to_value.
std::expected<YamlValue, EntryRefusal> typed_entry_to_proxy(YamlValue entry,
                                                            std::optional<std::string_view> global_fingerprint);

// Whether the engine knows a client fingerprint of this name (any case).
bool is_known_fingerprint(std::string_view name);

}  // namespace vexo::core::subscription
