/*
 * Turns the settings record into JSON text and back, and moves that text between memory and the
 * state file. Reading goes from bytes to a JSON value, to StoredAppState and then to AppState; the
 * password is opened last, after the document has been accepted. Writing goes the other way
 * through to_ordered(), whose callback chooses the form of the password, so the file and the
 * readable description share one layout. The field tables serve both directions. get_app_state(),
 * save_app_state() and update_app_state() take the settings lock; read_app_state_file() and the
 * parse and serialize functions take none themselves.
 */
#include "core/records/app_state.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding/base64.hpp"
#include "base/log/log.hpp"
#include "base/json/json_fields.hpp"
#include "core/records/state_files.hpp"
#include "platform/data_protection.hpp"
#include "platform/files.hpp"

namespace vexo::core::records {
namespace fs = std::filesystem;
using json::Ordered;
using json::Result;
using json::Value;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::app_state"};

constexpr std::string_view kAppStateFile = "app_state.json";

// The settings lock: every load, every save and each load-change-save hold
// it. Recursive, so a holder's own loads and saves do not wait for it.
std::recursive_mutex g_settings_mutex;

// The enum value is used directly as the table position. A value past the table, such as 7 with
// three names, gives "?" instead of an access out of bounds, and a negative one becomes a huge
// index and ends the same way.
template <class E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view("?");
}

// The table is passed for its length N alone. The cast relies on the enumerators being numbered
// from 0 in table order: with three names, index 2 gives a value and index 3 gives none.
template <class E, std::size_t N>
std::optional<E> from_index(std::uint32_t index, const std::array<std::string_view, N>&) {
  if (index >= N) return std::nullopt;
  return static_cast<E>(index);
}

// ---- The stored forms ----

// The password as the file gives it: clear text (older files) or the
// base64 of a protected blob, opened once the whole document has read.
struct StoredPassword {
  // Decides how the text is understood; open_password() and the codec's write() both branch on it.
  bool is_protected = false;
  std::string text;  // clear text, or base64
};

// The object form of a protected password.
struct ProtectedPassword {
  std::string text;  // base64
};

// Holds the password unopened, so that a blob that cannot be opened stays distinct from a document
// of the wrong form: the first costs the credentials, the second the whole document.
struct StoredLanProxyAuth {
  std::string user;
  StoredPassword password;
};

// The record as the file holds it: the credentials with their password as
// stored (the base record's own lan_proxy_auth stays empty).
struct StoredAppState : AppState {
  std::optional<StoredLanProxyAuth> stored_lan_proxy_auth;
};

// "direct_mode" is read leniently: anything that is not a DirectMode (an
// unknown name, null, another number) counts as absent; 0 and 1 are taken
// as indexes.
Result<std::optional<DirectMode>> lenient_direct_mode(const Value& v) {
  // is_number_integer() is also true for unsigned values, so this test has to come first; what
  // reaches the later one is negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared at 64 bits before the cast, so a huge number cannot wrap round to 0 or 1. The limit
    // follows the two entries of kDirectModeNames: 1 gives Custom, 7 counts as absent.
    return n <= 1 ? std::optional(static_cast<DirectMode>(n)) : std::nullopt;
  }
  if (v.is_number_integer()) return std::nullopt;  // negative
  auto mode = json::read_enum<DirectMode>(v, kDirectModeNames);
  // The error is turned into a successful empty result, so a bad mode does not reject the document
  // and to_default_dns() applies the legacy rules.
  if (!mode) return std::nullopt;
  return *mode;
}

}  // namespace

// ---- Field tables ----

#define VEXO_JSON_ENUM(E, NAMES)                                      \
  template <>                                                         \
  struct json::EnumNames<E> {                                         \
    static constexpr std::span<const std::string_view> names = NAMES; \
  }
// These specializations stand before the record tables because a specialization must be declared
// before the first use that would instantiate the general template. The spelling is matched
// exactly: "Info" is read, "info" is refused.
VEXO_JSON_ENUM(AllowLanMode, kAllowLanModeNames);
VEXO_JSON_ENUM(LanProxyMode, kLanProxyModeNames);
VEXO_JSON_ENUM(SystemProxyMode, kSystemProxyModeNames);
VEXO_JSON_ENUM(LogLevel, kLogLevelNames);
VEXO_JSON_ENUM(DirectMode, kDirectModeNames);
#undef VEXO_JSON_ENUM

