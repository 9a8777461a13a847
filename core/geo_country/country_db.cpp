/*
 * Keeps one country database for the whole process and answers country questions about address
 * texts from it. A load opens the new bytes before it takes a lock, so a refused load changes
 * nothing. Lookups parse the address first and then hold the database lock for the whole query.
 * The two locks are never held together, so a reader can briefly see a new database with the old
 * byte count.
 */
#include "core/geo_country/country_db.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log/log.hpp"
#include "engine/services/mmdb/mmdb.hpp"

namespace vexo::core::geo_country {

namespace {

constexpr log::Logger kLog("vexo_wg_core::geo_country");

// Two slots, as the API reads them separately: the database (held during
// one lookup, so a load waits for it) and its byte count.
struct CountrySlots {
  std::mutex db_lock;
  std::shared_ptr<const engine::mmdb::MaxMindDb> db;
  std::mutex size_lock;
  std::uint64_t bytes = 0;
};

CountrySlots& country_slots() {
  // Built on first use; the language makes that first call safe from several threads.
  static CountrySlots slots;
  return slots;
}

// The address the whole text spells, or none. The parser reads a C string,
// so a text with a NUL inside would otherwise be cut short and pass.
std::optional<boost::asio::ip::address> exact_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  // This overload reports a bad text through ec and does not throw, so callers simply get none.
  const auto ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

}  // namespace

std::expected<std::uint64_t, std::string> geo_load_db(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(std::string("mmdb bytes were empty"));
  // Opened outside the lock, so lookups go on with the old database meanwhile.
  auto opened = engine::mmdb::MaxMindDb::open_bytes(bytes);
  if (!opened) return std::unexpected("mmdb parse error: " + opened.error());
  auto& slots = country_slots();
  {
    std::lock_guard lock(slots.db_lock);
    slots.db = std::move(*opened);
  }
  {
    std::lock_guard lock(slots.size_lock);
    slots.bytes = bytes.size();
  }
  kLog.debug("country database loaded", {{"bytes", static_cast<std::uint64_t>(bytes.size())}});
  return bytes.size();
}

std::expected<std::uint64_t, std::string> geo_load_db(std::span<const std::uint8_t> bytes) {
  // Views the same bytes without copying; an empty span ends in the "mmdb bytes were empty" error.
  return geo_load_db(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> country_of_address(std::string_view address) {
  const auto ip = exact_address(address);
  if (!ip) return std::nullopt;
  auto& slots = country_slots();
  std::lock_guard lock(slots.db_lock);
  if (!slots.db) return std::nullopt;
  auto code = slots.db->lookup_country(*ip);
  if (!code) return std::nullopt;
  return std::move(*code);
}

std::optional<CountryInfo> lookup_country(std::string_view address) {
  const auto ip = exact_address(address);
  if (!ip) return std::nullopt;
  auto& slots = country_slots();
  std::lock_guard lock(slots.db_lock);
  if (!slots.db) return std::nullopt;
  auto record = slots.db->lookup_country_record(*ip);
  if (!record) return std::nullopt;
  // The fallback copies iso_code and must come before the next line, which moves it away. An entry
  // "NL" without an English name gives code "NL" and name "NL".
  std::string name = record->english_name.value_or(record->iso_code);
  return CountryInfo{std::move(record->iso_code), std::move(name), std::nullopt};
}

bool country_data_loaded() {
  auto& slots = country_slots();
  std::lock_guard lock(slots.db_lock);
  return slots.db != nullptr;
}

std::uint64_t country_db_byte_len() {
  auto& slots = country_slots();
  std::lock_guard lock(slots.size_lock);
  return slots.bytes;
}

void unload_country_db() {
  auto& slots = country_slots();
  {
    // The inner scope frees this lock before the size lock is taken; keep it so, and no lock order
    // is needed.
    std::lock_guard lock(slots.db_lock);
    slots.db.reset();
  }
  std::lock_guard lock(slots.size_lock);
  slots.bytes = 0;
}

}  // namespace vexo::core::geo_country
