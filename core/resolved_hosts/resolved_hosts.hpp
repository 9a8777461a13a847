#pragma once
// The resolved-hosts store "resolved_hosts.json" in the state folder: the
// addresses a name got over DNS over HTTPS the last time, kept for when a
// later lookup of it fails. Reads never fail (an unreadable or damaged
// store reads as empty, with a warning); writes replace the file whole and
// are serialised within the process. The JSON form is records::StoreFile.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/state_files.hpp"

namespace vexo::core::resolved_hosts {

using Address = boost::asio::ip::address;
// Host-name key to its answer.
using FreshAnswers = std::map<std::string, std::vector<Address>>;

inline constexpr std::string_view kStoreFileName = "resolved_hosts.json";
// Older entries are dropped when the store is written (180 days).
inline constexpr std::uint64_t kMaxEntryAgeSeconds = 15552000;
inline constexpr std::size_t kMaxEntries = 512;

// The store in `state_dir`; empty when the file is missing (silently),
// unreadable or damaged (each with its warning).
records::StoreFile read_resolved_hosts(const std::filesystem::path& state_dir);

// Adds the fresh answers (each an entry at `now`, replacing an older one of
// its key; an empty answer is no answer) and removes the keys to forget,
// then drops entries older than kMaxEntryAgeSeconds and, past kMaxEntries,
// the oldest (equal times: the smaller key first). Nothing is written when
// nothing is added or removed; a file that exists but cannot be read is
// left alone. Creates the state folder when missing and replaces the file
// through "resolved_hosts.json.<process id>.tmp". Failures are logged,
// never returned.
void write_resolved_hosts(const std::filesystem::path& state_dir, const FreshAnswers& fresh,
                          std::span<const std::string> forget, std::uint64_t now);

// The stored addresses of `name`: its IPv4 addresses when it has any, else
// its IPv6 addresses when `want_v6`, else none (an empty list is none).
std::optional<std::vector<Address>> stored_answer_for(const records::StoreFile& store, std::string_view name,
                                                      bool want_v6);

// Whole seconds since 1970-01-01 UTC, the time the entries carry.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace vexo::core::resolved_hosts
