#pragma once
// The inbound listeners as read: InboundOpts holds one entry of "listeners"
// (or a listener a port key implies) as its protocol's record, with the
// options every kind shares (CommonInboundOpts) in the same mapping. Each
// inbound protocol registers its kind's reader here; the document reads
// listeners through this table without knowing any protocol.
//
// Listener equality is the listener set's: it leaves out the user lists of
// the shadowsocks and anytls kinds, so two listeners that differ only in
// their users are the same listener. The hash covers the same fields.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/schema/yaml_value.hpp"
#include "engine/session/credential.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/session/ip_network.hpp"

namespace vexo::engine::schema {

enum class InboundKind : std::uint8_t { Http = 0, Socks = 1, Mixed = 2, Tunnel = 3, Shadowsocks = 4, Anytls = 5 };

// "http", "socks", "mixed", "tunnel", "shadowsocks", "anytls": the text by
// which a listener's kind is shown and written.
std::string_view inbound_kind_text(InboundKind kind);

// "*" (any IPv4), "localhost", "::" or "[::]" (any IPv6), or an IP address.
ReadResult<session::BindAddress> read_bind_address(const YamlValue& value);

struct CommonInboundOpts {
  std::string name;
  session::BindAddress listen;
  bool allow_lan = false;
  std::uint16_t port = 0;  // a number only: text is refused
  std::optional<std::uint32_t> fw_mark;
  bool operator==(const CommonInboundOpts&) const = default;
};

// A user of a shadowsocks or anytls listener; also accepted as a list of
// exactly two texts, the name first.
using InboundUser = session::Credential;
ReadResult<InboundUser> read_inbound_user(const YamlValue& value);
ReadResult<std::vector<InboundUser>> read_inbound_users(const YamlValue& value);

// The hash of the fields a listener's equality compares.
class ListenerHasher {
 public:
  template <class T>
  ListenerHasher& add(const T& v) {
    mix(std::hash<T>{}(v));
    return *this;
  }
  template <class T>
  ListenerHasher& add(const std::optional<T>& v) {
    mix(v.has_value() ? 1 : 0);
    if (v) add(*v);
    return *this;
  }
  ListenerHasher& add(const std::vector<std::string>& v);
  ListenerHasher& add(const session::BindAddress& a);
  std::size_t value() const { return h_; }

 private:
  void mix(std::size_t v) { h_ ^= v + 0x9e3779b97f4a7c15ULL + (h_ << 6) + (h_ >> 2); }
  std::size_t h_ = 0;
};

// The pieces of a listener's debug line: texts quoted, secrets as "***".
namespace listener_text {
std::string quoted(const std::string& text);
std::string optional(const std::optional<std::string>& text);
std::string hidden_if_set(const std::optional<std::string>& text);
// A certificate is public, but an inline PEM text is long and may be a
// bundle that also holds the key: only a path is shown.
std::string certificate(const std::optional<std::string>& text);
std::string users(const std::vector<InboundUser>& users);
std::string texts(const std::vector<std::string>& list);
inline constexpr std::string_view kHidden = "***";
}  // namespace listener_text

// What a protocol's listener record answers. A record type R has a member
// `CommonInboundOpts common`, a `static constexpr InboundKind kKind`, and
// `bool same_listener(const R&) const`, `void hash_into(ListenerHasher&) const`,
// `std::string own_text() const` (", udp: true": every own option, secrets
// as "***") over its own fields; `std::optional<EngineError> validate() const`
// and a `users` member (std::vector<InboundUser>) are optional.
class InboundRecord {
 public:
  virtual ~InboundRecord() = default;
  virtual InboundKind kind() const = 0;
  virtual const CommonInboundOpts& common() const = 0;
  virtual CommonInboundOpts& common() = 0;
  // `other` is of the same kind.
  virtual bool same_own(const InboundRecord& other) const = 0;
  virtual void hash_own(ListenerHasher& hasher) const = 0;
  virtual std::string own_text() const = 0;
  // The checks across a record's fields that conversion makes.
  virtual std::optional<EngineError> validate() const = 0;
  // The listener's own user list (shadowsocks, anytls); nullptr for none.
  virtual const std::vector<InboundUser>* users() const = 0;
  virtual std::unique_ptr<InboundRecord> clone() const = 0;
};

template <class R>
class InboundRecordOf final : public InboundRecord {
 public:
  explicit InboundRecordOf(R record) : record_(std::move(record)) {}
  InboundKind kind() const override { return R::kKind; }
  const CommonInboundOpts& common() const override { return record_.common; }
  CommonInboundOpts& common() override { return record_.common; }
  bool same_own(const InboundRecord& other) const override {
    return record_.same_listener(static_cast<const InboundRecordOf&>(other).record_);
  }
  void hash_own(ListenerHasher& hasher) const override { record_.hash_into(hasher); }
  std::string own_text() const override { return record_.own_text(); }
  std::optional<EngineError> validate() const override {
    if constexpr (requires { record_.validate(); }) {
      return record_.validate();
    } else {
      return std::nullopt;
    }
  }
  const std::vector<InboundUser>* users() const override {
    if constexpr (requires { record_.users; }) {
      return &record_.users;
    } else {
      return nullptr;
    }
  }
  std::unique_ptr<InboundRecord> clone() const override { return std::make_unique<InboundRecordOf>(record_); }

