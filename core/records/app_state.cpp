#include "core/records/app_state.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding/base64.hpp"
#include "core/log/log.hpp"
#include "core/records/json_strict.hpp"
#include "core/records/state_files.hpp"
#include "platform/data_protection.hpp"
#include "platform/files.hpp"

namespace vexo::core::records {
namespace fs = std::filesystem;
using json::Record;
using json::Result;
using json::Value;
using Ordered = nlohmann::ordered_json;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::app_state"};

constexpr std::string_view kAppStateFile = "app_state.json";

// Serialises the load-change-save of update_app_state and every save.
std::mutex g_save_mutex;

template <class E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view("?");
}

template <class E, std::size_t N>
std::optional<E> from_index(std::uint32_t index, const std::array<std::string_view, N>&) {
  if (index >= N) return std::nullopt;
  return static_cast<E>(index);
}

// ---- Reading ----

constexpr std::string_view kSnapshotKeys[] = {"proxy_enable", "proxy_server", "proxy_override"};
constexpr std::string_view kLanAuthKeys[] = {"user", "password"};
constexpr std::string_view kProtectedKeys[] = {"protected"};
constexpr std::string_view kExperimentsKeys[] = {"ai_via_comss", "corporate_connections", "auto_select"};
constexpr std::string_view kReachProbeKeys[] = {"global", "domestic", "country", "download_check_off"};
constexpr std::string_view kDefaultDnsKeys[] = {"direct_mode", "direct", "remote"};

// The password as the file gives it: clear text (older files) or the
// base64 of a protected blob, opened once the whole document has read.
struct StoredPassword {
  bool is_protected = false;
  std::string text;  // clear text, or base64
};

struct StoredLanProxyAuth {
  std::string user;
  StoredPassword password;
};

Result<SystemProxySnapshot> read_snapshot(const Value& v) {
  SystemProxySnapshot s;
  Record r(v, "SystemProxySnapshot", kSnapshotKeys);
  r.required("proxy_enable", s.proxy_enable, json::read_u32);
  r.optional("proxy_server", s.proxy_server, json::read_string);
  r.optional("proxy_override", s.proxy_override, json::read_string);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return s;
}

Result<StoredPassword> read_password(const Value& v) {
  if (v.is_string()) return StoredPassword{false, v.get<std::string>()};
  if (!v.is_object()) return std::unexpected(fmt::format("expected a string or a protected password, found {}",
                                                         json::describe(v)));
  StoredPassword p{true, {}};
  Record r(v, "ProtectedPassword", kProtectedKeys);
  r.required("protected", p.text, json::read_string);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return p;
}

Result<StoredLanProxyAuth> read_lan_auth(const Value& v) {
  StoredLanProxyAuth a;
  Record r(v, "LanProxyAuth", kLanAuthKeys);
  r.required("user", a.user, json::read_string);
  r.required("password", a.password, read_password);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return a;
}

Result<Experiments> read_experiments(const Value& v) {
  Experiments e;
  Record r(v, "Experiments", kExperimentsKeys);
  r.defaulted("ai_via_comss", e.ai_via_comss, json::read_bool);
  r.defaulted("corporate_connections", e.corporate_connections, json::read_bool);
  r.defaulted("auto_select", e.auto_select, json::read_bool);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return e;
}

Result<ReachProbe> read_reach_probe(const Value& v) {
  ReachProbe p;
  Record r(v, "ReachProbe", kReachProbeKeys);
  r.defaulted("global", p.global, json::read_string_list);
  r.defaulted("domestic", p.domestic, json::read_string_list);
  r.optional("country", p.country, json::read_string);
  r.defaulted("download_check_off", p.download_check_off, json::read_bool);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return p;
}

// "direct_mode" is read leniently: anything that is not a DirectMode (an
// unknown name, null, another number) counts as absent; 0 and 1 are taken
// as indexes.
std::optional<DirectMode> lenient_direct_mode(const Value& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    return n <= 1 ? std::optional(static_cast<DirectMode>(n)) : std::nullopt;
  }
  if (v.is_number_integer()) return std::nullopt;  // negative
  auto mode = json::read_enum<DirectMode>(v, kDirectModeNames);
  if (!mode) return std::nullopt;
  return *mode;
}

Result<StoredDefaultDns> read_stored_default_dns(const Value& v) {
  StoredDefaultDns d;
  Record r(v, "DefaultDns", kDefaultDnsKeys);
  if (const Value* mode = r.find("direct_mode")) d.direct_mode = lenient_direct_mode(*mode);
  r.optional("direct", d.direct, json::read_string_list);
  r.defaulted("remote", d.remote, json::read_string_list);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return d;
}

Result<DefaultDns> read_default_dns(const Value& v) {
  auto stored = read_stored_default_dns(v);
  if (!stored) return std::unexpected(stored.error());
  return stored->to_default_dns();
}

template <class E, std::size_t N>
auto enum_reader(const std::array<std::string_view, N>& names) {
  return [&names](const Value& v) { return json::read_enum<E>(v, names); };
}

