#pragma once
// The results of the geo and rule-list functions as the UI reads them.
// Layout, equality, hash and text form: value_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>

#include "app/bridge/types_settings.hpp"
#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge {

// A source of a preset whose cached copy is missing or unusable (`missing`)
// or only older than its age limit; the missing ones come first.
struct StaleSource {
  std::string url;
  SourceRole role = SourceRole::geoip;
  bool missing = false;
  bool operator==(const StaleSource&) const = default;
};
VEXO_UI_RECORD(StaleSource, url, role, missing);

// The facts of a stored rule list; the UI shows the counts and the time.
struct RuleSetInfo {
  std::string format;    // "mrs" or "text"
  std::string behavior;  // "domain", "ipcidr" or "classical"
  std::uint64_t rules = 0;
  std::uint64_t dropped = 0;
  std::optional<std::uint64_t> fetched_at;  // seconds since the Unix epoch
  std::uint64_t size = 0;                   // bytes of the stored file
  bool operator==(const RuleSetInfo&) const = default;
};
VEXO_UI_RECORD(RuleSetInfo, format, behavior, rules, dropped, fetched_at, size);

// An address's country in the loaded country database: the ISO code and
// the English name (the code when the database has none).
struct CountryInfo {
  std::string code;
  std::string name;
  std::optional<std::string> extra;  // always absent
  bool operator==(const CountryInfo&) const = default;
};
VEXO_UI_RECORD(CountryInfo, code, name, extra);

}  // namespace vexo::app::bridge
