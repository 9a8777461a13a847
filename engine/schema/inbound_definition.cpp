#include "engine/schema/inbound_definition.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "engine/schema/entry_error.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::schema {
namespace {

using session::BindAddress;

// In the order of InboundKind.
constexpr std::array<std::string_view, 6> kKindTexts{"http", "socks", "mixed", "tunnel", "shadowsocks", "anytls"};

constexpr RecordOptions kEntry{.null_is_empty = false};

constexpr auto kCommonFields = fields(required("name", &CommonInboundOpts::name, read_text),
                                      required("listen", &CommonInboundOpts::listen, read_bind_address),
                                      defaulted("allow-lan", &CommonInboundOpts::allow_lan, read_flag),
                                      required("port", &CommonInboundOpts::port, read_u16),
                                      optional("fw-mark", &CommonInboundOpts::fw_mark, read_u32));

constexpr auto kUserFields = fields(required("name", &InboundUser::name, read_text),
                                    required("password", &InboundUser::password, read_text));

struct KindTable {
  std::mutex mutex;
  std::map<InboundKind, InboundKindEntry> kinds;
};

KindTable& table() {
  static KindTable t;
  return t;
}

std::optional<InboundKindEntry> find_kind(std::string_view type) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  for (const auto& [kind, entry] : t.kinds) {
    if (inbound_kind_text(kind) == type || (!entry.alias.empty() && entry.alias == type)) return entry;
  }
  return std::nullopt;
}

std::optional<InboundKindEntry> find_kind(InboundKind kind) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.kinds.find(kind);
  if (it == t.kinds.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> kind_texts() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  std::vector<std::string_view> out;
  for (const auto& [kind, entry] : t.kinds) out.push_back(inbound_kind_text(kind));
  return out;
}

}  // namespace

std::string_view inbound_kind_text(InboundKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

ReadResult<BindAddress> read_bind_address(const YamlValue& value) {
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == "*") return BindAddress::any_v4();
  if (*text == "localhost") return BindAddress::localhost();
  if (*text == "[::]" || *text == "::") return BindAddress::any_v6();
  if (auto ip = BindAddress::parse_ip(*text)) return *ip;
  return std::unexpected(ReadError{"Invalid BindAddress value " + *text, value.mark()});
}

ReadResult<InboundUser> read_inbound_user(const YamlValue& value) {
  return read_record(value, "inbound user", kUserFields, RecordOptions{.sequence_form = true, .null_is_empty = false});
}

ReadResult<std::vector<InboundUser>> read_inbound_users(const YamlValue& value) {
  return read_list(value, read_inbound_user);
}

// ---------------------------------------------------------------- equality, hash, debug form

ListenerHasher& ListenerHasher::add(const std::vector<std::string>& v) {
  mix(v.size());
  for (const auto& s : v) add(s);
  return *this;
}

ListenerHasher& ListenerHasher::add(const BindAddress& a) {
  mix(a.v6 ? 1 : 0);
  for (auto b : a.octets) mix(b);
  return *this;
}

namespace listener_text {

std::string quoted(const std::string& text) { return fmt::format("{:?}", text); }

std::string optional(const std::optional<std::string>& text) { return text ? quoted(*text) : "none"; }

std::string hidden_if_set(const std::optional<std::string>& text) { return text ? std::string(kHidden) : "none"; }

std::string certificate(const std::optional<std::string>& text) {
  if (!text) return "none";
  if (text->find("-----BEGIN") != std::string::npos) return "<inline PEM>";
  return quoted(*text);
}

std::string users(const std::vector<InboundUser>& users) {
  std::string out = "[";
  for (std::size_t i = 0; i < users.size(); ++i) {
    out += fmt::format("{}{{ name: {}, password: {} }}", i == 0 ? "" : ", ", quoted(users[i].name), kHidden);
  }
  return out + "]";
}

std::string texts(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", quoted(list[i]));
  return out + "]";
}

}  // namespace listener_text

bool operator==(const InboundOpts& a, const InboundOpts& b) {
  if (a.kind() != b.kind()) return false;
  if (!(a.common() == b.common())) return false;
  return a.record().same_own(b.record());
}

std::size_t hash_value(const InboundOpts& opts) {
  ListenerHasher h;
  const auto& c = opts.common();
  h.add(static_cast<std::size_t>(opts.kind())).add(c.name).add(c.listen).add(c.allow_lan).add(c.port).add(c.fw_mark);
  opts.record().hash_own(h);
  return h.value();
}

std::string debug_string(const InboundOpts& opts) {
  const auto& c = opts.common();
  std::string mark = c.fw_mark ? fmt::format("{}", *c.fw_mark) : "none";
  return fmt::format("{} {{ name: {}, listen: {}, allow-lan: {}, port: {}, fw-mark: {}{} }}",
                     inbound_kind_text(opts.kind()), listener_text::quoted(c.name), c.listen.to_string(), c.allow_lan,
                     c.port, mark, opts.record().own_text());
}

// ---------------------------------------------------------------- kinds

void register_inbound_kind(InboundKindEntry entry) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.kinds.insert_or_assign(entry.kind, entry);
}

std::vector<InboundKindEntry> inbound_kinds() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  std::vector<InboundKindEntry> out;
  for (const auto& [kind, entry] : t.kinds) out.push_back(entry);
  return out;
}

ReadResult<InboundOpts> read_inbound_opts(const YamlValue& entry) {
  auto type = read_type_text(entry, "an inbound listener");
  if (!type) return std::unexpected(std::move(type.error()));
  auto kind = find_kind(*type);
  if (!kind) return std::unexpected(unknown_type_error(entry, *type, kind_texts()));
  auto opts = kind->read(entry);
  if (!opts) return opts;
  auto common = read_record(entry, "inbound listener", kCommonFields, kEntry);
  if (!common) return std::unexpected(std::move(common.error()));
  opts->common() = std::move(*common);
  return opts;
}

std::expected<InboundOpts, EngineError> parse_inbound_listener(const YamlValue& entry) {
  const YamlValue* name = entry.is_mapping() ? entry.find("name") : nullptr;
  if (name == nullptr || !name->is_text()) {
    return std::unexpected(EngineError::InvalidConfig("missing field `name` in inbound listener"));
  }
  auto opts = read_inbound_opts(entry);
  if (!opts) return std::unexpected(entry_parse_error(name->scalar_text(), opts.error()));
  return std::move(*opts);
}

const PortListener* port_listener_of(InboundKind kind) {
  for (const auto& p : kPortListeners) {
    if (p.kind == kind) return &p;
  }
  return nullptr;
}

std::optional<InboundOpts> port_listener(InboundKind kind, std::uint16_t port, const BindAddress& listen,
                                         bool allow_lan, std::optional<std::uint32_t> fw_mark) {
  const PortListener* implied = port_listener_of(kind);
  if (implied == nullptr) return std::nullopt;
  auto entry = find_kind(kind);
  if (!entry || entry->from_port == nullptr) return std::nullopt;
  return entry->from_port(CommonInboundOpts{
      .name = std::string(implied->name), .listen = listen, .allow_lan = allow_lan, .port = port, .fw_mark = fw_mark});
}

}  // namespace vexo::engine::schema
