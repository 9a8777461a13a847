#include "core/resolved_hosts/resolved_hosts.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log/log.hpp"

namespace vexo::core::resolved_hosts {

namespace fs = std::filesystem;

namespace {

constexpr log::Logger kLog("vexo_wg_core::resolved_hosts");

constexpr std::string_view kCannotRead = "resolved hosts: the store cannot be read; reading it as empty";
constexpr std::string_view kDamaged = "resolved hosts: the store is damaged; reading it as empty";
constexpr std::string_view kNotWriting = "resolved hosts: the store cannot be read; not writing it";
constexpr std::string_view kCouldNotWrite = "resolved hosts: could not write the store";

// Writes are serialised from reading the old file to the rename.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

enum class Loaded : std::uint8_t { Read, Missing, Unreadable, Damaged };

struct Load {
  Loaded how = Loaded::Missing;
  records::StoreFile store;
  std::string error;  // for Unreadable: the reason
};

Load load(const fs::path& state_dir) {
  Load out;
  auto text = records::read_state_file(state_dir / kStoreFileName);
  if (!text) {
    if (text.error().is_not_found()) return out;
    out.how = Loaded::Unreadable;
    out.error = text.error().to_string();
    return out;
  }
  auto store = records::read_store_file(*text);
  if (!store) {
    out.how = Loaded::Damaged;
    return out;
  }
  out.how = Loaded::Read;
  out.store = std::move(*store);
  return out;
}

// The entries past the age limit dropped, then the oldest past the count
// limit (equal times: the smaller key goes first).
void trim(records::StoreFile& store, std::uint64_t now) {
  std::erase_if(store.hosts, [now](const auto& item) {
    const std::uint64_t at = item.second.at;
    const std::uint64_t age = at > now ? 0 : now - at;
    return age > kMaxEntryAgeSeconds;
  });
  if (store.hosts.size() <= kMaxEntries) return;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  order.reserve(store.hosts.size());
  for (const auto& [key, entry] : store.hosts) order.emplace_back(entry.at, key);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  for (std::size_t i = kMaxEntries; i < order.size(); ++i) store.hosts.erase(order[i].second);
}

std::string address_text(const Address& address) {
  // Stored as the records write every address: the canonical text.
  std::string text = address.to_string();
  if (auto canonical = records::canonical_ip(text)) return *std::move(canonical);
  return text;
}

}  // namespace

records::StoreFile read_resolved_hosts(const fs::path& state_dir) {
  Load loaded = load(state_dir);
  switch (loaded.how) {
    case Loaded::Read:
      return std::move(loaded.store);
    case Loaded::Missing:
      break;
    case Loaded::Unreadable:
      kLog.warn(kCannotRead, {{"error", loaded.error}});
      break;
    case Loaded::Damaged:
      kLog.warn(kDamaged);
      break;
  }
  return {};
}

void write_resolved_hosts(const fs::path& state_dir, const FreshAnswers& fresh, std::span<const std::string> forget,
                          std::uint64_t now) {
  const bool has_fresh = std::any_of(fresh.begin(), fresh.end(), [](const auto& item) { return !item.second.empty(); });
  if (!has_fresh && forget.empty()) return;

  std::lock_guard guard(store_lock());
  Load loaded = load(state_dir);
  if (loaded.how == Loaded::Unreadable) {
    kLog.warn(kNotWriting, {{"error", loaded.error}});
    return;
  }
  if (loaded.how == Loaded::Damaged) kLog.warn(kDamaged);
  records::StoreFile& store = loaded.store;

  std::size_t removed = 0;
  for (const auto& key : forget) removed += store.hosts.erase(key);
  if (!has_fresh && removed == 0) return;

  for (const auto& [key, addresses] : fresh) {
    if (addresses.empty()) continue;
    records::Entry entry;
    entry.at = now;
    for (const auto& address : addresses) entry.ips.push_back(address_text(address));
    store.hosts[key] = std::move(entry);
  }
  trim(store, now);

  auto text = records::write_store_file(store);
  if (!text) {
    // The reason may quote a stored name: not for the log.
    kLog.warn(kCouldNotWrite, {{"error", "the store could not be encoded"}});
    return;
  }
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) {
    kLog.warn(kCouldNotWrite, {{"error", records::IoError::from_code(ec, "create the state folder").to_string()}});
    return;
  }
  const fs::path target = state_dir / kStoreFileName;
  const fs::path temp = state_dir / (std::string(kStoreFileName) + "." + std::to_string(::getpid()) + ".tmp");
  if (auto wrote = records::write_file_atomically(target, *text, temp); !wrote) {
    kLog.warn(kCouldNotWrite, {{"error", wrote.error().to_string()}});
  }
}

std::optional<std::vector<Address>> stored_answer_for(const records::StoreFile& store, std::string_view name,
                                                      bool want_v6) {
  const auto found = store.hosts.find(std::string(name));
  if (found == store.hosts.end()) return std::nullopt;
  std::vector<Address> v4;
  std::vector<Address> v6;
  for (const auto& text : found->second.ips) {
    boost::system::error_code ec;
    const Address address = boost::asio::ip::make_address(text, ec);
    if (ec) continue;
    (address.is_v4() ? v4 : v6).push_back(address);
  }
  if (!v4.empty()) return v4;
  if (want_v6 && !v6.empty()) return v6;
  return std::nullopt;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace vexo::core::resolved_hosts
