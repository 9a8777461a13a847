#include "engine/config/listeners.hpp"

#include <fmt/format.h>

#include <array>

#include "engine/schema/outbound_common.hpp"
#include "engine/config/providers.hpp"

namespace vexo::engine::config {

namespace {

constexpr RecordOptions kEntry{.null_is_empty = false};

constexpr std::array<RecordKey, 5> kCommonKeys{{{"name"}, {"listen"}, {"allow-lan"}, {"port"}, {"fw-mark"}}};
constexpr std::array<RecordKey, 2> kUserKeys{{{"name"}, {"password"}}};
constexpr std::array<RecordKey, 1> kUdpKeys{{{"udp"}}};
constexpr std::array<RecordKey, 2> kTunnelKeys{{{"network"}, {"target"}}};
constexpr std::array<RecordKey, 4> kShadowsocksKeys{{{"udp"}, {"cipher"}, {"password"}, {"users"}}};
constexpr std::array<RecordKey, 5> kAnytlsKeys{
    {{"password"}, {"certificate"}, {"private-key"}, {"users"}, {"fallback"}}};

// In the order of InboundKind; "zavira" is the older name of "tunnel".
constexpr std::array<std::string_view, 6> kKindTexts{"http", "socks", "mixed", "tunnel", "shadowsocks", "anytls"};

constexpr std::string_view kHidden = "***";

ReadResult<std::vector<InboundUser>> read_users(const YamlValue& value) { return read_list(value, read_inbound_user); }

ReadResult<CommonInboundOpts> read_common(const YamlValue& entry) {
  auto rec = Record::read(entry, "inbound listener", kCommonKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  CommonInboundOpts out;
  FieldTaker take(*rec);
  take.required("name", read_text, out.name)
      .required("listen", read_bind_address, out.listen)
      .value_or("allow-lan", read_flag, false, out.allow_lan)
      .required("port", read_u16, out.port)
      .optional("fw-mark", read_u32, out.fw_mark);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

template <class T>
ReadResult<T> read_udp_only(const YamlValue& entry, std::string_view what) {
  auto rec = Record::read(entry, what, kUdpKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  T out;
  FieldTaker take(*rec);
  take.value_or("udp", read_flag, true, out.udp);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<InboundTunnel> read_tunnel(const YamlValue& entry) {
  auto rec = Record::read(entry, "tunnel listener", kTunnelKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  InboundTunnel out;
  FieldTaker take(*rec);
  take.required("network", read_text_list, out.network).required("target", read_text, out.target);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<InboundShadowsocks> read_shadowsocks(const YamlValue& entry) {
  auto rec = Record::read(entry, "shadowsocks listener", kShadowsocksKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  InboundShadowsocks out;
  FieldTaker take(*rec);
  take.value_or("udp", read_flag, true, out.udp)
      .required("cipher", read_text, out.cipher)
      .required("password", read_text, out.password)
      .value_or("users", read_users, std::vector<InboundUser>{}, out.users);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<InboundAnytls> read_anytls(const YamlValue& entry) {
  auto rec = Record::read(entry, "anytls listener", kAnytlsKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  InboundAnytls out;
  FieldTaker take(*rec);
  take.required("password", read_text, out.password)
      .optional("certificate", read_text, out.certificate)
      .optional("private-key", read_text, out.private_key)
      .value_or("users", read_users, std::vector<InboundUser>{}, out.users)
      .optional("fallback", read_text, out.fallback);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

template <class T>
ReadResult<InboundOpts> with_common(const YamlValue& entry, ReadResult<T> own) {
  if (!own) return std::unexpected(std::move(own.error()));
  auto common = read_common(entry);
  if (!common) return std::unexpected(std::move(common.error()));
  own->common = std::move(*common);
  return InboundOpts{InboundOpts::Variant(std::move(*own))};
}

// ---------------------------------------------------------------- equality and hash

bool same_own(const InboundHttp&, const InboundHttp&) { return true; }
bool same_own(const InboundSocks& a, const InboundSocks& b) { return a.udp == b.udp; }
bool same_own(const InboundMixed& a, const InboundMixed& b) { return a.udp == b.udp; }
bool same_own(const InboundTunnel& a, const InboundTunnel& b) {
  return a.network == b.network && a.target == b.target;
}
bool same_own(const InboundShadowsocks& a, const InboundShadowsocks& b) {
  return a.udp == b.udp && a.cipher == b.cipher && a.password == b.password;
}
bool same_own(const InboundAnytls& a, const InboundAnytls& b) {
  return a.password == b.password && a.certificate == b.certificate && a.private_key == b.private_key &&
         a.fallback == b.fallback;
}

class Hasher {
 public:
  template <class T>
  Hasher& add(const T& v) {
    mix(std::hash<T>{}(v));
    return *this;
  }
  template <class T>
  Hasher& add(const std::optional<T>& v) {
    mix(v.has_value() ? 1 : 0);
    if (v) add(*v);
    return *this;
  }
  Hasher& add(const std::vector<std::string>& v) {
    mix(v.size());
    for (const auto& s : v) add(s);
    return *this;
  }
  Hasher& add(const BindAddress& a) {
    mix(a.v6 ? 1 : 0);
    for (auto b : a.octets) mix(b);
    return *this;
  }
  std::size_t value() const { return h_; }

 private:
  void mix(std::size_t v) { h_ ^= v + 0x9e3779b97f4a7c15ULL + (h_ << 6) + (h_ >> 2); }
  std::size_t h_ = 0;
};

void hash_own(Hasher&, const InboundHttp&) {}
void hash_own(Hasher& h, const InboundSocks& o) { h.add(o.udp); }
void hash_own(Hasher& h, const InboundMixed& o) { h.add(o.udp); }
void hash_own(Hasher& h, const InboundTunnel& o) { h.add(o.network).add(o.target); }
void hash_own(Hasher& h, const InboundShadowsocks& o) { h.add(o.udp).add(o.cipher).add(o.password); }
void hash_own(Hasher& h, const InboundAnytls& o) {
  h.add(o.password).add(o.certificate).add(o.private_key).add(o.fallback);
}

// ---------------------------------------------------------------- debug form

std::string quoted(const std::string& text) { return fmt::format("{:?}", text); }

std::string optional_text(const std::optional<std::string>& text) { return text ? quoted(*text) : "none"; }

std::string hidden_if_set(const std::optional<std::string>& text) { return text ? std::string(kHidden) : "none"; }

// A certificate is public, but an inline PEM text is long and may be a
// bundle that also holds the key: only a path is shown.
std::string certificate_text(const std::optional<std::string>& text) {
  if (!text) return "none";
  if (text->find("-----BEGIN") != std::string::npos) return "<inline PEM>";
  return quoted(*text);
}

std::string users_text(const std::vector<InboundUser>& users) {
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

std::string own_text(const InboundHttp&) { return {}; }
std::string own_text(const InboundSocks& o) { return fmt::format(", udp: {}", o.udp); }
std::string own_text(const InboundMixed& o) { return fmt::format(", udp: {}", o.udp); }
std::string own_text(const InboundTunnel& o) {
  return fmt::format(", network: {}, target: {}", texts(o.network), quoted(o.target));
}
std::string own_text(const InboundShadowsocks& o) {
  return fmt::format(", udp: {}, cipher: {}, password: {}, users: {}", o.udp, quoted(o.cipher), kHidden,
                     users_text(o.users));
}
std::string own_text(const InboundAnytls& o) {
  return fmt::format(", password: {}, certificate: {}, private-key: {}, users: {}, fallback: {}", kHidden,
                     certificate_text(o.certificate), hidden_if_set(o.private_key), users_text(o.users),
                     optional_text(o.fallback));
}

}  // namespace

std::string_view inbound_kind_text(InboundKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

const CommonInboundOpts& InboundOpts::common() const {
  return std::visit([](const auto& o) -> const CommonInboundOpts& { return o.common; }, value);
}

CommonInboundOpts& InboundOpts::common() {
  return std::visit([](auto& o) -> CommonInboundOpts& { return o.common; }, value);
}

bool operator==(const InboundOpts& a, const InboundOpts& b) {
  if (a.value.index() != b.value.index()) return false;
  if (!(a.common() == b.common())) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return same_own(x, std::get<T>(b.value));
      },
      a.value);
}

std::size_t hash_value(const InboundOpts& opts) {
  Hasher h;
  const auto& c = opts.common();
  h.add(opts.value.index()).add(c.name).add(c.listen).add(c.allow_lan).add(c.port).add(c.fw_mark);
  std::visit([&h](const auto& o) { hash_own(h, o); }, opts.value);
  return h.value();
}

std::string debug_string(const InboundOpts& opts) {
  const auto& c = opts.common();
  std::string mark = c.fw_mark ? fmt::format("{}", *c.fw_mark) : "none";
  std::string own = std::visit([](const auto& o) { return own_text(o); }, opts.value);
  return fmt::format("{} {{ name: {}, listen: {}, allow-lan: {}, port: {}, fw-mark: {}{} }}",
                     inbound_kind_text(opts.kind()), quoted(c.name), c.listen.to_string(), c.allow_lan, c.port, mark,
                     own);
}

ReadResult<InboundUser> read_inbound_user(const YamlValue& value) {
  auto rec = Record::read(value, "inbound user", kUserKeys, RecordOptions{.sequence_form = true, .null_is_empty = false});
  if (!rec) return std::unexpected(std::move(rec.error()));
  InboundUser out;
  FieldTaker take(*rec);
  take.required("name", read_text, out.name).required("password", read_text, out.password);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<InboundOpts> read_inbound_opts(const YamlValue& entry) {
  auto type = read_type_text(entry, "an inbound listener");
  if (!type) return std::unexpected(std::move(type.error()));
  const std::string& t = *type;
  if (t == "http") return with_common(entry, ReadResult<InboundHttp>(InboundHttp{}));
  if (t == "socks") return with_common(entry, read_udp_only<InboundSocks>(entry, "socks listener"));
  if (t == "mixed") return with_common(entry, read_udp_only<InboundMixed>(entry, "mixed listener"));
  if (t == "tunnel" || t == "zavira") return with_common(entry, read_tunnel(entry));
  if (t == "shadowsocks") return with_common(entry, read_shadowsocks(entry));
  if (t == "anytls") return with_common(entry, read_anytls(entry));
  return std::unexpected(unknown_type_error(entry, t, kKindTexts));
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

std::optional<InboundOpts> port_listener(InboundKind kind, std::uint16_t port, const BindAddress& listen,
                                         bool allow_lan, std::optional<std::uint32_t> fw_mark) {
  CommonInboundOpts common{.name = {}, .listen = listen, .allow_lan = allow_lan, .port = port, .fw_mark = fw_mark};
  switch (kind) {
    case InboundKind::Http:
      common.name = "HTTP-IN";
      return InboundOpts{InboundHttp{std::move(common)}};
    case InboundKind::Socks:
      common.name = "SOCKS-IN";
      return InboundOpts{InboundSocks{std::move(common), true}};
    case InboundKind::Mixed:
      common.name = "MIXED-IN";
      return InboundOpts{InboundMixed{std::move(common), true}};
    default:
      return std::nullopt;
  }
}

std::expected<std::vector<AuthUser>, EngineError> parse_auth_users(std::span<const std::string> entries) {
  std::vector<AuthUser> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& text = entries[i];
    auto colon = text.find(':');
    if (colon == std::string::npos) {
      return std::unexpected(EngineError::InvalidConfig(
          fmt::format("authentication entry [{}] has no password: expected \"user:password\"", i)));
    }
    out.push_back(AuthUser{text.substr(0, colon), text.substr(colon + 1)});
  }
  return out;
}

}  // namespace vexo::engine::config
