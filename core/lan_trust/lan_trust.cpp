/*
 * Keeps the list of trusted LAN networks in one JSON file, which is read afresh on each call
 * rather than cached. Changing a network is a read-change-write: the file is loaded, one entry is
 * edited in memory, and the whole list is written back. The write function takes no lock itself,
 * so set_network_trusted holds the process-wide mutex across all three steps. Listing uses the
 * same mutex for its read.
 */
#include "core/lan_trust/lan_trust.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace vexo::core::lan_trust {
namespace {

namespace fs = std::filesystem;

constexpr log::Logger kLog("vexo_wg_core::lan_trust");

// Serialises every read-change-write of the file within the process.
std::mutex& trust_file_mutex() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static std::mutex instance;
  return instance;
}

struct LoadedTrust {
  TrustFile file;
  bool damaged = false;  // the file exists but is not a valid TrustFile
};

// A missing file is an empty one; a damaged file is empty and marked (with
// its warning); any other read failure is the error.
std::expected<LoadedTrust, IoError> load_trust(const fs::path& path) {
  auto text = records::read_state_file(path);
  if (!text) {
    if (text.error().is_not_found()) return LoadedTrust{};
    return std::unexpected(text.error());
  }
  auto parsed = records::read_trust_file(*text);
  if (!parsed) {
    kLog.warn("trusted networks: unreadable file, none trusted", {{"error", parsed.error()}});
    return LoadedTrust{{}, true};
  }
  return LoadedTrust{*std::move(parsed), false};
}

fs::path sibling_with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  // += joins the suffix to the file name, where / would add a path component: "a.json" becomes
  // "a.json.tmp" in the same folder.
  out += suffix;
  return out;
}

}  // namespace

std::expected<fs::path, IoError> trusted_networks_path() {
  auto dir = records::require_client_state_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kTrustedNetworksFile;
}

std::vector<Stored> read_trusted_networks(const fs::path& path) {
  auto loaded = load_trust(path);
  if (!loaded) {
    kLog.warn("trusted networks: read failed, none trusted", {{"error", loaded.error().text}});
    return {};
  }
  return std::move(loaded->file.networks);
}

std::expected<void, IoError> write_trusted_networks(const fs::path& path, const TrustFile& file) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    // A folder that already exists sets no error here, so repeated writes pass through.
    if (ec) return std::unexpected(IoError::from_code(ec, fmt::format("create {}", path.parent_path().string())));
  }
  auto text = records::write_trust_file(file);
  if (!text) return std::unexpected(IoError::invalid_data(text.error()));
  return records::write_file_atomically(path, *text, sibling_with_suffix(path, ".tmp"));
}

std::expected<void, IoError> set_network_trusted(const Stored& network, bool trusted) {
  if (network.id.empty()) return std::unexpected(IoError::invalid_data("a network without an id"));
  auto path = trusted_networks_path();
  if (!path) return std::unexpected(path.error());

  // Held until return, so the final write is covered too.
  std::lock_guard lock(trust_file_mutex());
  auto loaded = load_trust(*path);
  if (!loaded) return std::unexpected(loaded.error());
  auto& networks = loaded->file.networks;
  auto same = std::ranges::find(networks, network.id, &Stored::id);
  if (trusted) {
    if (same != networks.end()) {
      *same = network;
    } else {
      networks.push_back(network);
    }
  } else {
    // Returning here also leaves a damaged file where it is: it loads as an empty list, so no id
    // is found.
    if (same == networks.end()) return {};
    networks.erase(same);
  }
  if (loaded->damaged) {
    // The damaged text may still mean something to the user: keep it.
    const fs::path kept = sibling_with_suffix(*path, ".damaged");
    std::error_code ec;
    fs::rename(*path, kept, ec);
    // Stopping here leaves the damaged text in place, because the write below would replace it.
    if (ec) return std::unexpected(IoError::from_code(ec, fmt::format("keep {}", kept.string())));
    kLog.warn("trusted networks: damaged file kept aside", {{"path", kept.string()}});
  }
  return write_trusted_networks(*path, loaded->file);
}

std::vector<records::TrustedNetworkListing> lan_trusted_networks() {
  auto path = trusted_networks_path();
  if (!path) return {};
  std::vector<Stored> stored;
  {
    // The lock covers only the file read; the listings are built from the local copy after it is
    // released.
    std::lock_guard lock(trust_file_mutex());
    stored = read_trusted_networks(*path);
  }
  return records::trusted_network_listings({std::move(stored)});
}

}  // namespace vexo::core::lan_trust
