#pragma once
// "lan_trusted_networks.json" in the state folder: the LAN networks the
// user trusts, in the order they were added. The file's record and its text
// form are state_files.hpp's; this is its owner (where it lives, how it is
// changed, what a failure logs).

#include <expected>
#include <filesystem>
#include <vector>

#include "core/records/state_dir.hpp"
#include "core/records/state_files.hpp"

namespace vexo::core::records {

inline constexpr std::string_view kTrustedNetworksFile = "lan_trusted_networks.json";

// The stored networks in file order. A missing file (or no state folder)
// gives none silently; another read failure none with WARN "trusted
// networks: read failed, none trusted"; a malformed file none with WARN
// "trusted networks: unreadable file, none trusted".
std::vector<Stored> read_trusted_networks();

// Trusted: replaces the first entry with the network's id, or appends it.
// Not trusted: removes the first entry with that id (an id not in the file
// writes nothing). Refuses an empty id ("a network without an id"), fails
// with "cannot resolve state dir" without a state folder and with the
// error of a read (other than a missing or malformed file) or of the write,
// which goes through the sibling "lan_trusted_networks.json.tmp".
std::expected<void, IoError> write_trusted_networks(const Stored& network, bool trusted);

}  // namespace vexo::core::records
