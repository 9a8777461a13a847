#pragma once
// AppState: the core's persistent settings, stored whole as "app_state.json"
// in the state folder. Nothing keeps a copy in memory: readers call
// get_app_state(), changers load, change and save (update_app_state() does
// the three under the one settings lock, see AppStateLock).
//
// Reading is lenient at the file level (a missing, unreadable or damaged
// file gives the defaults) and strict inside the document (one wrong value
// rejects the whole document). Writing produces every key in declaration
// order, two-space indentation, no trailing newline.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/state_dir.hpp"

namespace vexo::core::records {

// ---- Defaults ----

// "localhost;127.*;10.*;172.16.*;...;172.31.*;192.168.*" (174 characters).
std::string_view default_system_proxy_bypass();
// The built-in resolvers: three abroad, reached through the tunnel (also the
// stored default), and two of the home region for directly resolved names
// (the engine's "dns" section falls back to them). Older builds stored the
// direct pair as their default "direct" list before the direct mode
// existed; finding exactly it means "use the network's servers".
std::vector<std::string> default_remote_dns();
std::vector<std::string> builtin_direct_dns();

}  // namespace vexo::core::records

// The enumerations (in index order; the index crosses the bridge) and the
// records, generated from core/bridge/api_records.txt with the UI's copy:
// AllowLanMode ("auto" is last there, unlike in LanProxyMode), LanProxyMode,
// LogLevel, SystemProxyMode, DirectMode (Network: direct traffic uses the
// network's DNS servers; Custom: the DefaultDns "direct" list), and
// SystemProxySnapshot, DefaultDns, LanProxyAuth (the password is plain text
// in memory; the file holds it protected for the current user only),
// Experiments, ReachProbe and AppState with the product's defaults.
#include "core/records/app_state.generated.hpp"

namespace vexo::core::records {

// ---- The enumerations' names ----

inline constexpr std::array<std::string_view, 3> kAllowLanModeNames{"never", "always", "auto"};
inline constexpr std::array<std::string_view, 3> kLanProxyModeNames{"never", "auto", "always"};
inline constexpr std::array<std::string_view, 3> kSystemProxyModeNames{"DoNotChange", "Set", "Clear"};
inline constexpr std::array<std::string_view, 5> kLogLevelNames{"Error", "Warn", "Info", "Debug", "Trace"};
inline constexpr std::array<std::string_view, 2> kDirectModeNames{"network", "custom"};

std::string_view name(AllowLanMode v);
std::string_view name(LanProxyMode v);
std::string_view name(SystemProxyMode v);
std::string_view name(LogLevel v);
std::string_view name(DirectMode v);

// The value at a bridge index; none outside the range.
std::optional<AllowLanMode> allow_lan_mode_from_index(std::uint32_t index);
std::optional<LanProxyMode> lan_proxy_mode_from_index(std::uint32_t index);
std::optional<SystemProxyMode> system_proxy_mode_from_index(std::uint32_t index);
std::optional<LogLevel> log_level_from_index(std::uint32_t index);
std::optional<DirectMode> direct_mode_from_index(std::uint32_t index);

// ---- Records ----

// DefaultDns as stored, older forms included: "direct_mode" may be missing
// or unusable, in which case the legacy rules decide.
struct StoredDefaultDns {
  std::optional<DirectMode> direct_mode;
  std::optional<std::vector<std::string>> direct;
  std::vector<std::string> remote = default_remote_dns();
  DefaultDns to_default_dns() const;
};

// The twenty keys in declaration (and writing) order.
extern const std::span<const std::string_view, 20> kAppStateKeys;

// ---- The document ----

// Reads one "app_state.json" document. Fails on any wrong value, key given
// twice, missing required key of a nested record or unknown variant. A
// protected password that cannot be opened (another user's, or damaged)
// logs a warning and reads as no credentials; the rest is kept.
std::expected<AppState, std::string> parse_app_state(std::string_view text);

// The file's text. Protects the LAN proxy password; fails (InvalidData for
// text that is not valid UTF-8, Other when protection fails) rather than
// ever writing it in clear.
std::expected<std::string, IoError> serialize_app_state(const AppState& state);

// The same layout for people (tools, diagnostics), the password shown as
// "<hidden>". Never fails.
std::string describe_app_state(const AppState& state);

// ---- The file ----

// folder / "vexo-wg-client" / "app_state.json".
std::filesystem::path join_app_state_file(const std::filesystem::path& folder);
// The file under the state base, or "cannot resolve state dir".
std::expected<std::filesystem::path, IoError> app_state_path();
// Where a damaged file is kept aside: "<path>.corrupt".
std::filesystem::path corrupt_copy_path(const std::filesystem::path& path);

// The record in `path`; the defaults when the file is missing (silently),
// unreadable or damaged (with a warning). A damaged file is first copied
// aside to corrupt_copy_path() so that the next save does not destroy the
// only copy. Never fails.
AppState read_app_state_file(const std::filesystem::path& path);

// The settings lock for a caller that must hold it across its own loads and
// saves (a load-change-save that may decide not to save). The functions
// below take it too; a thread that holds it does not wait for itself.
class AppStateLock {
 public:
  AppStateLock();
  ~AppStateLock();
  AppStateLock(const AppStateLock&) = delete;
  AppStateLock& operator=(const AppStateLock&) = delete;
};

// The current record, read under the settings lock; the defaults when there
// is no state folder. Never fails.
AppState get_app_state();

// Replaces the file with `state`: creates the folder, writes a temporary
// sibling and renames it over the file.
std::expected<void, IoError> save_app_state(const AppState& state);

// Load, change and save under one process-wide lock, so that changes made at
// the same time do not undo each other. Gives the saved record.
std::expected<AppState, IoError> update_app_state(const std::function<void(AppState&)>& change);

}  // namespace vexo::core::records