// The order matters beyond writing, since a record may also be given as an array: [0, "x"] fills
// proxy_enable and proxy_server and leaves proxy_override empty.
VEXO_JSON_RECORD(SystemProxySnapshot, "SystemProxySnapshot",
                 json::required("proxy_enable", &SystemProxySnapshot::proxy_enable),
                 json::optional("proxy_server", &SystemProxySnapshot::proxy_server),
                 json::optional("proxy_override", &SystemProxySnapshot::proxy_override));

VEXO_JSON_RECORD(ProtectedPassword, "ProtectedPassword", json::required("protected", &ProtectedPassword::text));

// A clear-text password is a string, a protected one an object.
template <>
struct json::Codec<StoredPassword> {
  static Result<StoredPassword> read(const Value& v) {
    if (v.is_string()) return StoredPassword{false, v.get<std::string>()};
    if (!v.is_object()) {
      return std::unexpected(fmt::format("expected a string or a protected password, found {}", json::describe(v)));
    }
    // An object without "protected" fails here and takes the whole document with it. Nothing is
    // opened yet, so an error from this codec means a wrong form and not a bad blob.
    auto p = json::read_record<ProtectedPassword>(v);
    if (!p) return std::unexpected(p.error());
    return StoredPassword{true, std::move(p->text)};
  }
  // The clear branch serves describe_app_state(), whose placeholder is not marked as protected;
  // protect_password() sets the mark on what it returns.
  static Ordered write(const StoredPassword& p) {
    return p.is_protected ? json::write_record(ProtectedPassword{p.text}) : Ordered(p.text);
  }
};

VEXO_JSON_RECORD(StoredLanProxyAuth, "LanProxyAuth", json::required("user", &StoredLanProxyAuth::user),
                 json::required("password", &StoredLanProxyAuth::password));

// A defaulted key that is missing keeps the member's initial value, but null is refused; an
// optional key reads as empty in both cases.
VEXO_JSON_RECORD(Experiments, "Experiments", json::defaulted("ai_via_comss", &Experiments::ai_via_comss),
                 json::defaulted("corporate_connections", &Experiments::corporate_connections),
                 json::defaulted("auto_select", &Experiments::auto_select));

VEXO_JSON_RECORD(ReachProbe, "ReachProbe", json::defaulted("global", &ReachProbe::global),
                 json::defaulted("domestic", &ReachProbe::domestic), json::optional("country", &ReachProbe::country),
                 json::defaulted("download_check_off", &ReachProbe::download_check_off));

// The lenient reader applies to "direct_mode" alone. A "direct" that is not a list, such as 5,
// still rejects the document.
VEXO_JSON_RECORD(StoredDefaultDns, "DefaultDns",
                 json::defaulted("direct_mode", &StoredDefaultDns::direct_mode).reading(lenient_direct_mode),
                 json::optional("direct", &StoredDefaultDns::direct),
                 json::defaulted("remote", &StoredDefaultDns::remote));

// Read through the stored form, so that older files get the legacy rules.
template <>
struct json::Codec<DefaultDns> {
  static Result<DefaultDns> read(const Value& v) {
    auto stored = json::read_record<StoredDefaultDns>(v);
    if (!stored) return std::unexpected(stored.error());
    return stored->to_default_dns();
  }
  // The mode is always written out, so once a record is saved its DNS part no longer depends on
  // the legacy rules.
  static Ordered write(const DefaultDns& d) {
    return json::write_record(StoredDefaultDns{d.direct_mode, d.direct, d.remote});
  }
};

