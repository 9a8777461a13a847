#pragma once
// The country and ASN databases (MaxMind DB files) of the router. One
// loader serves both: it downloads the file when it is missing or when the
// URL forces it, and replaces a file that does not open.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/app/router/services.hpp"
#include "engine/services/http/http_client.hpp"
#include "engine/session/engine_error.hpp"

struct MMDB_s;

namespace vexo::engine::mmdb {

// The country entry of one address: its ISO code and, when the entry has
// one, its English name ("country" → "names" → "en").
struct CountryRecord {
  std::string iso_code;
  std::optional<std::string> english_name;
  bool operator==(const CountryRecord&) const = default;
};

// An opened database, read-only and shared by the router's rules.
class MaxMindDb final : public router::MmdbLookup {
 public:
  // Opens `path`; the error is the reader's text.
  static std::expected<std::shared_ptr<const MaxMindDb>, std::string> open(const std::filesystem::path& path);
  // Opens a database held in memory (copied into an anonymous memory file
  // the reader maps); the error is the reader's text.
  static std::expected<std::shared_ptr<const MaxMindDb>, std::string> open_bytes(std::string_view bytes);
  ~MaxMindDb() override;
  MaxMindDb(const MaxMindDb&) = delete;
  MaxMindDb& operator=(const MaxMindDb&) = delete;

  // The ISO code of the address's country ("country" → "iso_code"), or
  // "country not found".
  std::expected<std::string, std::string> lookup_country(const router::IpAddr& address) const override;
  // The same entry with its English name; "country not found" as above,
  // also for an entry without an ISO code.
  std::expected<CountryRecord, std::string> lookup_country_record(const router::IpAddr& address) const;
  // "AS{number} {organisation}" ("AS{number}" without an organisation), or
  // "asn not found".
  std::expected<std::string, std::string> lookup_asn(const router::IpAddr& address) const override;

  // The database type the file declares ("GeoLite2-Country", ...).
  std::string database_type() const;

 private:
  MaxMindDb();
  std::unique_ptr<MMDB_s> db_;
};

using MaxMindDbPtr = std::shared_ptr<const MaxMindDb>;

// Opens the database at `path`, downloading `url` into it first when the
// file is missing or the URL contains "force=true", and once more when the
// file on disk does not open.
boost::asio::awaitable<std::expected<MaxMindDbPtr, EngineError>> load_mmdb(std::filesystem::path path, std::string url,
                                                                           const http::EngineHTTPClient& client);

}  // namespace vexo::engine::mmdb
