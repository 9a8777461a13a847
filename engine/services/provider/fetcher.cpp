/*
 * Does the file work of the fetcher template that does not depend on the content type, and counts
 * the running update loops. A load starts with read_cache; accepted content then goes through
 * write_cache when its bytes are new, or touch when they are not. Failures come back as IoError
 * values, whether errno or the platform layer reported them.
 */
#include "engine/services/provider/fetcher.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>

#include "platform/files.hpp"

namespace vexo::engine::provider {

namespace {
std::atomic<std::size_t> g_running_loops{0};

IoError os_error(const platform::OsError& e) {
  auto kind = IoError::from_error_code(std::error_code(e.code, std::generic_category())).kind();
  return IoError(kind, e.message());
}
}  // namespace

std::size_t running_update_loops() { return g_running_loops.load(); }

namespace detail {

void loop_started() { ++g_running_loops; }
void loop_ended() { --g_running_loops; }

IoResult<std::optional<std::pair<std::string, SystemTime>>> read_cache(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so there can be no cache file; the
    // caller then reads the source. Other failures, such as EACCES, end the load.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::pair<std::string, SystemTime>>{};
    return std::unexpected(IoError::from_error_code(std::error_code(errno, std::generic_category())));
  }
  auto text = platform::read_regular_text(path, kMaxProviderContent, platform::FileLinks::Follow);
  if (!text) return std::unexpected(os_error(text.error()));
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::optional<std::pair<std::string, SystemTime>>{std::pair{std::move(*text), mtime}};
}

IoResult<void> write_cache(const std::filesystem::path& path, std::string_view bytes) {
  const auto folder = path.parent_path();
  // A bare name such as "list.txt" has an empty parent path and is refused before anything is
  // written.
  if (folder.empty()) {
    return std::unexpected(
        IoError(session::IoErrorKind::InvalidInput, "cache path " + path.string() + " has no containing folder"));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  auto replaced = platform::replace_file_atomically(path, bytes, platform::kUserOnlyFile);
  if (!replaced) return std::unexpected(os_error(replaced.error()));
  return {};
}

IoResult<void> touch(const std::filesystem::path& path) {
  // The null times pointer means now for both times. The call creates nothing, so a missing file
  // is an error.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
    return std::unexpected(IoError::from_error_code(std::error_code(errno, std::generic_category())));
  }
  return {};
}

}  // namespace detail
}  // namespace vexo::engine::provider
