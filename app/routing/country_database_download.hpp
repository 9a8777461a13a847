#pragma once
// The country database's download from the vendor's free monthly files,
// the GeoIP slot refresh and repair, and the start-up clean-up of retired
// geo-cache slots. The model that keeps the loaded copy is
// shell::CountryDatabaseDownloader; countryDatabaseCalls() gives it these pieces.
//
//   auto calls = countryDatabaseCalls(api, issues, settings);
//   CountryDatabaseDownloader model(files, calls);
//
// Download failures become one `downloadFailed` routing issue keyed by the
// undated source address; a cancel is neither logged nor an issue.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/country_database_model.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::routing {

class RoutingIssuesModel;

// Where the database comes from; replaceable so that tests use loopback.
struct CountryDatabaseEndpoints {
  std::string vendorName = "DB-IP";
  // The monthly files are "<base>/free/dbip-country-lite-<YYYY-MM>.mmdb.gz".
  std::string downloadBase = "https://download.db-ip.com";
  // The undated file: the key of the database among the routing issues.
  std::string sourceAddress = "https://download.db-ip.com/free/dbip-country-lite.mmdb";
};

struct CountryDatabaseMirror {
  std::string label;
  std::string address;
  bool operator==(const CountryDatabaseMirror&) const = default;
};

// "YYYY-MM" of the UTC date of `now`, and of the month before it.
std::string countryDatabaseMonthText(std::chrono::system_clock::time_point now, int monthsBack = 0);
// The current month's file, then the previous month's.
std::vector<CountryDatabaseMirror> countryDatabaseMirrors(const CountryDatabaseEndpoints& endpoints,
                                                          std::chrono::system_clock::time_point now);

// A mirror's answer other than 200.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, const std::string& address)
      : std::runtime_error("GET " + address + " \u2192 " + std::to_string(status)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};
// Bytes that do not decode (not gzip, cut, too large unpacked).
class CountryDatabaseFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "HTTP <code>", "timed out", "network error", "not a valid file" or
// "download failed".
std::string downloadFailureReason(const std::exception_ptr& failure);

// The gzip stream's content, at most `maxBytes`; fails with
// CountryDatabaseFormatError.
std::vector<std::uint8_t> gunzipCountryDatabase(const std::vector<std::uint8_t>& packed, std::uint64_t maxBytes);

struct CountryDatabaseDownloadSettings {
  CountryDatabaseEndpoints endpoints;
  // Roots trusted beside the system's (PEM files).
  std::vector<std::filesystem::path> extraRoots;
  std::chrono::milliseconds connectLimit{15000};
  std::chrono::milliseconds stallLimit{30000};
  std::chrono::milliseconds progressInterval{80};
  std::uint64_t maxBytes = shell::kCountryDatabaseMaxBytes;
  std::shared_ptr<common::Clock> clock = common::systemClock();
  // The UTC date the mirrors are chosen by.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  shell::LogSink log = shell::defaultLogSink();
};

// One mirror's file, reporting progress on the model and closing its client
// on the model's cancel.
bridge::Future<std::vector<std::uint8_t>> downloadFromMirror(shell::CountryDatabaseDownloader& model,
                                                             CountryDatabaseMirror mirror,
                                                             CountryDatabaseDownloadSettings settings);
// Every mirror in turn; the first success's bytes, else the first failure
// (logged and recorded as an issue unless it was a cancel).
bridge::Future<std::vector<std::uint8_t>> downloadCountryDatabase(shell::CountryDatabaseDownloader& model,
                                                                  RoutingIssuesModel* issues,
                                                                  CountryDatabaseDownloadSettings settings);

// store_dbip_geoip: true when the core took the bytes. On success the
// database's `downloadFailed` issue goes, with `settleMissing` also its
// `missingAtConnect` one.
bridge::Future<bool> refreshClashGeoipSlot(const bridge::CoreApi& api, std::vector<std::uint8_t> bytes,
                                           RoutingIssuesModel* issues, const CountryDatabaseEndpoints& endpoints,
                                           shell::LogSink log, bool settleMissing = true);

// The bytes of the database the model loaded: the downloaded copy's file or
// the shipped one; none while nothing is loaded. Fails when the file cannot
// be read.
std::optional<std::vector<std::uint8_t>> loadedCountryDatabaseBytes(const shell::CountryDatabaseDownloader& model);

// The routing hooks' rewrite of the GeoIP slot from the loaded database;
// left to an update that runs (also one that starts while the bytes are
// read). Never fails: every outcome is a log line, a failure also an issue.
bridge::Future<void> repairGeoIpSlot(const bridge::CoreApi& api, shell::CountryDatabaseDownloader& model,
                                     RoutingIssuesModel* issues, CountryDatabaseEndpoints endpoints,
                                     shell::LogSink log);

// clean_retired_geo_slots once at start-up; never fails.
bridge::Future<void> cleanRetiredGeoSlots(const bridge::CoreApi& api, RoutingIssuesModel* issues, shell::LogSink log);

// The model's calls over the core (which must outlive them) and these
// downloads; `issues` may be null.
shell::CountryDatabaseCalls countryDatabaseCalls(const bridge::CoreApi& api, RoutingIssuesModel* issues,
                                                 CountryDatabaseDownloadSettings settings);

}  // namespace vexo::app::routing
