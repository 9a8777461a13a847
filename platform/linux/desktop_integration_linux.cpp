#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/desktop_entry.hpp"
#include "platform/desktop_integration.hpp"
#include "platform/files.hpp"
#include "platform/user_folders.hpp"

namespace vexo::platform {
namespace fs = std::filesystem;
namespace {

namespace de = desktop_entry;

constexpr std::string_view kEntryGroup = "Desktop Entry";
constexpr std::string_view kDefaultsGroup = "Default Applications";
// Desktop entries are a few hundred bytes; a user's mimeapps.list rarely a
// few KiB. A larger file is refused rather than read whole.
constexpr std::uint64_t kMaxEntryBytes = 64 * 1024;
constexpr std::uint64_t kMaxMimeAppsBytes = 1024 * 1024;
// What desktop files usually are: readable by the session's other tools.
constexpr fs::perms kDesktopFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read;

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !(scheme.front() >= 'a' && scheme.front() <= 'z')) return false;
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::expected<fs::path, OsError> folder_or_error(const std::optional<fs::path>& folder, std::string_view which) {
  if (!folder) return std::unexpected(OsError{"find the user's " + std::string(which) + " folder", ENOENT});
  return *folder;
}

// The Exec line of `program` with `arguments`, escaped for the file.
std::expected<std::string, OsError> exec_line(const fs::path& program, const std::vector<std::string>& arguments) {
  const std::string text = program.string();
  if (text.empty() || !program.is_absolute())
    return std::unexpected(OsError{"the program path is not absolute", EINVAL});
  // A path a desktop entry cannot hold exactly would start another file.
  if (!de::representable(text)) {
    return std::unexpected(OsError{"the program path cannot be written in a desktop entry", EILSEQ});
  }
  return "Exec=" + de::escape_value(de::exec_value(text, arguments)) + "\n";
}

bool entry_starts(const fs::path& entry, const fs::path& program) {
  auto text = read_regular_text(entry, kMaxEntryBytes);
  if (!text) return false;
  auto raw = de::find_value(*text, kEntryGroup, "Exec");
  if (!raw) return false;
  auto value = de::unescape_value(*raw);
  if (!value) return false;
  auto args = de::split_exec(*value);
  return args && !args->empty() && args->front() == program.string();
}

std::expected<void, OsError> write_entry(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(OsError{"create " + path.parent_path().string(), ec.value()});
  return replace_file_atomically(path, content, kDesktopFileMode);
}

std::expected<void, OsError> remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec.value() != ENOENT) return std::unexpected(OsError{"remove " + path.string(), ec.value()});
  return {};
}

// The scheme's default in mimeapps.list changed by `change` (given the
// current desktop ids, the new ones); the file is written only when the
// value changes. A link to the file (a dotfile manager's) is followed, so
// the link stays.
template <class Change>
std::expected<void, OsError> change_default(std::string_view scheme, Change change) {
  auto list = folder_or_error(mime_apps_list_path(), "config");
  if (!list) return std::unexpected(list.error());
  fs::path target = *list;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    auto resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  std::string text;
  fs::perms mode = kDesktopFileMode;
  auto read = read_regular_text(target, kMaxMimeAppsBytes);
  if (read) {
    text = std::move(*read);
    auto st = fs::status(target, ec);
    if (!ec) mode = st.permissions() & fs::perms::all;
  } else if (read.error().code != ENOENT) {
    return std::unexpected(OsError{"read " + target.string(), read.error().code});
  }
  const std::string key = "x-scheme-handler/" + std::string(scheme);
  const auto old_raw = de::find_value(text, kDefaultsGroup, key);
  const std::vector<std::string> old_ids = old_raw ? de::split_list(*old_raw) : std::vector<std::string>{};
  const std::vector<std::string> new_ids = change(old_ids);
  if (old_raw && new_ids == old_ids) return {};
  if (!old_raw && new_ids.empty()) return {};
  std::optional<std::string> raw;
  if (!new_ids.empty()) raw = de::join_list(new_ids);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(OsError{"create " + target.parent_path().string(), ec.value()});
  return replace_file_atomically(target, de::with_value(text, kDefaultsGroup, key, raw), mode);
}

}  // namespace

std::string url_scheme_desktop_id(std::string_view scheme) { return "vexo-zavira-" + std::string(scheme) + ".desktop"; }

std::optional<fs::path> logon_entry_path() {
  auto config = config_folder(HomeRule::AbsoluteOrAccount);
  if (!config) return std::nullopt;
  return *config / "autostart" / kLogonEntryFile;
}

std::optional<fs::path> url_scheme_entry_path(std::string_view scheme) {
  auto data = data_folder(HomeRule::AbsoluteOrAccount);
  if (!data) return std::nullopt;
  return *data / "applications" / url_scheme_desktop_id(scheme);
}

std::optional<fs::path> mime_apps_list_path() {
  auto config = config_folder(HomeRule::AbsoluteOrAccount);
  if (!config) return std::nullopt;
  return *config / "mimeapps.list";
}

bool logon_start_names(const fs::path& program) {
  auto path = logon_entry_path();
  return path && entry_starts(*path, program);
}

std::expected<void, OsError> set_logon_start(const fs::path& program, std::string_view option) {
  auto path = folder_or_error(logon_entry_path(), "config");
  if (!path) return std::unexpected(path.error());
  auto exec = exec_line(program, {std::string(option)});
  if (!exec) return std::unexpected(exec.error());
  const std::string content = "[Desktop Entry]\nType=Application\nName=Vexo Zavira\n" + *exec +
                              "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_entry(*path, content);
}

std::expected<void, OsError> remove_logon_start(const fs::path& program) {
  auto path = logon_entry_path();
  if (!path || !entry_starts(*path, program)) return {};
  return remove_entry(*path);
}

std::expected<void, OsError> set_url_scheme_handler(std::string_view scheme, const fs::path& program) {
  if (!valid_scheme(scheme)) return std::unexpected(OsError{"URL scheme " + std::string(scheme), EINVAL});
  auto path = folder_or_error(url_scheme_entry_path(scheme), "data");
  if (!path) return std::unexpected(path.error());
  auto exec = exec_line(program, {"%u"});
  if (!exec) return std::unexpected(exec.error());
  const std::string content = "[Desktop Entry]\nType=Application\nName=Vexo Zavira\n" + *exec +
                              "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + std::string(scheme) +
                              ";\n";
  if (auto written = write_entry(*path, content); !written) return written;
  const std::string id = url_scheme_desktop_id(scheme);
  return change_default(scheme, [&](const std::vector<std::string>&) { return std::vector<std::string>{id}; });
}

bool url_scheme_handler_names(std::string_view scheme, const fs::path& program) {
  if (!valid_scheme(scheme)) return false;
  auto path = url_scheme_entry_path(scheme);
  return path && entry_starts(*path, program);
}

std::expected<void, OsError> remove_url_scheme_handler(std::string_view scheme, const fs::path& program) {
  if (!url_scheme_handler_names(scheme, program)) return {};
  const std::string id = url_scheme_desktop_id(scheme);
  // The default goes first: when that fails the handler still works.
  auto changed = change_default(scheme, [&](std::vector<std::string> ids) {
    std::erase(ids, id);
    return ids;
  });
  if (!changed) return changed;
  return remove_entry(*url_scheme_entry_path(scheme));
}

}  // namespace vexo::platform
