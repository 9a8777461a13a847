#pragma once
// Names of the single-instance guard: one running instance per user and
// program path. On Windows a named mutex and a registered window message; on
// Linux a lock file and a user-only local socket beside it. Only the names
// live here; creating and checking them is the OS layer's job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::runner::logic {

inline constexpr std::string_view kShowWindowMessageName = "VexoZavira.ShowWindow";
inline constexpr std::string_view kInstanceWindowClassName = "DESKTOP_RUNNER_WIN32_WINDOW";

// The program path lower-cased as the Windows shell does for the letters it
// folds here: ASCII A-Z and the Latin-1 capitals U+00C0..U+00DE except U+00D7.
std::u16string LowerProgramPath(std::u16string_view path);

// 64-bit FNV-1a over the path's UTF-16 little-endian bytes (two bytes per
// code unit, low byte first, no terminating NUL). The path is taken as given:
// callers lower-case it first with LowerProgramPath.
std::uint64_t ProgramPathHash(std::u16string_view path);

// "Local\VexoZavira-" and the hash as 16 lower-case hexadecimal digits.
std::string InstanceMutexName(std::uint64_t hash);

// Where the Linux guard lives: $XDG_RUNTIME_DIR when it is an absolute path,
// otherwise "/tmp/vexo-<uid>". The OS layer creates the latter with mode 0700
// and refuses it when it is not a directory owned by the user with that mode.
std::string InstanceRuntimeDir(std::optional<std::string_view> xdg_runtime_dir, std::uint32_t uid);

struct InstancePaths {
  std::string dir;          // user-only folder holding both
  std::string lock_file;    // held locked by the running instance
  std::string socket_path;  // the running instance's hand-over socket
};

// Longest path a local socket address can hold (sun_path minus its NUL).
inline constexpr std::size_t kMaxSocketPathLength = 107;

// The lock file and socket names for a program path (UTF-8, as the OS gives
// it) of this user; nullopt when the path is empty (the program then runs
// without a guard) or the socket path would not fit a local socket address.
std::optional<InstancePaths> LinuxInstancePaths(std::string_view program_path,
                                                std::optional<std::string_view> xdg_runtime_dir, std::uint32_t uid);

// Timing of the second start. A start with "--relaunch" or "--after-update"
// takes a held guard for the previous instance still closing and tries again
// every 100 ms up to 10 s (at most 101 tries, the last at 10000 ms waited).
inline constexpr std::uint32_t kGuardRetryStepMs = 100;
inline constexpr std::uint32_t kGuardWaitLimitMs = 10000;
bool KeepWaitingForPrevious(bool waitForPrevious, std::uint32_t waited_ms);

// The running instance's window (or socket) is looked for every 100 ms until
// more than 3000 ms were spent (about 31 looks); then the start ends quietly.
// The Linux guard, which tries the lock again at each look (an instance that
// quits stops listening first), looks as long as a relaunch waits.
inline constexpr std::uint32_t kWindowSearchStepMs = 100;
inline constexpr std::uint32_t kWindowSearchLimitMs = 3000;
bool KeepSearchingForInstance(std::uint32_t searched_ms);

}  // namespace vexo::runner::logic
