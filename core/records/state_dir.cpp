/*
 * Decides where per-user state lives and builds the error value that file operations hand back. A
 * base given to set_state_base wins over the environment; without one, each query goes back to the
 * platform lookup. The require_ functions turn an absent base into a NotFound error, and the
 * client variant adds the sub-folder on top of the plain one.
 */
#include "core/records/state_dir.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "platform/user_folders.hpp"

namespace vexo::core::records {
namespace fs = std::filesystem;

namespace {

std::once_flag g_base_once;
// Written once, before g_base_set turns true, and not changed afterwards, which is why
// state_base_dir can copy it without a lock.
fs::path g_base;
std::atomic<bool> g_base_set{false};

}  // namespace

IoError IoError::from_errno(int err, std::string_view what) {
  return from_code(std::error_code(err, std::generic_category()), what);
}

namespace {
std::string os_words(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}
}  // namespace

IoError IoError::from_code(std::error_code code, std::string_view what) {
  IoError e;
  // Comparing with std::errc goes through the portable error condition, so a missing file is
  // recognised from the generic and the system category alike. ENOENT with "read /a" gives
  // NotFound and, on Linux, the text "read /a: No such file or directory (os error 2)".
  e.kind = code == std::errc::no_such_file_or_directory ? IoErrorKind::NotFound : IoErrorKind::Other;
  e.code = code;
  e.text = fmt::format("{}: {}", what, os_words(code));
  return e;
}

std::string IoError::system_text() const { return code ? os_words(code) : text; }

std::optional<fs::path> state_base_from(std::optional<std::string_view> xdg_state_home,
                                        std::optional<std::string_view> home) {
  // A relative home would put the state wherever the process happens to run.
  return platform::xdg_folder_from(xdg_state_home, platform::home_from(home, platform::HomeRule::Absolute),
                                   fs::path(".local") / "state");
}

std::optional<fs::path> default_state_base() {
  // A process started without HOME still finds the home folder of its account.
  return platform::state_folder(platform::HomeRule::AbsoluteOrAccount);
}

void set_state_base(fs::path base) {
  std::call_once(g_base_once, [&] {
    g_base = std::move(base);
    // The flag is stored last and with release order: a thread whose acquire load sees true also
    // sees the finished path.
    g_base_set.store(true, std::memory_order_release);
  });
}

std::optional<fs::path> state_base_dir() {
  if (g_base_set.load(std::memory_order_acquire)) return g_base;
  return default_state_base();
}

std::optional<fs::path> state_base_override() { return std::nullopt; }

fs::path state_dir_in(const fs::path& base) { return base / kStateSubdir; }

IoError cannot_resolve_state_dir() { return IoError::not_found(std::string(kCannotResolveStateDir)); }

std::expected<fs::path, IoError> require_state_dir() {
  auto base = state_base_dir();
  if (!base) return std::unexpected(cannot_resolve_state_dir());
  return *std::move(base);
}

std::expected<fs::path, IoError> require_client_state_dir() {
  auto base = require_state_dir();
  if (!base) return std::unexpected(base.error());
  return state_dir_in(*base);
}

}  // namespace vexo::core::records
