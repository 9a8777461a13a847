#pragma once
// Loopback exemptions for Store apps: while the system proxy points at the
// local mixed port, the Microsoft Store and the sign-in components it needs
// are exempted from the AppContainer loopback restriction. The exemptions
// this program added are recorded in "loopback_exempt.json" (the ledger) in
// the state folder, and only those are ever taken out again; exemptions the
// user or other software made are left alone.

#include <array>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/state_dir.hpp"

namespace vexo::core::loopback_exempt {

inline constexpr std::string_view kLedgerFile = "loopback_exempt.json";

// The package family names of the apps exempted, in order.
inline constexpr std::array<std::string_view, 7> kStoreAppFamilyNames{
    "Microsoft.WindowsStore_8wekyb3d8bbwe",    "Microsoft.StorePurchaseApp_8wekyb3d8bbwe",
    "Microsoft.AccountsControl_cw5n1h2txyewy", "Microsoft.AAD.BrokerPlugin_cw5n1h2txyewy",
    "Microsoft.GamingApp_8wekyb3d8bbwe",       "Microsoft.XboxIdentityProvider_8wekyb3d8bbwe",
    "Microsoft.Xbox.TCUI_8wekyb3d8bbwe",
};

// The AppContainer SIDs of the apps above, in order; a name whose SID
// cannot be derived is left out (with the warning "loopback exemption: no
// SID").
std::vector<std::string> store_app_loopback_sids();

// state_dir / "loopback_exempt.json", or "cannot resolve state dir".
std::expected<std::filesystem::path, records::IoError> loopback_ledger_path();

// The SIDs the ledger names, in the order added. Never fails: a missing
// file is an empty ledger silently; another read failure is empty with WARN
// "loopback exemption: record unreadable", a damaged file empty with WARN
// "loopback exemption: record corrupt; ignoring it".
std::vector<std::string> read_loopback_ledger(const std::filesystem::path& path);

// A non-empty list replaces the ledger (two-space indented JSON, through a
// temporary sibling, so an interrupted write keeps the old one); errors
// "create <folder>: ", "encode <path>: " or "write <path>: " and the cause.
// An empty list deletes the file, a missing one counting as deleted; error
// "remove <path>: " and the cause.
std::expected<void, std::string> write_loopback_ledger(const std::filesystem::path& path,
                                                       std::span<const std::string> sids);

struct MergedSids {
  std::vector<std::string> merged;  // the list with the added SIDs at its end
  std::vector<std::string> added;   // the wanted SIDs the list lacked, in wanted order
  bool operator==(const MergedSids&) const = default;
};
// Appends to a copy of `list` every wanted SID it does not hold (SIDs
// compare ignoring ASCII case).
MergedSids merge_missing_sids(std::span<const std::string> list, std::span<const std::string> wanted);

// Add: exempts the Store apps not yet exempt, recording exactly those in
// the ledger before the system list changes (and putting the ledger back
// when the change fails). Remove: takes the ledger's SIDs out of the system
// list, then clears the ledger; a failure leaves both for the next try.
// Calls are serialised by a process-wide lock; every outcome is logged and
// nothing is returned. Blocking: callers run it off the event loops.
void sync_loopback_exemptions(bool add);

// sync_loopback_exemptions(false): what start-up runs to undo exemptions a
// run that crashed left behind.
void remove_loopback_exemptions();

}  // namespace vexo::core::loopback_exempt
