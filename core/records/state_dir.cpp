#include "core/records/state_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace vexo::core::records {
namespace fs = std::filesystem;

namespace {

std::once_flag g_base_once;
fs::path g_base;
std::atomic<bool> g_base_set{false};

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The user's home folder from the account database, for a process started
// without HOME.
std::optional<std::string> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

bool usable_absolute(std::optional<std::string_view> value) {
  return value && !value->empty() && fs::path(*value).is_absolute();
}

}  // namespace

IoError IoError::from_errno(int err, std::string_view what) {
  return from_code(std::error_code(err, std::generic_category()), what);
}

IoError IoError::from_code(std::error_code code, std::string_view what) {
  IoError e;
  e.kind = code == std::errc::no_such_file_or_directory ? IoErrorKind::NotFound : IoErrorKind::Other;
  e.code = code;
  e.text = fmt::format("{}: {} (os error {})", what, code.message(), code.value());
  return e;
}

std::optional<fs::path> state_base_from(std::optional<std::string_view> xdg_state_home,
                                        std::optional<std::string_view> home) {
  if (usable_absolute(xdg_state_home)) return fs::path(*xdg_state_home);
  // A relative home would put the state wherever the process happens to run.
  if (usable_absolute(home)) return fs::path(*home) / ".local" / "state";
  return std::nullopt;
}

std::optional<fs::path> default_state_base() {
  auto home = env("HOME");
  std::optional<std::string> from_passwd;
  if (!usable_absolute(home)) {
    from_passwd = passwd_home();
    home = from_passwd ? std::optional<std::string_view>(*from_passwd) : std::nullopt;
  }
  return state_base_from(env("XDG_STATE_HOME"), home);
}

void set_state_base(fs::path base) {
  std::call_once(g_base_once, [&] {
    g_base = std::move(base);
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
