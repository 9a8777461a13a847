#pragma once
// How each API type is laid out in the bridge byte format, one codec per
// type, so that the generated per-function bodies can read and write any
// argument or result the same way:
//
//   auto id = wire_read<std::optional<std::string>>(args);
//   wire_write(out, state);
//
// A type without a codec does not compile. Records are their fields in
// order; an enumeration is its i32 index, checked against the number of
// values when read; optional and list follow the format's rules.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/bridge/api_types.hpp"
#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/wire.hpp"

namespace vexo::bridge {

template <class T>
struct WireCodec;  // specialised below, one per type

template <class T>
T wire_read(WireReader& r) {
  return WireCodec<T>::read(r);
}

template <class T>
void wire_write(WireWriter& w, const T& v) {
  WireCodec<T>::write(w, v);
}

// ---- Primitives ----

template <>
struct WireCodec<bool> {
  static bool read(WireReader& r) { return r.read_bool(); }
  static void write(WireWriter& w, bool v) { w.write_bool(v); }
};
template <>
struct WireCodec<std::uint8_t> {
  static std::uint8_t read(WireReader& r) { return r.read_u8(); }
  static void write(WireWriter& w, std::uint8_t v) { w.write_u8(v); }
};
template <>
struct WireCodec<std::uint16_t> {
  static std::uint16_t read(WireReader& r) { return r.read_u16(); }
  static void write(WireWriter& w, std::uint16_t v) { w.write_u16(v); }
};
template <>
struct WireCodec<std::uint32_t> {
  static std::uint32_t read(WireReader& r) { return r.read_u32(); }
  static void write(WireWriter& w, std::uint32_t v) { w.write_u32(v); }
};
template <>
struct WireCodec<std::int32_t> {
  static std::int32_t read(WireReader& r) { return r.read_i32(); }
  static void write(WireWriter& w, std::int32_t v) { w.write_i32(v); }
};
// Also the count-sized integers (std::size_t is this type on the target).
template <>
struct WireCodec<std::uint64_t> {
  static std::uint64_t read(WireReader& r) { return r.read_u64(); }
  static void write(WireWriter& w, std::uint64_t v) { w.write_u64(v); }
};
template <>
struct WireCodec<std::int64_t> {
  static std::int64_t read(WireReader& r) { return r.read_i64(); }
  static void write(WireWriter& w, std::int64_t v) { w.write_i64(v); }
};
template <>
struct WireCodec<double> {
  static double read(WireReader& r) { return r.read_f64(); }
  static void write(WireWriter& w, double v) { w.write_f64(v); }
};
template <>
struct WireCodec<std::string> {
  static std::string read(WireReader& r) { return r.read_text(); }
  static void write(WireWriter& w, std::string_view v) { w.write_text(v); }
};
template <>
struct WireCodec<std::string_view> {
  static void write(WireWriter& w, std::string_view v) { w.write_text(v); }
};
// A byte list; same bytes as a list of u8, read in one piece.
template <>
struct WireCodec<Bytes> {
  static Bytes read(WireReader& r) { return r.read_bytes(); }
  static void write(WireWriter& w, const Bytes& v) { w.write_bytes(v); }
};

template <class T>
struct WireCodec<std::optional<T>> {
  static std::optional<T> read(WireReader& r) {
    return r.read_optional([](WireReader& x) { return WireCodec<T>::read(x); });
  }
  static void write(WireWriter& w, const std::optional<T>& v) {
    w.write_optional(v, [](WireWriter& x, const T& item) { WireCodec<T>::write(x, item); });
  }
};

template <class T>
struct WireCodec<std::vector<T>> {
  static std::vector<T> read(WireReader& r) {
    return r.read_list([](WireReader& x) { return WireCodec<T>::read(x); });
  }
  static void write(WireWriter& w, const std::vector<T>& v) {
    w.write_list(v, [](WireWriter& x, const T& item) { WireCodec<T>::write(x, item); });
  }
};

// ---- Enumerations: the i32 index in declaration order ----

// The name that failure texts use and the number of values read accepts.
template <class E>
struct WireEnum;

#define VEXO_WIRE_ENUM(E, COUNT)                 \
  template <>                                    \
  struct WireEnum<E> {                           \
    static constexpr std::string_view name = #E; \
    static constexpr std::int32_t count = COUNT; \
  }

#undef VEXO_WIRE_ENUM

// The connect input is a union of three texts: its kind is the tag (0, 1 or
// 2, an i32 like any index), and failures name the union.
template <>
struct WireEnum<ConnectZaviraInput::Kind> {
  static constexpr std::string_view name = "ConnectZaviraInput";
  static constexpr std::int32_t count = 3;
};

template <class E>
concept WireEnumeration = std::is_enum_v<E> && requires {
  { WireEnum<E>::name } -> std::convertible_to<std::string_view>;
  { WireEnum<E>::count } -> std::convertible_to<std::int32_t>;
};

template <class E>
requires WireEnumeration<E>
struct WireCodec<E> {
  static E read(WireReader& r) { return static_cast<E>(r.read_enum(WireEnum<E>::name, WireEnum<E>::count)); }
  static void write(WireWriter& w, E v) { w.write_enum(static_cast<std::int32_t>(v)); }
};

// ---- Records ----

// The members of a record in wire order: `WireFields<T>::list` is a tuple of
// member pointers, and both read and write walk it, so a field is named once.
template <class T>
struct WireFields;

template <class T>
concept WireRecord = requires {
  WireFields<T>::list;
};

template <class T>
requires WireRecord<T>
struct WireCodec<T> {
  static T read(WireReader& r) {
    T v;
    // A fold over the comma operator runs left to right: the wire order.
    std::apply([&](auto... member) { ((v.*member = wire_read<std::remove_cvref_t<decltype(v.*member)>>(r)), ...); },
               WireFields<T>::list);
    return v;
  }
  static void write(WireWriter& w, const T& v) {
    std::apply([&](auto... member) { (wire_write(w, v.*member), ...); }, WireFields<T>::list);
  }
};

#define VEXO_WIRE_FIELDS(T, ...)                          \
  template <>                                             \
  struct WireFields<T> {                                  \
    static constexpr auto list = std::tuple{__VA_ARGS__}; \
  }

VEXO_WIRE_FIELDS(TextPair, &TextPair::first, &TextPair::second);
VEXO_WIRE_FIELDS(KeyMembers, &KeyMembers::key, &KeyMembers::members);
VEXO_WIRE_FIELDS(LanNetwork, &LanNetwork::id, &LanNetwork::router, &LanNetwork::wifi, &LanNetwork::trusted);
VEXO_WIRE_FIELDS(Preset, &Preset::name, &Preset::description, &Preset::source_url, &Preset::last_updated,
                 &Preset::catalog_id, &Preset::catalog_version, &Preset::default_action, &Preset::geoip_url,
                 &Preset::geosite_url, &Preset::geoip_dat_url, &Preset::resolve_unmatched, &Preset::rules,
                 &Preset::dns_hosts, &Preset::dns_remote, &Preset::dns_direct, &Preset::prefer_connection_dns,
                 &Preset::ai_via_comss, &Preset::subscription_id);
VEXO_WIRE_FIELDS(ConnectZaviraInput, &ConnectZaviraInput::kind, &ConnectZaviraInput::text);
VEXO_WIRE_FIELDS(CorpLoginRequest, &CorpLoginRequest::profile, &CorpLoginRequest::login_id, &CorpLoginRequest::answers,
                 &CorpLoginRequest::accept_banner);

// The member types of a record's wire fields, in order.
template <class P>
struct WireMemberType;
template <class C, class M>
struct WireMemberType<M C::*> {
  using type = M;
};
template <class Tuple>
struct WireMemberTypes;
template <class... P>
struct WireMemberTypes<std::tuple<P...>> {
  using type = std::tuple<typename WireMemberType<P>::type...>;
};
template <class T>
using wire_field_types_t = typename WireMemberTypes<std::remove_cv_t<decltype(WireFields<T>::list)>>::type;

// ---- Unions ----

// A union held as std::variant `value` of payload records: the i32 tag (the
// alternative's index), then the payload's fields. `WireUnion<U>::name` is
// what failure texts name; a tag out of range throws WireError.
template <class U>
struct WireUnion;

template <class U>
concept WireVariantUnion = requires {
  WireUnion<U>::name;
};

namespace wire_detail {

template <class Variant, std::size_t I = 0>
Variant read_alternative(WireReader& r, std::size_t index) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index == I) return Variant(std::in_place_index<I>, wire_read<std::variant_alternative_t<I, Variant>>(r));
    return read_alternative<Variant, I + 1>(r, index);
  } else {
    throw WireError("internal error: union tag out of range");
  }
}

