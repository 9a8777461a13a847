#pragma once
// "lan_trusted_networks.json" in the state folder: the LAN networks the
// user marked as trusted, in the order they were added. The record and its
// JSON text are records/state_files.hpp's; this is the file's owner: where
// it lives, how one network is added, changed or removed, what a failure
// logs.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/records/lan_firewall.hpp"
#include "core/records/state_dir.hpp"
#include "core/records/state_files.hpp"

namespace vexo::core::lan_trust {

using records::IoError;
using records::Stored;
using records::TrustFile;

inline constexpr std::string_view kTrustedNetworksFile = "lan_trusted_networks.json";

// state_dir / "lan_trusted_networks.json", or "cannot resolve state dir"
// (kind NotFound) without a state folder.
std::expected<std::filesystem::path, IoError> trusted_networks_path();

// The stored networks in file order. Never fails: a missing file gives none
// silently, another read failure none with WARN "trusted networks: read
// failed, none trusted", a damaged file none with WARN "trusted networks:
// unreadable file, none trusted".
std::vector<Stored> read_trusted_networks(const std::filesystem::path& path);

// Writes the whole file (two-space indented JSON) through the sibling
// "<name>.tmp", creating the folders above it; the target keeps its old
// content when the write or the rename fails. An entry without an id is
// refused (InvalidData).
std::expected<void, IoError> write_trusted_networks(const std::filesystem::path& path, const TrustFile& file);

// Trusted: replaces the entry with the network's id in place, or appends
// it. Not trusted: removes that entry; an id not in the file writes
// nothing. An empty id is refused with "a network without an id".
//
// The read, the change and the write happen under one process-wide lock,
// so two changes made at the same time both land. A damaged file is kept
// beside the new one as "<name>.damaged" before it is replaced; a file that
// exists but cannot be read is never overwritten (its read error is
// returned), so nothing stored is lost to a passing read failure.
std::expected<void, IoError> set_network_trusted(const Stored& network, bool trusted);

// The stored networks in file order as the API lists them (all trusted);
// none without a state folder.
std::vector<records::TrustedNetworkListing> lan_trusted_networks();

}  // namespace vexo::core::lan_trust
