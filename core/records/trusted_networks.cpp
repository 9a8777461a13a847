/*
 * Keeps a list of networks in a file in the state folder. A read parses the whole file; a change
 * loads it, edits one entry in memory and writes the whole text back. Both take g_file_mutex
 * before calling load, which does not lock by itself.
 */
#include "core/records/trusted_networks.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace vexo::core::records {
namespace {

constexpr log::Logger kLog("vexo_wg_core::records::trusted_networks");

// Serialises the read-change-write of the file within the process.
std::mutex g_file_mutex;

// The stored networks; a missing or malformed file gives none (the latter
// with its warning), any other read failure is the error.
std::expected<TrustFile, IoError> load(const std::filesystem::path& file) {
  auto text = read_state_file(file);
  if (!text) {
    if (text.error().is_not_found()) return TrustFile{};
    return std::unexpected(text.error());
  }
  auto parsed = read_trust_file(*text);
  if (!parsed) {
    // A malformed file counts as an empty list, so the next network added replaces its whole
    // content.
    kLog.warn("trusted networks: unreadable file, none trusted", {{"error", parsed.error()}});
    return TrustFile{};
  }
  return *std::move(parsed);
}

}  // namespace

std::vector<Stored> read_trusted_networks() {
  auto dir = require_client_state_dir();
  if (!dir) return {};
  std::lock_guard lock(g_file_mutex);
  auto file = load(*dir / kTrustedNetworksFile);
  if (!file) {
    kLog.warn("trusted networks: read failed, none trusted", {{"error", file.error().text}});
    return {};
  }
  return std::move(file->networks);
}

std::expected<void, IoError> write_trusted_networks(const Stored& network, bool trusted) {
  if (network.id.empty()) return std::unexpected(IoError::invalid_data("a network without an id"));
  auto dir = require_client_state_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path path = *dir / kTrustedNetworksFile;

  // Held from the load to the write, so two threads cannot both change the same old list and lose
  // one edit. The mutex is not recursive: calling read_trusted_networks from here would deadlock.
  std::lock_guard lock(g_file_mutex);
  auto file = load(path);
  if (!file) return std::unexpected(file.error());
  // A reference into file, so the edits below are part of what write_trust_file turns into text.
  auto& networks = file->networks;
  auto same = std::ranges::find(networks, network.id, &Stored::id);
  if (trusted) {
    if (same != networks.end()) {
      *same = network;
    } else {
      networks.push_back(network);
    }
  } else {
    if (same == networks.end()) return {};
    networks.erase(same);
  }

  auto text = write_trust_file(*file);
  if (!text) return std::unexpected(IoError::invalid_data(text.error()));
  std::error_code ec;
  // An existing folder is no error here.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(IoError::from_code(ec, fmt::format("create {}", dir->string())));
  std::filesystem::path temp = path;
  temp += ".tmp";
  return write_file_atomically(path, *text, temp);
}

}  // namespace vexo::core::records
