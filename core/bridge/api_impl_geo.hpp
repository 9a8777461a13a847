#pragma once
// The geo and rule-list functions and the UI's country database.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api (geo_sources.cpp, geo_country.cpp).

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

#define VEXO_GEO_IMPL(NAME)        \
  template <>                      \
  struct Impl<id::NAME> {          \
    static Sig<id::NAME>::Fn call; \
  }

VEXO_GEO_IMPL(refresh_all_geo_cache);
VEXO_GEO_IMPL(download_source);
VEXO_GEO_IMPL(stale_sources);
VEXO_GEO_IMPL(rule_set_info);
VEXO_GEO_IMPL(clean_unused_geo_cache);
VEXO_GEO_IMPL(clean_retired_geo_slots);
VEXO_GEO_IMPL(referenced_source_urls);
VEXO_GEO_IMPL(store_dbip_geoip);

VEXO_GEO_IMPL(geo_load_db);
VEXO_GEO_IMPL(geo_lookup_country);
VEXO_GEO_IMPL(geo_is_loaded);
VEXO_GEO_IMPL(geo_db_byte_len);

#undef VEXO_GEO_IMPL

}  // namespace vexo::bridge::api
