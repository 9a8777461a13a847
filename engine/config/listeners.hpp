#pragma once
// The inbound listeners: InboundOpts, one entry of "listeners" chosen by its
// "type", with the options every kind shares (CommonInboundOpts) in the same
// mapping. Also the listeners that the port keys imply and the user list of
// "authentication".
//
// Listener equality is the listener set's: it leaves out the user lists of
// the shadowsocks and anytls kinds, so two listeners that differ only in
// their users are the same listener. The hash covers the same fields.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/session/credential.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/reading.hpp"

namespace vexo::engine::config {

struct CommonInboundOpts {
  std::string name;
  BindAddress listen;
  bool allow_lan = false;
  std::uint16_t port = 0;  // a number only: text is refused
  std::optional<std::uint32_t> fw_mark;
  bool operator==(const CommonInboundOpts&) const = default;
};

// A user of a shadowsocks or anytls listener; also accepted as a list of
// exactly two texts, the name first.
using InboundUser = session::Credential;

ReadResult<InboundUser> read_inbound_user(const YamlValue& value);

// "type": "http"
struct InboundHttp {
  CommonInboundOpts common;
};

// "type": "socks"
struct InboundSocks {
  CommonInboundOpts common;
  bool udp = true;
};

// "type": "mixed"
struct InboundMixed {
  CommonInboundOpts common;
  bool udp = true;
};

// "type": "tunnel" (also "zavira"): forwards what arrives on the port to
// one fixed target.
struct InboundTunnel {
  CommonInboundOpts common;
  std::vector<std::string> network;
  std::string target;
};

// "type": "shadowsocks"
struct InboundShadowsocks {
  CommonInboundOpts common;
  bool udp = true;
  std::string cipher;
  std::string password;
  std::vector<InboundUser> users;
};

// "type": "anytls"
struct InboundAnytls {
  CommonInboundOpts common;
  std::string password;
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::vector<InboundUser> users;
  std::optional<std::string> fallback;
};

enum class InboundKind : std::uint8_t { Http = 0, Socks = 1, Mixed = 2, Tunnel = 3, Shadowsocks = 4, Anytls = 5 };

// "http", "socks", "mixed", "tunnel", "shadowsocks", "anytls": the text by
// which a listener's kind is shown and written.
std::string_view inbound_kind_text(InboundKind kind);

struct InboundOpts {
  // Alternatives in the order of InboundKind.
  using Variant = std::variant<InboundHttp, InboundSocks, InboundMixed, InboundTunnel, InboundShadowsocks,
                               InboundAnytls>;
  Variant value;

  InboundKind kind() const { return static_cast<InboundKind>(value.index()); }
  const CommonInboundOpts& common() const;
  CommonInboundOpts& common();

  // Same kind, equal common options and equal own options, users aside.
  friend bool operator==(const InboundOpts& a, const InboundOpts& b);
};

// A hash over exactly the fields that the equality compares.
std::size_t hash_value(const InboundOpts& opts);
struct InboundOptsHash {
  std::size_t operator()(const InboundOpts& opts) const { return hash_value(opts); }
};

// One line for logs: the kind's text and every option, with passwords and
// the private key shown as "***".
std::string debug_string(const InboundOpts& opts);

// The record alone: "type", then the common and the kind's own keys.
ReadResult<InboundOpts> read_inbound_opts(const YamlValue& entry);

// The listener reader of the conversion: "missing field `name` in inbound
// listener" when "name" is missing or not text, else reading errors worded
// by entry_parse_error.
std::expected<InboundOpts, EngineError> parse_inbound_listener(const YamlValue& entry);

// The listener that "port" (Http, "HTTP-IN"), "socks-port" (Socks,
// "SOCKS-IN") or "mixed-port" (Mixed, "MIXED-IN") implies, UDP on where the
// kind has it. Other kinds are not implied by a port key: nullopt.
std::optional<InboundOpts> port_listener(InboundKind kind, std::uint16_t port, const BindAddress& listen,
                                         bool allow_lan, std::optional<std::uint32_t> fw_mark);

// ---------------------------------------------------------------- authentication

using AuthUser = session::Credential;

// The "authentication" list: each text is split at its first ":" into name
// and password (later colons belong to the password). A text without ":"
// is refused, since it would make a user whose password is empty:
// "authentication entry [N] has no password: expected \"user:password\"".
// The message never quotes the entry, which may be a password written alone.
std::expected<std::vector<AuthUser>, EngineError> parse_auth_users(std::span<const std::string> entries);

}  // namespace vexo::engine::config

template <>
struct std::hash<vexo::engine::config::InboundOpts> {
  std::size_t operator()(const vexo::engine::config::InboundOpts& opts) const {
    return vexo::engine::config::hash_value(opts);
  }
};