// The record as the file holds it, the password still as stored.
struct StoredAppState {
  AppState state;
  std::optional<StoredLanProxyAuth> lan_proxy_auth;
};

Result<StoredAppState> read_stored_app_state(const Value& v) {
  StoredAppState out;
  AppState& s = out.state;
  Record r(v, "AppState", kAppStateKeys);
  r.defaulted("routing_enabled", s.routing_enabled, json::read_bool);
  r.optional("active_preset_id", s.active_preset_id, json::read_string);
  r.defaulted("kill_switch_enabled", s.kill_switch_enabled, json::read_bool);
  r.defaulted("allow_lan_mode", s.allow_lan_mode, enum_reader<AllowLanMode>(kAllowLanModeNames));
  r.defaulted("log_level", s.log_level, enum_reader<LogLevel>(kLogLevelNames));
  r.defaulted("auto_connect_on_launch", s.auto_connect_on_launch, json::read_bool);
  r.defaulted("reconnect_on_network_change", s.reconnect_on_network_change, json::read_bool);
  r.optional("last_active_zavira_id", s.last_active_zavira_id, json::read_string);
  r.defaulted("tun_enabled", s.tun_enabled, json::read_bool);
  r.defaulted("system_proxy_mode", s.system_proxy_mode, enum_reader<SystemProxyMode>(kSystemProxyModeNames));
  r.optional("system_proxy_snapshot", s.system_proxy_snapshot, read_snapshot);
  r.defaulted("mixed_port", s.mixed_port, json::read_u16);
  r.defaulted("system_proxy_bypass", s.system_proxy_bypass, json::read_string);
  r.defaulted("system_proxy_bypass_local", s.system_proxy_bypass_local, json::read_bool);
  r.defaulted("default_dns", s.default_dns, read_default_dns);
  r.defaulted("lan_proxy_mode", s.lan_proxy_mode, enum_reader<LanProxyMode>(kLanProxyModeNames));
  r.optional("lan_proxy_auth", out.lan_proxy_auth, read_lan_auth);
  r.defaulted("experiments", s.experiments, read_experiments);
  r.defaulted("shipped_preset_dns_cleared", s.shipped_preset_dns_cleared, json::read_bool);
  r.defaulted("reach_probe", s.reach_probe, read_reach_probe);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

// Opens a protected password; the error text says why it cannot be.
Result<std::string> open_password(const StoredPassword& p) {
  if (!p.is_protected) return p.text;
  auto blob = encoding::base64_decode(p.text);
  if (!blob) return std::unexpected(std::string("the protected password is not base64"));
  auto plain = platform::data_protection().unprotect(*blob);
  if (!plain) return std::unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

// ---- Writing ----

using PasswordWriter = std::function<std::expected<Ordered, IoError>(const std::string&)>;

Ordered optional_text(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); }

std::expected<Ordered, IoError> to_ordered(const AppState& s, const PasswordWriter& password) {
  Ordered doc = Ordered::object();
  doc["routing_enabled"] = s.routing_enabled;
  doc["active_preset_id"] = optional_text(s.active_preset_id);
  doc["kill_switch_enabled"] = s.kill_switch_enabled;
  doc["allow_lan_mode"] = name(s.allow_lan_mode);
  doc["log_level"] = name(s.log_level);
  doc["auto_connect_on_launch"] = s.auto_connect_on_launch;
  doc["reconnect_on_network_change"] = s.reconnect_on_network_change;
  doc["last_active_zavira_id"] = optional_text(s.last_active_zavira_id);
  doc["tun_enabled"] = s.tun_enabled;
  doc["system_proxy_mode"] = name(s.system_proxy_mode);
  if (s.system_proxy_snapshot) {
    Ordered snap = Ordered::object();
    snap["proxy_enable"] = s.system_proxy_snapshot->proxy_enable;
    snap["proxy_server"] = optional_text(s.system_proxy_snapshot->proxy_server);
    snap["proxy_override"] = optional_text(s.system_proxy_snapshot->proxy_override);
    doc["system_proxy_snapshot"] = std::move(snap);
  } else {
    doc["system_proxy_snapshot"] = nullptr;
  }
  doc["mixed_port"] = s.mixed_port;
  doc["system_proxy_bypass"] = s.system_proxy_bypass;
  doc["system_proxy_bypass_local"] = s.system_proxy_bypass_local;
  Ordered dns = Ordered::object();
  dns["direct_mode"] = name(s.default_dns.direct_mode);
  dns["direct"] = s.default_dns.direct;
  dns["remote"] = s.default_dns.remote;
  doc["default_dns"] = std::move(dns);
  doc["lan_proxy_mode"] = name(s.lan_proxy_mode);
  if (s.lan_proxy_auth) {
    auto pw = password(s.lan_proxy_auth->password);
    if (!pw) return std::unexpected(pw.error());
    Ordered auth = Ordered::object();
    auth["user"] = s.lan_proxy_auth->user;
    auth["password"] = *std::move(pw);
    doc["lan_proxy_auth"] = std::move(auth);
  } else {
    doc["lan_proxy_auth"] = nullptr;
  }
  Ordered exp = Ordered::object();
  exp["ai_via_comss"] = s.experiments.ai_via_comss;
  exp["corporate_connections"] = s.experiments.corporate_connections;
  exp["auto_select"] = s.experiments.auto_select;
  doc["experiments"] = std::move(exp);
  doc["shipped_preset_dns_cleared"] = s.shipped_preset_dns_cleared;
  Ordered probe = Ordered::object();
  probe["global"] = s.reach_probe.global;
  probe["domestic"] = s.reach_probe.domestic;
  probe["country"] = optional_text(s.reach_probe.country);
  probe["download_check_off"] = s.reach_probe.download_check_off;
  doc["reach_probe"] = std::move(probe);
  return doc;
}

std::expected<Ordered, IoError> protect_password(const std::string& plain) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  auto blob = platform::data_protection().protect(bytes);
  if (!blob) {
    return std::unexpected(IoError{IoErrorKind::Other,
                                   fmt::format("protect the LAN proxy password: {}", blob.error()), {}});
  }
  Ordered p = Ordered::object();
  p["protected"] = encoding::base64_encode(*blob);
  return p;
}

