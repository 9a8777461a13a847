// The server recovery rules: when an automatic recovery may start, repeat
// or reconnect, and whether a refreshed configuration still describes the
// same server or the same automatic group.

#include "core/api/tests_recovery.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bridge/api_impl.hpp"
#include "core/clash_adapter/network_state.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::api {

namespace {

using Clock = std::chrono::steady_clock;
using engine::schema::YamlEntry;
using engine::schema::YamlValue;

constexpr std::chrono::seconds kMinimumSpacing{60};
constexpr std::uint32_t kReconnectLimit = 3;

struct RecoveryRecord {
  std::optional<std::string> key;
  std::optional<Clock::time_point> last_start{};
  std::optional<Clock::time_point> blocked_until{};
  std::uint32_t failures = 0;
  std::uint32_t reconnects = 0;
};

struct RecoveryState {
  std::mutex mutex;
  RecoveryRecord record;
  RecoveryClock clock;

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
  // Another key (or none yet) discards the history of the one before.
  RecoveryRecord& select(const std::string& key) {
    if (record.key != key) record = RecoveryRecord{.key = key};
    return record;
  }
};

RecoveryState& recovery() {
  static RecoveryState state;
  return state;
}

// The tunnel answering again or a restart-type network change clears the
// timers from then on; the adapter holds the hook.
[[maybe_unused]] const bool kTimersHookInstalled = [] {
  clash_adapter::set_recovery_timers_reset(&reset_recovery_timers);
  return true;
}();

std::chrono::seconds backoff(std::uint32_t failures) {
  if (failures == 0) return std::chrono::seconds(300);
  if (failures == 1) return std::chrono::seconds(900);
  return std::chrono::seconds(1800);
}

// Whole milliseconds until `until`, 0 when it has passed, capped at the u32 range.
std::uint32_t millis_until(Clock::time_point until, Clock::time_point now) {
  if (until <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// ---- Configuration comparisons ----

bool is_null_value(const YamlValue& v) {
  return v.is_null() || (v.is_scalar() && v.scalar_type() == engine::schema::ScalarType::Null);
}

bool scalars_equal(const YamlValue& a, const YamlValue& b) {
  namespace schema = engine::schema;
  const schema::ScalarType type = a.scalar_type();
  if (type != b.scalar_type()) return false;
  switch (type) {
    case schema::ScalarType::Null:
      return true;
    case schema::ScalarType::Bool:
      return schema::parse_core_bool(a.scalar_text()) == schema::parse_core_bool(b.scalar_text());
    case schema::ScalarType::Int: {
      // "0x1bb" and "443" are the same number; one beyond i64 is read unsigned.
      if (auto x = schema::parse_core_signed(a.scalar_text()), y = schema::parse_core_signed(b.scalar_text()); x && y) {
        return *x == *y;
      }
      return schema::parse_core_unsigned(a.scalar_text()) == schema::parse_core_unsigned(b.scalar_text());
    }
    case schema::ScalarType::Float:
      return schema::parse_core_float(a.scalar_text()) == schema::parse_core_float(b.scalar_text());
    case schema::ScalarType::Text:
      return a.scalar_text() == b.scalar_text();
  }
  return false;
}

// Equal as YAML values: scalars by their core-schema value, sequences in
// order, mappings whatever the order of their keys.
bool yaml_equal(const YamlValue& a, const YamlValue& b) {
  if (is_null_value(a) || is_null_value(b)) return is_null_value(a) && is_null_value(b);
  if (a.kind() != b.kind()) return false;
  if (a.is_scalar()) return scalars_equal(a, b);
  if (a.is_sequence()) {
    return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(), yaml_equal);
  }
  if (a.entries().size() != b.entries().size()) return false;
  // Repeated keys are refused when parsing, so each key of `a` meets at most one of `b`.
  return std::all_of(a.entries().begin(), a.entries().end(), [&b](const YamlEntry& left) {
    return std::any_of(b.entries().begin(), b.entries().end(), [&left](const YamlEntry& right) {
      return yaml_equal(left.key, right.key) && yaml_equal(left.value, right.value);
    });
  });
}

bool scalar_is(const YamlValue* v, std::string_view text) {
  return v != nullptr && v->is_scalar() && v->scalar_text() == text;
}

void erase_keys(YamlValue& mapping, std::initializer_list<std::string_view> keys) {
  std::erase_if(mapping.entries(), [keys](const YamlEntry& e) {
    return e.key.is_scalar() && std::find(keys.begin(), keys.end(), e.key.scalar_text()) != keys.end();
  });
}

// What changes with every refresh of the same server does not count: its
// display name, the REALITY short id and spider path, a WireGuard proxy's
// DNS settings.
YamlValue normalized_proxy(YamlValue proxy) {
  const bool wireguard = scalar_is(proxy.find("type"), "wireguard");
  erase_keys(proxy, {"name"});
  for (YamlEntry& entry : proxy.entries()) {
    if (entry.key.is_scalar() && entry.key.scalar_text() == "reality-opts" && entry.value.is_mapping()) {
      erase_keys(entry.value, {"short-id", "spider-x"});
    }
  }
  if (wireguard) erase_keys(proxy, {"dns", "remote-dns-resolve"});
  return proxy;
}

std::optional<YamlValue> parsed_document(std::string_view text) {
  auto parsed = engine::schema::parse_yaml(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The one proxy of a configuration: the only element of "proxies", or the
// document itself when it is a proxy mapping.
std::optional<YamlValue> single_proxy(std::string_view text) {
  auto document = parsed_document(text);
  if (!document || !document->is_mapping()) return std::nullopt;
  if (const YamlValue* proxies = document->find("proxies"); proxies != nullptr && proxies->is_sequence()) {
    if (proxies->items().size() != 1 || !proxies->items().front().is_mapping()) return std::nullopt;
    return proxies->items().front();
  }
  if (document->find("type") != nullptr) return std::move(*document);
  return std::nullopt;
}

struct GroupMember {
  std::string name;
  YamlValue proxy;  // normalised
};

// The members of the automatic group "PROXY", each with its proxy.
std::optional<std::vector<GroupMember>> auto_group_members(std::string_view text) {
  auto document = parsed_document(text);
  if (!document || !document->is_mapping()) return std::nullopt;
  const YamlValue* groups = document->find("proxy-groups");
  if (groups == nullptr || !groups->is_sequence()) return std::nullopt;
  const auto group = std::find_if(groups->items().begin(), groups->items().end(), [](const YamlValue& g) {
    return g.is_mapping() && scalar_is(g.find("name"), "PROXY") && scalar_is(g.find("type"), "vexo-auto");
  });
  if (group == groups->items().end()) return std::nullopt;
  const YamlValue* proxies = document->find("proxies");
  const YamlValue* names = group->find("proxies");
  std::vector<GroupMember> out;
  if (names == nullptr || !names->is_sequence()) return out;
  for (const YamlValue& name : names->items()) {
    if (!name.is_text()) return std::nullopt;
    if (proxies == nullptr || !proxies->is_sequence()) return std::nullopt;
    const auto proxy = std::find_if(proxies->items().begin(), proxies->items().end(), [&name](const YamlValue& p) {
      return p.is_mapping() && scalar_is(p.find("name"), name.scalar_text());
    });
    if (proxy == proxies->items().end()) return std::nullopt;
    out.push_back(GroupMember{name.scalar_text(), normalized_proxy(*proxy)});
  }
  return out;
}

}  // namespace

void set_recovery_clock(RecoveryClock clock) {
  std::lock_guard lock(recovery().mutex);
  recovery().clock = std::move(clock);
}

void reset_recovery_timers() {
  std::lock_guard lock(recovery().mutex);
  RecoveryRecord& record = recovery().record;
  record = RecoveryRecord{.key = std::move(record.key)};
}

}  // namespace vexo::core::api

namespace vexo::bridge::api {

using core::api::recovery;

void Impl<id::recovery_note_start>::call(std::string key, bool manual) {
  auto& state = recovery();
  std::lock_guard lock(state.mutex);
  // A new automatic recovery starts with no history, even for the same key.
  if (manual) {
    state.select(key);
  } else {
    state.record = core::api::RecoveryRecord{.key = std::move(key)};
  }
}

std::uint32_t Impl<id::recovery_admit_ms>::call(std::string key, bool manual) {
  auto& state = recovery();
  std::lock_guard lock(state.mutex);
  auto& record = state.select(key);
  const auto now = state.now();
  // The user's own request is never held back and does not move the spacing.
  if (manual) return 0;
  if (record.last_start && now < *record.last_start + core::api::kMinimumSpacing) {
    return core::api::millis_until(*record.last_start + core::api::kMinimumSpacing, now);
  }
  record.last_start = now;
  return 0;
}

void Impl<id::recovery_ran>::call(std::string key, RecoveryOutcomeKind outcome, bool manual) {
  auto& state = recovery();
  std::lock_guard lock(state.mutex);
  auto& record = state.select(key);
  const auto now = state.now();
  switch (outcome) {
    case RecoveryOutcomeKind::NotAnswering:
    case RecoveryOutcomeKind::Whitelist:
    case RecoveryOutcomeKind::Gone:
      record.blocked_until = now + core::api::backoff(record.failures);
      if (record.failures < std::numeric_limits<std::uint32_t>::max()) ++record.failures;
      return;
    case RecoveryOutcomeKind::NoInternet:
    case RecoveryOutcomeKind::Reconnect:
      break;
  }
  record.blocked_until.reset();
  if (outcome == RecoveryOutcomeKind::Reconnect && !manual &&
      record.reconnects < std::numeric_limits<std::uint32_t>::max()) {
    ++record.reconnects;
  }
}

std::optional<std::uint32_t> Impl<id::recovery_next_repeat_ms>::call(std::string key) {
  auto& state = recovery();
  std::lock_guard lock(state.mutex);
  auto& record = state.select(key);
  if (!record.blocked_until) return std::nullopt;
  return core::api::millis_until(*record.blocked_until, state.now());
}

bool Impl<id::recovery_may_reconnect>::call(std::string key, bool manual) {
  auto& state = recovery();
  std::lock_guard lock(state.mutex);
  return manual || state.select(key).reconnects < core::api::kReconnectLimit;
}

bool Impl<id::recovery_same_proxy>::call(std::string a, std::string b) {
  auto first = core::api::single_proxy(a);
  auto second = core::api::single_proxy(b);
  if (!first || !second) return false;
  return core::api::yaml_equal(core::api::normalized_proxy(std::move(*first)),
                               core::api::normalized_proxy(std::move(*second)));
}

bool Impl<id::recovery_same_auto_group>::call(std::string a, std::string b) {
  const auto first = core::api::auto_group_members(a);
  const auto second = core::api::auto_group_members(b);
  if (!first || !second || first->size() != second->size()) return false;
  return std::equal(first->begin(), first->end(), second->begin(), [](const auto& x, const auto& y) {
    return x.name == y.name && core::api::yaml_equal(x.proxy, y.proxy);
  });
}

}  // namespace vexo::bridge::api
