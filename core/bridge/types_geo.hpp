#pragma once
// The values of the geo and rule-list functions. Included at the end of
// wire_types.hpp: each record with its wire field list (VEXO_WIRE_FIELDS).
// The services keep their records in wire order, so the bridge sends them
// as they are.

#include "core/bridge/wire_types.hpp"
#include "core/geo_cache/source_refs.hpp"
#include "core/geo_country/country_db.hpp"

namespace vexo::bridge {

// A source of a preset whose cached copy is missing, unusable or old.
using core::geo_cache::StaleSource;
// The facts of a stored rule list.
using core::geo_cache::RuleSetInfo;
// An address's country in the UI's country database.
using core::geo_country::CountryInfo;

VEXO_WIRE_FIELDS(StaleSource, &StaleSource::url, &StaleSource::role, &StaleSource::missing);
VEXO_WIRE_FIELDS(RuleSetInfo, &RuleSetInfo::format, &RuleSetInfo::behavior, &RuleSetInfo::rules, &RuleSetInfo::dropped,
                 &RuleSetInfo::fetched_at, &RuleSetInfo::size);
VEXO_WIRE_FIELDS(CountryInfo, &CountryInfo::code, &CountryInfo::name, &CountryInfo::extra);

}  // namespace vexo::bridge