// ---- The file ----

// Keeps a copy of a damaged file beside it, replacing an older copy; a copy
// that already holds the same content is left as it is. `content` is what
// was read and refused, so that the copy is exactly that even if the file
// changes meanwhile; without it (a file too large to read) the file is
// copied as it is.
std::expected<fs::path, IoError> keep_damaged_copy(const fs::path& path, const std::string* content) {
  fs::path copy = corrupt_copy_path(path);
  if (content != nullptr) {
    auto existing = read_state_file(copy);
    if (existing && *existing == *content) return copy;
    auto written = write_file_atomically(copy, *content);
    if (!written) return std::unexpected(written.error());
    return copy;
  }
  // Streamed: the file may be too large to read whole.
  auto copied = platform::copy_file_atomically(path, copy, platform::kUserOnlyFile);
  if (!copied) {
    return std::unexpected(IoError::from_errno(copied.error().code, fmt::format("copy {} aside", path.string())));
  }
  return copy;
}

void warn_damaged(std::string_view message, const fs::path& path, const std::string* content,
                  const std::string& error) {
  auto copy = keep_damaged_copy(path, content);
  if (copy) {
    kLog.warn(message, {{"error", error}, {"copy", copy->string()}});
  } else {
    kLog.warn(message, {{"error", error}, {"copy_error", copy.error().text}});
  }
}

std::expected<void, IoError> save_locked(const AppState& state) {
  auto path = app_state_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    return std::unexpected(IoError::from_code(ec, fmt::format("create {}", path->parent_path().string())));
  }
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
  return "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
         "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";
}

std::vector<std::string> default_remote_dns() { return {"1.1.1.1", "8.8.8.8", "9.9.9.9"}; }

// Older builds had no direct mode and stored this pair of public resolvers
// as their default "direct" list.
std::vector<std::string> legacy_direct_dns() { return {"77.88.8.8", "77.88.8.1"}; }

DefaultDns StoredDefaultDns::to_default_dns() const {
  DefaultDns out;
  out.remote = remote;
  if (direct_mode) {
    out.direct_mode = *direct_mode;
    out.direct = direct.value_or(std::vector<std::string>{});
    return out;
  }
  // The older form, from before the direct mode: a stored list means custom
  // servers, unless it is the old default list.
  if (!direct || direct->empty() || *direct == legacy_direct_dns()) {
    out.direct_mode = DirectMode::Network;
    out.direct.clear();
  } else {
    out.direct_mode = DirectMode::Custom;
    out.direct = *direct;
  }
  return out;
}

// ---- The document ----

std::expected<AppState, std::string> parse_app_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto stored = read_stored_app_state(*doc);
  if (!stored) return std::unexpected(stored.error());
  AppState state = std::move(stored->state);
  if (stored->lan_proxy_auth) {
    auto password = open_password(stored->lan_proxy_auth->password);
    if (password) {
      state.lan_proxy_auth = LanProxyAuth{std::move(stored->lan_proxy_auth->user), *std::move(password)};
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
    return doc->dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(IoError::invalid_data(fmt::format("serialize app_state: {}", e.what())));
  }
}

std::string describe_app_state(const AppState& state) {
  auto doc = to_ordered(state, [](const std::string&) -> std::expected<Ordered, IoError> { return "<hidden>"; });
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
  auto path = app_state_path();
  if (!path) {
    kLog.warn("app_state path resolution failed", {{"error", path.error().text}});
    return AppState{};
  }
  return read_app_state_file(*path);
}

std::expected<void, IoError> save_app_state(const AppState& state) {
  std::lock_guard lock(g_save_mutex);
  return save_locked(state);
}

std::expected<AppState, IoError> update_app_state(const std::function<void(AppState&)>& change) {
  std::lock_guard lock(g_save_mutex);
  AppState state = get_app_state();
  change(state);
  auto saved = save_locked(state);
  if (!saved) return std::unexpected(saved.error());
  return state;
}

}  // namespace vexo::core::records
