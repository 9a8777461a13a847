#pragma once
// Replacing a file whole, so that a crash, a full disk or a failed write
// leaves either the old file or the new one and never a cut one (on Windows
// the job of a write-through temporary and MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), reading a small
// regular file (never a FIFO, a device or a folder), and keeping a damaged
// file aside.
//
// The new content goes to a temporary sibling created afresh under a random
// name (on Linux O_CREAT | O_EXCL | O_NOFOLLOW: a link or file planted under
// that name is never followed, truncated or reused), gets the requested
// mode, is flushed to disk and renamed over the target; then the folder is
// flushed so that the rename lasts. On any failure the temporary is removed
// and the old file stays as it was.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::platform {

// Read and write for the user only (0600).
inline constexpr std::filesystem::perms kUserOnlyFile = std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write;

// A fresh random name for a temporary copy of `target` in its folder:
// "<name>.<process id>.<16 hexadecimal digits>.tmp".
std::filesystem::path temp_sibling_path(const std::filesystem::path& target);

// Removes the temporaries of `target` that a writer killed mid-write left
// in its folder: names of temp_sibling_path's shape only, and only those
// whose process id is no live process (this one is live). The number
// removed; a folder that cannot be read removes nothing.
std::size_t remove_stale_temp_siblings(const std::filesystem::path& target);

// Streams the new content of one file. Nothing is visible under the
// target's name until commit(); a writer dropped before that removes its
// temporary.
class AtomicFileWriter {
 public:
  // Creates the temporary under a random sibling name. The target's folder
  // must exist.
  static std::expected<AtomicFileWriter, OsError> create(const std::filesystem::path& target,
                                                         std::filesystem::perms mode = kUserOnlyFile);
  // The same under a chosen temporary name: whatever is left there (a stale
  // temporary of an interrupted run, a planted link) is removed first, never
  // followed.
  static std::expected<AtomicFileWriter, OsError> create(const std::filesystem::path& target,
                                                         std::filesystem::perms mode,
                                                         const std::filesystem::path& temp);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  // Appends to the temporary. After a failure only dropping the writer is
  // left.
  std::expected<void, OsError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, OsError> write(std::string_view text);

  // Flushes the temporary, renames it over the target and flushes the
  // folder (a folder that cannot be flushed does not undo the replace).
  std::expected<void, OsError> commit();
  // Moves the flushed temporary onto the target: 0 once the temporary no
  // longer stands under its own name (placed, or removed by the placement),
  // else the errno of the failure.
  using Placement = std::function<int(const std::filesystem::path& temp, const std::filesystem::path& target)>;
  // The same as commit() with the caller's placement instead of a plain
  // rename (one serialised with the caller's other writers, or retried).
  std::expected<void, OsError> commit(const Placement& place);
  // The same, except that an existing target is kept: then the error's code
  // is EEXIST and the temporary is removed.
  std::expected<void, OsError> commit_new();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  std::expected<void, OsError> finish_temp();
  std::expected<void, OsError> fail(std::string what, int code);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once committed or removed
  int fd_ = -1;
};

// Makes `bytes` the complete content of `target` through an AtomicFileWriter.
std::expected<void, OsError> replace_file_atomically(const std::filesystem::path& target,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::filesystem::perms mode = kUserOnlyFile);
std::expected<void, OsError> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                     std::filesystem::perms mode = kUserOnlyFile);
// Makes a copy of `source` (read as it is, a link to it followed) the
// complete content of `target`, streamed so that a file of any size can be
// copied.
std::expected<void, OsError> copy_file_atomically(const std::filesystem::path& source,
                                                  const std::filesystem::path& target,
                                                  std::filesystem::perms mode = kUserOnlyFile);

// Opens `path` (created for the user only when missing) and waits for the
// exclusive lock on it that other processes take the same way (flock() on
// Linux, LockFileEx on Windows); the lock is held until the answered
// descriptor closes. Fails with the system's error of the open or the lock.
std::expected<UniqueFd, OsError> lock_file(const std::filesystem::path& path);

// Flushes a folder's entries (a rename into it) to disk. Not every file
// system can flush a folder: a failure is the caller's to ignore or report.
std::expected<void, OsError> sync_folder(const std::filesystem::path& folder);

// Whether a read follows a link to its target. Either way what is read must
// be a regular file in the end: never a FIFO, a device or a folder.
enum class FileLinks { Refuse, Follow };

// The whole of `path` when it is a regular file (by default not a link to
// one) of at most `max_bytes`. Never blocks on a FIFO. Fails with the
// system's code (ENOENT for a missing file, ELOOP for a refused link), EINVAL
// for anything but a regular file, EFBIG for a larger one.
std::expected<std::vector<std::uint8_t>, OsError> read_regular_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes,
                                                                    FileLinks links = FileLinks::Refuse);

// A short reason for a failed read of the two functions above: "not a
// regular file", "file too large", else the system's text.
std::string regular_file_error_text(int code);

// The same as text (bytes as they are, no encoding checked).
std::expected<std::string, OsError> read_regular_text(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                      FileLinks links = FileLinks::Refuse);

// The same checks without the read, for a file that a library opens itself:
// its size.
std::expected<std::uint64_t, OsError> check_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                         FileLinks links = FileLinks::Refuse);

// Keeps a damaged file at `aside` before a new one replaces it, replacing an
// older copy there. With `content` (what was read and refused) the copy is
// exactly that, written atomically and left alone when it already holds it;
// without (a file that could not or must not be read: a FIFO, a device, a
// folder, an oversized file) the entry itself is renamed aside unread.
std::expected<void, OsError> set_file_aside(const std::filesystem::path& path, const std::filesystem::path& aside,
                                            const std::string_view* content);

}  // namespace vexo::platform
