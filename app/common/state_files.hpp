#pragma once
// The small JSON state files of the UI ("ui_prefs.json", "appearance.json",
// ...), written whole and read back after a crash. These routines move
// whole texts and know nothing of JSON; each file's owner builds its path,
// makes sure the folder exists and chains its own writes (one write starts
// after the previous one has finished or failed).
//
// A write goes to a temporary sibling "<target>.<pid>-<µs>-<counter>.tmp",
// created exclusively, user-only and never through a link, flushed, renamed
// over the target, and the folder flushed after. A read that finds the
// target missing or blank takes the newest complete sibling instead (a crash
// between the flush and the rename) and moves it into place. Siblings not
// modified for more than ten minutes are swept after each successful write.
//
// The routines run on the UI's event loop and answer with settled futures:
// `co_await writeTextAtomically(...)` or `.then(...)` alike.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QString>

#include "app/bridge/future.hpp"
#include "platform/os_error.hpp"

namespace vexo::app::common {

// The failed file operation of a write, a read or a listing.
class StateFileError : public std::runtime_error {
 public:
  explicit StateFileError(platform::OsError error);
  const platform::OsError& os() const { return error_; }

 private:
  platform::OsError error_;
};

// A failure of the file system: a StateFileError or a
// std::filesystem::filesystem_error.
bool isFileSystemError(const std::exception_ptr& error);

// Larger files are refused as damaged: state files are a few kilobytes,
// report queues a few hundred.
inline constexpr std::uint64_t kStateFileMaxBytes = 8u * 1024u * 1024u;

// A sibling older than this is left over by a crash and swept; one exactly
// this old is still kept (another chain may be writing it).
inline constexpr std::chrono::seconds kStaleTempAge{600};

// The wall clock of the temporary names and of the stale test; tests give
// their own.
using StateFileClock = std::function<std::chrono::system_clock::time_point()>;

// The owner's test that a recovered text is complete (it parses). A sibling
// it refuses was cut short and is skipped.
using StateTextCheck = std::function<bool(const QString&)>;

// The next temporary name for `target`; advances the process-wide counter.
// Touches no file.
std::filesystem::path tempSiblingFor(const std::filesystem::path& target, const StateFileClock& clock = {});

// Whether `name` (a last path component) names a temporary sibling of the
// target named `targetName`: exactly "<targetName>.tmp", or
// "<targetName>.<digits>-<digits>-<digits>.tmp".
bool isTempSiblingName(const QString& name, const QString& targetName);

// Makes `text` (as UTF-8) the content of `target`. Fails with a
// StateFileError (no folder, no space, access denied, rename refused); then
// no temporary is left and the previous target stays as it was.
bridge::Future<void> writeTextAtomically(const std::filesystem::path& target, const QString& text,
                                         const StateFileClock& clock = {});

// The text of `target`; else the newest complete temporary sibling's, which
// then takes the target's place; else nothing (the owner uses its
// defaults). A blank text counts as missing. Fails with a StateFileError
// when an existing target cannot be read (not a regular file, larger than
// kStateFileMaxBytes, not UTF-8) or the folder cannot be listed; a sibling
// that cannot be read, is not UTF-8 or is refused by `check` is skipped.
bridge::Future<std::optional<QString>> readTextWithRecovery(const std::filesystem::path& target,
                                                            const StateTextCheck& check = {});

// The temporary siblings of `target` that are regular files (not links, not
// folders), in listing order; empty when the folder does not exist.
bridge::Future<std::vector<std::filesystem::path>> listTempSiblings(const std::filesystem::path& target);

// Deletes the siblings of `target` modified more than kStaleTempAge ago.
// Never fails.
bridge::Future<void> sweepStaleTempFiles(const std::filesystem::path& target, const StateFileClock& clock = {});

}  // namespace vexo::app::common