// The order here is the order of writing, of kAppStateKeys and of the array form, where [false,
// "p1", true] sets the first three fields. The members come from the AppState base except for
// "lan_proxy_auth", which goes to the stored form so that the clear password has no way into the
// table.
VEXO_JSON_RECORD(StoredAppState, "AppState", json::defaulted("routing_enabled", &AppState::routing_enabled),
                 json::optional("active_preset_id", &AppState::active_preset_id),
                 json::defaulted("kill_switch_enabled", &AppState::kill_switch_enabled),
                 json::defaulted("allow_lan_mode", &AppState::allow_lan_mode),
                 json::defaulted("log_level", &AppState::log_level),
                 json::defaulted("auto_connect_on_launch", &AppState::auto_connect_on_launch),
                 json::defaulted("reconnect_on_network_change", &AppState::reconnect_on_network_change),
                 json::optional("last_active_zavira_id", &AppState::last_active_zavira_id),
                 json::defaulted("tun_enabled", &AppState::tun_enabled),
                 json::defaulted("system_proxy_mode", &AppState::system_proxy_mode),
                 json::optional("system_proxy_snapshot", &AppState::system_proxy_snapshot),
                 json::defaulted("mixed_port", &AppState::mixed_port),
                 json::defaulted("system_proxy_bypass", &AppState::system_proxy_bypass),
                 json::defaulted("system_proxy_bypass_local", &AppState::system_proxy_bypass_local),
                 json::defaulted("default_dns", &AppState::default_dns),
                 json::defaulted("lan_proxy_mode", &AppState::lan_proxy_mode),
                 json::optional("lan_proxy_auth", &StoredAppState::stored_lan_proxy_auth),
                 json::defaulted("experiments", &AppState::experiments),
                 json::defaulted("shipped_preset_dns_cleared", &AppState::shipped_preset_dns_cleared),
                 json::defaulted("reach_probe", &AppState::reach_probe));

// constinit has the span set up at compile time, so other static initializers can use it in any
// order. The 20 is also part of the type declared in the header; a new field changes both.
constinit const std::span<const std::string_view, 20> kAppStateKeys = json::Fields<StoredAppState>::table.keys;

namespace {

// Opens a protected password; the error text says why it cannot be.
Result<std::string> open_password(const StoredPassword& p) {
  // Clear text from an older file passes through unchanged; it becomes a blob when the record is
  // next saved.
  if (!p.is_protected) return p.text;
  auto blob = encoding::base64_decode(p.text);
  if (!blob) return std::unexpected(std::string("the protected password is not base64"));
  auto plain = platform::data_protection().unprotect(*blob);
  if (!plain) return std::unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

// ---- Writing ----

// The password in the form the document shows it.
using PasswordWriter = std::function<std::expected<StoredPassword, IoError>(const std::string&)>;

std::expected<Ordered, IoError> to_ordered(const AppState& s, const PasswordWriter& password) {
  // The base copy brings the clear password along. Resetting it leaves the credentials in this
  // record only in the form the writer returns.
  StoredAppState stored{s, std::nullopt};
  stored.lan_proxy_auth.reset();
  // Without credentials the writer is not called and the key is written as null.
  if (s.lan_proxy_auth) {
    auto pw = password(s.lan_proxy_auth->password);
    if (!pw) return std::unexpected(pw.error());
    stored.stored_lan_proxy_auth = StoredLanProxyAuth{s.lan_proxy_auth->user, *std::move(pw)};
  }
  return json::write_record(stored);
}

std::expected<StoredPassword, IoError> protect_password(const std::string& plain) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  auto blob = platform::data_protection().protect(bytes);
  if (!blob) {
    return std::unexpected(
        IoError{IoErrorKind::Other, fmt::format("protect the LAN proxy password: {}", blob.error()), {}});
  }
  // Base64, because a JSON string has to be valid UTF-8 and the blob may hold any bytes.
  return StoredPassword{true, encoding::base64_encode(*blob)};
}

// ---- The file ----

// Keeps a copy of a damaged file beside it, replacing an older copy; a copy
// that already holds the same content is left as it is. `content` is what
// was read and refused, so that the copy is exactly that even if the file
// changes meanwhile; without it (a file too large to read) the file is
// copied as it is.
std::expected<fs::path, IoError> keep_damaged_copy(const fs::path& path, const std::string* content) {
  fs::path copy = corrupt_copy_path(path);
  // Null and empty differ here: null means that the bytes were never obtained, while an empty
  // string is an empty file that was refused and gives an empty copy.
  if (content != nullptr) {
    const std::string_view text = *content;
    auto kept = platform::set_file_aside(path, copy, &text);
    if (!kept) return std::unexpected(IoError::from_errno(kept.error().code, kept.error().what));
    return copy;
  }
  // Streamed: the file may be too large to read whole.
  auto copied = platform::copy_file_atomically(path, copy, platform::kUserOnlyFile);
  if (!copied) {
    return std::unexpected(IoError::from_errno(copied.error().code, fmt::format("copy {} aside", path.string())));
  }
  return copy;
}

// The copy is made before logging, so that a single warning can name it or say why there is none.
// A failed copy does not change what the caller returns.
void warn_damaged(std::string_view message, const fs::path& path, const std::string* content,
                  const std::string& error) {
  auto copy = keep_damaged_copy(path, content);
  if (copy) {
    kLog.warn(message, {{"error", error}, {"copy", copy->string()}});
  } else {
    kLog.warn(message, {{"error", error}, {"copy_error", copy.error().text}});
  }
}

// The caller must hold g_settings_mutex, as the name says; nothing here takes it.
std::expected<void, IoError> save_locked(const AppState& state) {
  auto path = app_state_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  // create_directories() also returns false when the folder already exists, so the error code is
  // tested and not the return value.
  if (ec) {
    return std::unexpected(IoError::from_code(ec, fmt::format("create {}", path->parent_path().string())));
  }
  // The text is complete before the file is touched. A password that cannot be protected or text
  // that is not UTF-8 ends the save here, with the old file unchanged.
  auto text = serialize_app_state(state);
  if (!text) return std::unexpected(text.error());
  return write_file_atomically(*path, *text);
}

}  // namespace

