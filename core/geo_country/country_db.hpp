#pragma once
// The process's in-memory country database: loaded from bytes by the UI,
// asked synchronously by the stub check and the API. It has nothing to do
// with the country databases in the geo cache's files.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexo::core::geo_country {

// Opens `bytes` as a MaxMind database and puts it in place of the loaded
// one; gives the byte count, which is kept beside it. Fails with "mmdb
// bytes were empty" or "mmdb parse error: {reader's error}" and then
// leaves the loaded database and its count as they were.
std::expected<std::uint64_t, std::string> geo_load_db(std::span<const std::uint8_t> bytes);
std::expected<std::uint64_t, std::string> geo_load_db(std::string_view bytes);

// The two-letter country code of an address text (IPv4, IPv6, an
// IPv4-mapped IPv6 address is asked as its IPv4 address); none when the
// text is no address, nothing is loaded or the address is not in the
// database.
std::optional<std::string> country_of_address(std::string_view address);

// What the UI is told of an address's country: the ISO code, the English
// name (the code when the database has none) and a spare text, never set.
struct CountryInfo {
  std::string code;
  std::string name;
  std::optional<std::string> extra;
  bool operator==(const CountryInfo&) const = default;
};

// The country of an address text taken exactly as written (no trimming:
// " 1.2.3.4" is no address); none as for country_of_address, and for an
// IPv6 address in an IPv4-only database.
std::optional<CountryInfo> lookup_country(std::string_view address);

// Whether a country database is loaded.
bool country_data_loaded();

// The byte count of the loaded database; 0 before the first load.
std::uint64_t country_db_byte_len();

// Drops the loaded database (tests start from nothing loaded).
void unload_country_db();

}  // namespace vexo::core::geo_country
