#include "engine/services/mmdb/mmdb.hpp"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/log/log.hpp"
#include "platform/files.hpp"

namespace vexo::engine::mmdb {

namespace {

constexpr log::Logger kLog("vexo_wg_core::mmdb");

// The address as a socket address; an IPv4-mapped IPv6 address is looked
// up as the IPv4 address it carries.
struct LookupAddress {
  sockaddr_storage storage{};
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

LookupAddress to_sockaddr(router::IpAddr address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  LookupAddress out;
  if (address.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
  }
  return out;
}

// The entry of the address, or none.
std::optional<MMDB_entry_s> find_entry(const MMDB_s& db, const router::IpAddr& address) {
  const LookupAddress sa = to_sockaddr(address);
  int status = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&db, sa.get(), &status);
  if (status != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  return result.entry;
}

std::optional<std::string> string_at(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string(data.utf8_string, data.data_size);
}

std::optional<std::uint64_t> number_at(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      return data.uint64;
    case MMDB_DATA_TYPE_INT32:
      if (data.int32 < 0) return std::nullopt;
      return static_cast<std::uint64_t>(data.int32);
    default:
      return std::nullopt;
  }
}

// The largest city database is some hundred megabytes.
constexpr std::uint64_t kMaxDatabase = 1024ull * 1024 * 1024;

bool wants_force(std::string_view url) { return url.find("force=true") != std::string_view::npos; }


}  // namespace

MaxMindDb::MaxMindDb() : db_(std::make_unique<MMDB_s>()) {}

MaxMindDb::~MaxMindDb() {
  if (db_) MMDB_close(db_.get());
}

std::expected<MaxMindDbPtr, std::string> MaxMindDb::open(const std::filesystem::path& path) {
  // Checked before the library opens it: a FIFO would hold the open, and a
  // database past the cap is not one of the country or ASN files.
  if (auto checked = platform::check_regular_file(path, kMaxDatabase, platform::FileLinks::Follow); !checked) {
    return std::unexpected(platform::regular_file_error_text(checked.error().code));
  }
  std::shared_ptr<MaxMindDb> db(new MaxMindDb());
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db->db_.get());
  if (status != MMDB_SUCCESS) {
    const int code = errno;
    // Nothing is held after a failed open; the destructor must not close.
    std::string text = MMDB_strerror(status);
    if (status == MMDB_IO_ERROR && code != 0) text += fmt::format(": {}", std::strerror(code));
    db->db_.reset();
    return std::unexpected(std::move(text));
  }
  return db;
}

std::expected<MaxMindDbPtr, std::string> MaxMindDb::open_bytes(std::string_view bytes) {
  if (bytes.size() > kMaxDatabase) return std::unexpected(std::string("database too large"));
  // The reader only opens files by name: an anonymous memory file, reached
  // through its descriptor's /proc entry, stands in for one and never
  // touches the disk.
  const int fd = ::memfd_create("vexo-mmdb", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("memory file: {}", std::strerror(errno)));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("memory file: {}", std::strerror(errno)));
    written += static_cast<std::size_t>(n);
  }
  return open(fmt::format("/proc/self/fd/{}", fd));
}

std::expected<std::string, std::string> MaxMindDb::lookup_country(const router::IpAddr& address) const {
  static constexpr const char* kPath[] = {"country", "iso_code", nullptr};
  auto entry = find_entry(*db_, address);
  if (entry) {
    if (auto code = string_at(*entry, kPath); code && !code->empty()) return std::move(*code);
  }
  return std::unexpected(std::string("country not found"));
}

std::expected<CountryRecord, std::string> MaxMindDb::lookup_country_record(const router::IpAddr& address) const {
  static constexpr const char* kCode[] = {"country", "iso_code", nullptr};
  static constexpr const char* kName[] = {"country", "names", "en", nullptr};
  auto entry = find_entry(*db_, address);
  if (entry) {
    if (auto code = string_at(*entry, kCode); code && !code->empty()) {
      CountryRecord record{std::move(*code), string_at(*entry, kName)};
      if (record.english_name && record.english_name->empty()) record.english_name.reset();
      return record;
    }
  }
  return std::unexpected(std::string("country not found"));
}

std::expected<std::string, std::string> MaxMindDb::lookup_asn(const router::IpAddr& address) const {
  static constexpr const char* kNumber[] = {"autonomous_system_number", nullptr};
  static constexpr const char* kOrganisation[] = {"autonomous_system_organization", nullptr};
  auto entry = find_entry(*db_, address);
  if (entry) {
    if (auto number = number_at(*entry, kNumber)) {
      auto organisation = string_at(*entry, kOrganisation);
      if (organisation && !organisation->empty()) return fmt::format("AS{} {}", *number, *organisation);
      return fmt::format("AS{}", *number);
    }
  }
  return std::unexpected(std::string("asn not found"));
}

std::string MaxMindDb::database_type() const {
  const char* type = db_->metadata.database_type;
  return type ? std::string(type) : std::string();
}

boost::asio::awaitable<std::expected<MaxMindDbPtr, EngineError>> load_mmdb(std::filesystem::path path, std::string url,
                                                                           const http::EngineHTTPClient& client) {
  kLog.debug("mmdb path: {}", path.string());
  const std::string shown_url = http::redact_url(url);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || wants_force(url)) {
    kLog.info(fmt::format("downloading mmdb from {}", shown_url));
    std::string first_url = url;
    std::filesystem::path first_path = path;
    auto downloaded = co_await http::download_to_file(std::move(first_url), client, std::move(first_path));
    if (!downloaded) {
      co_return std::unexpected(
          EngineError::InvalidConfig(fmt::format("mmdb download failed: {}", downloaded.error().message())));
    }
  }
  auto opened = MaxMindDb::open(path);
  if (opened) co_return std::move(*opened);

  kLog.warn(fmt::format("invalid mmdb `{}`: {}, trying to download again", path.string(), opened.error()));
  std::filesystem::remove(path, ec);  // a failing delete changes nothing here
  kLog.info(fmt::format("mmdb {} corrupt, re-downloading mmdb from {}", path.string(), shown_url));
  std::string second_url = url;
  std::filesystem::path second_path = path;
  auto downloaded = co_await http::download_to_file(std::move(second_url), client, std::move(second_path));
  if (!downloaded) {
    co_return std::unexpected(
        EngineError::InvalidConfig(fmt::format("mmdb download failed: {}", downloaded.error().message())));
  }
  auto reopened = MaxMindDb::open(path);
  if (!reopened) {
    co_return std::unexpected(
        EngineError::InvalidConfig(fmt::format("cant open mmdb `{}`: {}", path.string(), reopened.error())));
  }
  co_return std::move(*reopened);
}

}  // namespace vexo::engine::mmdb
