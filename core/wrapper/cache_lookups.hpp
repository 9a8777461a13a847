#pragma once
// The builder's lookups answered by the process's geo cache: stored lists
// by their header, the country database and geosite file when their slots
// are usable, the categories of a geosite file, and the tag lists of a
// geoip.dat file (built on demand). geo_lookups() gives these unless
// another set was installed.

#include "core/wrapper/geo_lookups.hpp"

namespace vexo::core::wrapper {

GeoLookups cache_geo_lookups();

}  // namespace vexo::core::wrapper