  const R& record() const { return record_; }
  R& record() { return record_; }

 private:
  R record_;
};

class InboundOpts {
 public:
  // Only a protocol's record: an unconstrained constructor would make
  // std::expected<InboundOpts, ...> ask whether it converts from itself.
  template <class R>
  requires requires { R::kKind; }
  explicit InboundOpts(R record) : record_(std::make_unique<InboundRecordOf<R>>(std::move(record))) {}
  InboundOpts(const InboundOpts& other) : record_(other.record_->clone()) {}
  InboundOpts(InboundOpts&&) noexcept = default;
  InboundOpts& operator=(const InboundOpts& other) {
    if (this != &other) record_ = other.record_->clone();
    return *this;
  }
  InboundOpts& operator=(InboundOpts&&) noexcept = default;

  InboundKind kind() const { return record_->kind(); }
  const CommonInboundOpts& common() const { return record_->common(); }
  CommonInboundOpts& common() { return record_->common(); }
  const InboundRecord& record() const { return *record_; }

  // The protocol's own record; nullptr when this listener is of another kind.
  template <class R>
  const R* as() const {
    const auto* of = dynamic_cast<const InboundRecordOf<R>*>(record_.get());
    return of != nullptr ? &of->record() : nullptr;
  }
  template <class R>
  R* as() {
    auto* of = dynamic_cast<InboundRecordOf<R>*>(record_.get());
    return of != nullptr ? &of->record() : nullptr;
  }

  // Same kind, equal common options and equal own options, users aside.
  friend bool operator==(const InboundOpts& a, const InboundOpts& b);

 private:
  std::unique_ptr<InboundRecord> record_;
};

// A hash over exactly the fields that the equality compares.
std::size_t hash_value(const InboundOpts& opts);
struct InboundOptsHash {
  std::size_t operator()(const InboundOpts& opts) const { return hash_value(opts); }
};

// One line for logs: the kind's text and every option, with passwords and
// the private key shown as "***".
std::string debug_string(const InboundOpts& opts);

// ---------------------------------------------------------------- kinds

// The record of a kind without its common fields, read from the whole entry
// (the common fields are read after it and put in).
using InboundOwnReader = ReadResult<InboundOpts> (*)(const YamlValue& entry);
// The listener a port key implies for this kind.
using PortListenerMaker = InboundOpts (*)(CommonInboundOpts common);

struct InboundKindEntry {
  InboundKind kind = InboundKind::Http;
  // An older name that reads as the same kind ("zavira" for "tunnel").
  std::string_view alias{};
  InboundOwnReader read = nullptr;
  PortListenerMaker from_port = nullptr;
  // The record's own keys (its field table), and a minimal entry of the
  // kind that reads: what tests check every registered kind against.
  std::span<const RecordKey> keys{};
  std::string_view example{};
};

// Every registered kind, in the order of InboundKind.
std::vector<InboundKindEntry> inbound_kinds();

// A later registration of the same kind replaces the earlier one.
void register_inbound_kind(InboundKindEntry entry);

// The record alone: "type", then the common and the kind's own keys.
ReadResult<InboundOpts> read_inbound_opts(const YamlValue& entry);

// The listener reader of the conversion: "missing field `name` in inbound
// listener" when "name" is missing or not text, else reading errors worded
// by entry_parse_error.
std::expected<InboundOpts, EngineError> parse_inbound_listener(const YamlValue& entry);

// The listeners the port keys imply: the one table of port key, listener
// kind and listener name, in the order the control API lists the ports.
struct PortListener {
  std::string_view key;
  InboundKind kind;
  std::string_view name;
};
inline constexpr std::array<PortListener, 3> kPortListeners{{
    {"port", InboundKind::Http, "HTTP-IN"},
    {"socks-port", InboundKind::Socks, "SOCKS-IN"},
    {"mixed-port", InboundKind::Mixed, "MIXED-IN"},
}};

// The entry of kPortListeners for a kind; nullptr for kinds no port key implies.
const PortListener* port_listener_of(InboundKind kind);

// The listener that a port key implies (named after kPortListeners, UDP on
// where the kind has it). Other kinds are not implied by a port key: nullopt.
std::optional<InboundOpts> port_listener(InboundKind kind, std::uint16_t port, const session::BindAddress& listen,
                                         bool allow_lan, std::optional<std::uint32_t> fw_mark);

}  // namespace vexo::engine::schema

template <>
struct std::hash<vexo::engine::schema::InboundOpts> {
  std::size_t operator()(const vexo::engine::schema::InboundOpts& opts) const {
    return vexo::engine::schema::hash_value(opts);
  }
};