// The alternative's index as the tag, then its fields.
template <class Variant>
void write_alternative(WireWriter& w, const Variant& v) {
  w.write_tag(static_cast<std::int32_t>(v.index()));
  std::visit([&w](const auto& alternative) { wire_write(w, alternative); }, v);
}

}  // namespace wire_detail

template <class U>
requires WireVariantUnion<U>
struct WireCodec<U> {
  using Value = decltype(U::value);
  static U read(WireReader& r) {
    const auto tag = r.read_tag(WireUnion<U>::name, static_cast<std::int32_t>(std::variant_size_v<Value>));
    return U{wire_detail::read_alternative<Value>(r, static_cast<std::size_t>(tag))};
  }
  static void write(WireWriter& w, const U& v) { wire_detail::write_alternative(w, v.value); }
};

// Results only: the core never reads these.
template <>
struct WireCodec<CorpFailure> {
  static void write(WireWriter& w, const CorpFailure& v);  // tag 0..10, then its field
};
template <>
struct WireCodec<WgError> {
  static void write(WireWriter& w, const WgError& v);  // tag 0..30, then its fields
};

// ---- Handles and streams ----

// A stream argument: the decimal number of the UI port the items go to.
// Anything else (empty, a sign other than a leading "-", other characters,
// out of range) throws WireError.
std::int64_t parse_stream_port(std::string_view text);

// The stream's sink for the port the text names.
template <>
struct WireCodec<ItemSinkPtr> {
  static ItemSinkPtr read(WireReader& r);
};

// The u64 handle id, looked up (and its reference taken over) through
// take_handle_argument(); an unknown id throws WireError. A connect
// function's result is registered (count 1, the UI's reference) and written
// as its id and size hint.
template <>
struct WireCodec<HandleRef> {
  static HandleRef read(WireReader& r);
  static void write(WireWriter& w, const HandleRef& v);
};

}  // namespace vexo::bridge

// The theme headers add their records (with VEXO_WIRE_FIELDS) and unions.
#include "core/bridge/types_autostart.hpp"
#include "core/bridge/types_checks.hpp"
#include "core/bridge/types_corporate.hpp"
#include "core/bridge/types_live.hpp"
#include "core/bridge/types_presets.hpp"
#include "core/bridge/types_tests.hpp"
#include "core/bridge/types_tunnel.hpp"
#include "core/bridge/types_subscriptions.hpp"
#include "core/bridge/types_route.hpp"
#include "core/bridge/types_geo.hpp"
#include "core/bridge/types_delays.hpp"
// The generated types' wire layout (api_records.txt), after every type.
#include "core/bridge/wire_records.generated.hpp"