// ---- Enumerations ----

std::string_view name(AllowLanMode v) { return name_of(v, kAllowLanModeNames); }
std::string_view name(LanProxyMode v) { return name_of(v, kLanProxyModeNames); }
std::string_view name(SystemProxyMode v) { return name_of(v, kSystemProxyModeNames); }
std::string_view name(LogLevel v) { return name_of(v, kLogLevelNames); }
std::string_view name(DirectMode v) { return name_of(v, kDirectModeNames); }

// Index 1 is "always" here but "auto" in lan_proxy_mode_from_index(), so an index must not be
// carried from one enumeration to the other.
std::optional<AllowLanMode> allow_lan_mode_from_index(std::uint32_t i) {
  return from_index<AllowLanMode>(i, kAllowLanModeNames);
}
std::optional<LanProxyMode> lan_proxy_mode_from_index(std::uint32_t i) {
  return from_index<LanProxyMode>(i, kLanProxyModeNames);
}
std::optional<SystemProxyMode> system_proxy_mode_from_index(std::uint32_t i) {
  return from_index<SystemProxyMode>(i, kSystemProxyModeNames);
}
std::optional<LogLevel> log_level_from_index(std::uint32_t i) { return from_index<LogLevel>(i, kLogLevelNames); }
std::optional<DirectMode> direct_mode_from_index(std::uint32_t i) {
  return from_index<DirectMode>(i, kDirectModeNames);
}

// ---- Defaults ----

std::string_view default_system_proxy_bypass() {
  // The private range 172.16 to 172.31 does not end at a dot, so a wildcard cannot cover it and
  // its sixteen parts are listed. The semicolon closing the first literal keeps 172.23 and 172.24
  // apart when the two are joined.
  return "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
         "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";
}

// A file without "remote" reads this list; a stored empty list stays empty.
std::vector<std::string> default_remote_dns() { return {"1.1.1.1", "8.8.8.8", "9.9.9.9"}; }

// to_default_dns() compares against this list, order included, so changing it changes how older
// files are read.
std::vector<std::string> builtin_direct_dns() { return {"77.88.8.8", "77.88.8.1"}; }

DefaultDns StoredDefaultDns::to_default_dns() const {
  DefaultDns out;
  out.remote = remote;
  // A readable mode wins and the list is taken as stored, even beside Network, where a later save
  // writes it back. Custom without a list gives an empty one.
  if (direct_mode) {
    out.direct_mode = *direct_mode;
    out.direct = direct.value_or(std::vector<std::string>{});
    return out;
  }
  // The older form, from before the direct mode: a stored list means custom
  // servers, unless it is the old default list.
  if (!direct || direct->empty() || *direct == builtin_direct_dns()) {
    out.direct_mode = DirectMode::Network;
    out.direct.clear();
  } else {
    // The built-in pair in the other order, or with a third server added, also ends here, since
    // vectors compare element by element.
    out.direct_mode = DirectMode::Custom;
    out.direct = *direct;
  }
  return out;
}

// ---- The document ----

