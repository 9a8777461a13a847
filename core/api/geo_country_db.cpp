// The UI's in-memory country database (see api_impl_geo.hpp): loaded from
// bytes, asked synchronously; nothing to do with the geo cache's files.

#include "core/bridge/api_impl.hpp"
#include "core/geo_country/country_db.hpp"

namespace vexo::bridge::api {

ApiResult<std::uint64_t, std::string> Impl<id::geo_load_db>::call(Bytes database) {
  return core::geo_country::geo_load_db(database);
}

std::optional<CountryInfo> Impl<id::geo_lookup_country>::call(std::string address) {
  return core::geo_country::lookup_country(address);
}

bool Impl<id::geo_is_loaded>::call() { return core::geo_country::country_data_loaded(); }

std::uint64_t Impl<id::geo_db_byte_len>::call() { return core::geo_country::country_db_byte_len(); }

}  // namespace vexo::bridge::api
