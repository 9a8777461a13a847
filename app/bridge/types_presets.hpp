#pragma once
// The preset values as the UI reads and writes them: the preset itself, its
// rules and fixed DNS answers, the list entry, and the result of importing
// another client's routing profile. Layout, equality, hash and text form:
// value_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/bridge/value_codec.hpp"

// Preset with its PresetRule and PresetHostEntry (the field "default" is
// default_action in C++), PresetSummary (a stored preset in the list) and
// HappImportResult (the stored preset's name and the importer's remarks),
// generated from core/bridge/api_records.txt with the core's copy.
#include "app/bridge/types_presets.generated.hpp"