std::expected<AppState, std::string> parse_app_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto stored = json::read_record<StoredAppState>(*doc);
  if (!stored) return std::unexpected(stored.error());
  // Moves out just the AppState part. stored_lan_proxy_auth belongs to the derived record, is not
  // touched by this move and can still be read below.
  AppState state = std::move(static_cast<AppState&>(*stored));
  if (const auto& auth = stored->stored_lan_proxy_auth) {
    auto password = open_password(auth->password);
    if (password) {
      state.lan_proxy_auth = LanProxyAuth{auth->user, *std::move(password)};
    } else {
      // Another user's blob or a damaged one: the credentials are gone, the
      // rest of the settings stay.
      kLog.warn("app_state lan proxy password cannot be unprotected; reading no credentials",
                {{"error", password.error()}});
    }
  }
  return state;
}

std::expected<std::string, IoError> serialize_app_state(const AppState& state) {
  auto doc = to_ordered(state, protect_password);
  if (!doc) return std::unexpected(doc.error());
  try {
    // With its default error handler dump() throws on text that is not valid UTF-8, for example in
    // a preset id; the catch turns that into an InvalidData error.
    return doc->dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(IoError::invalid_data(fmt::format("serialize app_state: {}", e.what())));
  }
}

std::string describe_app_state(const AppState& state) {
  // This writer ignores the real password and cannot fail, which is why the result is used below
  // without a check.
  auto doc = to_ordered(state, [](const std::string&) -> std::expected<StoredPassword, IoError> {
    return StoredPassword{false, "<hidden>"};
  });
  // The replace handler puts a replacement character where dump() would otherwise throw on invalid
  // UTF-8.
  return doc->dump(2, ' ', false, Ordered::error_handler_t::replace);
}

// ---- The file ----

fs::path join_app_state_file(const fs::path& folder) { return state_dir_in(folder) / kAppStateFile; }

std::expected<fs::path, IoError> app_state_path() {
  auto base = require_state_dir();
  if (!base) return std::unexpected(base.error());
  return join_app_state_file(*base);
}

fs::path corrupt_copy_path(const fs::path& path) {
  fs::path copy = path;
  // Appends to the full name, giving "app_state.json.corrupt"; replacing the extension would have
  // dropped ".json".
  copy += ".corrupt";
  return copy;
}

AppState read_app_state_file(const fs::path& path) {
  auto bytes = read_state_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return AppState{};
    if (bytes.error().kind == IoErrorKind::InvalidData) {
      // Too large to be ours, but still not ours to destroy.
      warn_damaged("app_state read failed", path, nullptr, bytes.error().text);
    } else {
      // Other failures, such as a folder standing at the path, give a warning without an attempt
      // to copy.
      kLog.warn("app_state read failed", {{"error", bytes.error().text}});
    }
    return AppState{};
  }
  auto state = parse_app_state(*bytes);
  if (!state) {
    warn_damaged("app_state parse failed; using defaults", path, &*bytes, state.error());
    return AppState{};
  }
  return *std::move(state);
}

AppState get_app_state() {
  // Held through the read, so that copying a damaged file aside cannot overlap with a save from
  // another thread.
  std::lock_guard lock(g_settings_mutex);
  auto path = app_state_path();
  if (!path) {
    kLog.warn("app_state path resolution failed", {{"error", path.error().text}});
    return AppState{};
  }
  return read_app_state_file(*path);
}

// A recursive mutex must be released by the thread that took it, so the object has to be destroyed
// on the thread that created it.
AppStateLock::AppStateLock() { g_settings_mutex.lock(); }
AppStateLock::~AppStateLock() { g_settings_mutex.unlock(); }

std::expected<void, IoError> save_app_state(const AppState& state) {
  std::lock_guard lock(g_settings_mutex);
  return save_locked(state);
}

std::expected<AppState, IoError> update_app_state(const std::function<void(AppState&)>& change) {
  std::lock_guard lock(g_settings_mutex);
  // Takes the lock a second time, which works because the mutex is recursive. With no file yet,
  // the change starts from the defaults.
  AppState state = get_app_state();
  // Runs under the lock, so a slow callback holds up other loads and saves. If it throws, nothing
  // is saved and the guard releases the lock.
  change(state);
  auto saved = save_locked(state);
  if (!saved) return std::unexpected(saved.error());
  return state;
}

}  // namespace vexo::core::records
