#pragma once
// How the UI's API value types cross the bridge, compare, hash and print.
//
// A type declares its shape once and gets all four from it:
//
//   enum class ZaviraState : std::int32_t { connecting, connected, ... };
//   VEXO_UI_ENUM(ZaviraState, "connecting", "connected", ...);
//
//   struct ProxyInfo { std::string name; std::string type; bool alive = false; ... };
//   VEXO_UI_RECORD(ProxyInfo, name, type, alive);
//
//   struct ProxyGroupKind {
//     struct Selector { ... };  struct Other { std::string field0; ... };
//     std::variant<Selector, ..., Other> value;
//   };
//   VEXO_UI_VARIANT(ProxyGroupKind::Selector, selector);
//   VEXO_UI_VARIANT(ProxyGroupKind::Other, other, field0);
//   VEXO_UI_UNION(ProxyGroupKind);
//
// A variant's payload struct has no default member initializers: those of a
// nested struct are not usable while the union is still incomplete, which
// would make its std::variant not default-constructible. The variant
// value-initialises them (zero, empty, the first enumeration value).
//
// Records are their fields in order; a union is its i32 tag (the variant's
// position) and that variant's fields; an enumeration is its i32 position.
// Reading goes through the shared WireReader; its failures (a short read, a
// bad count or text, an index or tag out of range) are turned into the UI's
// errors where a reply is decoded (reply.hpp).
//
// Text forms: a union value "Type.variant(field: value, ...)", an
// enumeration value "Type.value", a record "Type(field: value, ...)", a list
// "[a, b]", an absent optional "none". Equality is by value throughout.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/bridge/errors.hpp"
#include "core/bridge/wire.hpp"

namespace vexo::app::bridge {

using Bytes = vexo::bridge::Bytes;
class Session;

// ---- Reading and writing ----

// A reply (or stream item) being decoded; `session` is set where a reply
// may carry a handle.
struct Decoder {
  explicit Decoder(std::span<const std::uint8_t> data, Session* s = nullptr) : r(data), session(s) {}
  vexo::bridge::WireReader r;
  Session* session;
};

template <class T>
struct Codec;  // specialised per type; a type without one cannot cross

class Encoder {
 public:
  explicit Encoder(Session* s = nullptr) : session_(s) {}
  template <class T>
  void put(const T& v) {
    Codec<T>::write(*this, v);
  }
  // A stream sink: the decimal number of the port the items go to.
  void sink(std::int64_t port) { w.write_text(std::to_string(port)); }
  // A handle argument: its address, and one reference added for the core
  // once the whole message is built (so a failed encoding adds none).
  void handle(std::uint64_t address) {
    w.write_u64(address);
    handles_.push_back(address);
  }
  const std::vector<std::uint64_t>& handles() const { return handles_; }
  Session* session() const { return session_; }
  // Ends writing and hands the message out; a second call is a state error.
  Bytes finish() {
    if (finished_) throw StateError("an argument message is finished once; it was finished already");
    finished_ = true;
    return w.take();
  }

  vexo::bridge::WireWriter w;

 private:
  bool finished_ = false;
  Session* session_;
  std::vector<std::uint64_t> handles_;
};

template <class T>
T read_value(Decoder& d) {
  return Codec<T>::read(d);
}

// ---- Shape descriptions ----

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
};
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member};
}

// Records and union variants: `name` (the type name of a record, the
// variant name of a variant) and `list`, the fields in wire order.
template <class T>
struct Fields;

// Enumerations: `name` and `values`, the value names in position order.
template <class E>
struct EnumInfo;

// Unions: `name`; the variants are the alternatives of T::value.
template <class U>
struct UnionInfo;

template <class T>
concept UiEnum = std::is_enum_v<T> && requires {
  EnumInfo<T>::values;
};
template <class T>
concept UiFields = requires {
  Fields<T>::list;
};
template <class T>
concept UiUnion = requires {
  UnionInfo<T>::name;
};

#define VEXO_UI_PARENS ()
#define VEXO_UI_EXPAND(...) VEXO_UI_EXPAND3(VEXO_UI_EXPAND3(VEXO_UI_EXPAND3(VEXO_UI_EXPAND3(__VA_ARGS__))))
#define VEXO_UI_EXPAND3(...) VEXO_UI_EXPAND2(VEXO_UI_EXPAND2(VEXO_UI_EXPAND2(VEXO_UI_EXPAND2(__VA_ARGS__))))
#define VEXO_UI_EXPAND2(...) VEXO_UI_EXPAND1(VEXO_UI_EXPAND1(VEXO_UI_EXPAND1(VEXO_UI_EXPAND1(__VA_ARGS__))))
#define VEXO_UI_EXPAND1(...) __VA_ARGS__
#define VEXO_UI_FOR_EACH(macro, ctx, ...) __VA_OPT__(VEXO_UI_EXPAND(VEXO_UI_FOR_EACH_STEP(macro, ctx, __VA_ARGS__)))
#define VEXO_UI_FOR_EACH_STEP(macro, ctx, first, ...) \
  macro(ctx, first) __VA_OPT__(VEXO_UI_FOR_EACH_AGAIN VEXO_UI_PARENS(macro, ctx, __VA_ARGS__))
#define VEXO_UI_FOR_EACH_AGAIN() VEXO_UI_FOR_EACH_STEP
#define VEXO_UI_FIELD_ENTRY(T, f) ::vexo::app::bridge::field(#f, &T::f),

// At namespace vexo::app::bridge scope.
#define VEXO_UI_FIELDS_NAMED(T, NAME, ...)                                                          \
  template <>                                                                                       \
  struct Fields<T> {                                                                                \
    static constexpr std::string_view name = NAME;                                                  \
    static constexpr auto list = std::tuple{VEXO_UI_FOR_EACH(VEXO_UI_FIELD_ENTRY, T, __VA_ARGS__)}; \
  }
#define VEXO_UI_RECORD(T, ...) VEXO_UI_FIELDS_NAMED(T, #T, __VA_ARGS__)
#define VEXO_UI_VARIANT(T, NAME, ...) VEXO_UI_FIELDS_NAMED(T, #NAME __VA_OPT__(, ) __VA_ARGS__)
#define VEXO_UI_UNION(U)                         \
  template <>                                    \
  struct UnionInfo<U> {                          \
    static constexpr std::string_view name = #U; \
  }
#define VEXO_UI_ENUM(E, ...)                                    \
  template <>                                                   \
  struct EnumInfo<E> {                                          \
    static constexpr std::string_view name = #E;                \
    static constexpr std::string_view values[] = {__VA_ARGS__}; \
  }

template <UiEnum E>
constexpr std::int32_t enum_count() {
  return static_cast<std::int32_t>(std::size(EnumInfo<E>::values));
}

template <UiEnum E>
constexpr std::string_view enum_value_name(E v) {
  return EnumInfo<E>::values[static_cast<std::size_t>(v)];
}

// ---- Codecs: primitives ----

#define VEXO_UI_PRIMITIVE(T, READ, WRITE)                       \
  template <>                                                   \
  struct Codec<T> {                                             \
    static T read(Decoder& d) { return d.r.READ(); }            \
    static void write(Encoder& e, const T& v) { e.w.WRITE(v); } \
  }
VEXO_UI_PRIMITIVE(bool, read_bool, write_bool);
VEXO_UI_PRIMITIVE(std::uint8_t, read_u8, write_u8);
VEXO_UI_PRIMITIVE(std::uint16_t, read_u16, write_u16);
VEXO_UI_PRIMITIVE(std::uint32_t, read_u32, write_u32);
VEXO_UI_PRIMITIVE(std::int32_t, read_i32, write_i32);
VEXO_UI_PRIMITIVE(std::uint64_t, read_u64, write_u64);
VEXO_UI_PRIMITIVE(std::int64_t, read_i64, write_i64);
VEXO_UI_PRIMITIVE(double, read_f64, write_f64);
VEXO_UI_PRIMITIVE(std::string, read_text, write_text);
VEXO_UI_PRIMITIVE(Bytes, read_bytes, write_bytes);
#undef VEXO_UI_PRIMITIVE

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(Decoder& d) {
    if (!d.r.read_bool()) return std::nullopt;
    return Codec<T>::read(d);
  }
  static void write(Encoder& e, const std::optional<T>& v) {
    e.w.write_bool(v.has_value());
    if (v) Codec<T>::write(e, *v);
  }
};

// A negative element count reads as an empty list; a count the message
// cannot hold fails on the element that runs past its end. Nothing is
// reserved from the count: an element may be far larger in memory than on
// the wire, so a hostile count would otherwise claim many times the
// message's size before the first element fails.
template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(Decoder& d) {
    const std::int32_t n = d.r.read_i32();
    std::vector<T> out;
    for (std::int32_t i = 0; i < n; ++i) out.push_back(Codec<T>::read(d));
    return out;
  }
  static void write(Encoder& e, const std::vector<T>& v) {
    e.w.write_count(v.size());
    for (const T& x : v) Codec<T>::write(e, x);
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static std::pair<A, B> read(Decoder& d) {
    A a = Codec<A>::read(d);
    return {std::move(a), Codec<B>::read(d)};
  }
  static void write(Encoder& e, const std::pair<A, B>& v) {
    Codec<A>::write(e, v.first);
    Codec<B>::write(e, v.second);
  }
};

template <UiEnum E>
struct Codec<E> {
  static E read(Decoder& d) { return static_cast<E>(d.r.read_enum(EnumInfo<E>::name, enum_count<E>())); }
  static void write(Encoder& e, E v) { e.w.write_i32(static_cast<std::int32_t>(v)); }
};

template <UiFields T>
struct Codec<T> {
  static T read(Decoder& d) {
    T v{};
    // A fold over the comma operator runs left to right: the wire order.
    std::apply(
        [&](const auto&... f) { ((v.*(f.member) = read_value<std::remove_cvref_t<decltype(v.*(f.member))>>(d)), ...); },
        Fields<T>::list);
    // A type that checks or normalises what it read offers after_decode().
    if constexpr (requires { after_decode(v); }) after_decode(v);
    return v;
  }
  static void write(Encoder& e, const T& v) {
    std::apply([&](const auto&... f) { (e.put(v.*(f.member)), ...); }, Fields<T>::list);
  }
};

template <UiUnion U>
struct Codec<U> {
  using Value = decltype(U::value);
  static constexpr std::size_t kCount = std::variant_size_v<Value>;

  static U read(Decoder& d) {
    const auto tag = static_cast<std::size_t>(d.r.read_tag(UnionInfo<U>::name, static_cast<std::int32_t>(kCount)));
    return read_variant(d, tag, std::make_index_sequence<kCount>{});
  }
  static void write(Encoder& e, const U& v) {
    e.w.write_i32(static_cast<std::int32_t>(v.value.index()));
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(e, alt); }, v.value);
  }

 private:
  template <std::size_t... I>
  static U read_variant(Decoder& d, std::size_t tag, std::index_sequence<I...>) {
    using Reader = U (*)(Decoder&);
    static constexpr Reader kReaders[] = {[](Decoder& x) {
      return U{Value{std::in_place_index<I>, Codec<std::variant_alternative_t<I, Value>>::read(x)}};
    }...};
    return kReaders[tag](d);
  }
};

// ---- Text forms ----

template <class T>
void append_text(std::string& out, const T& v);

// Fields whose values the text form never prints (passwords, sign-in
// answers): a record names them by specialising this; a present value
// prints as "<hidden>".
template <class T>
struct TextHiddenFields {
  static constexpr std::array<std::string_view, 0> names{};
};

namespace text_detail {

template <class T>
constexpr bool hiddenField(std::string_view name) {
  for (const auto hidden : TextHiddenFields<T>::names)
    if (hidden == name) return true;
  return false;
}

template <class F>
bool hasValue(const F& value) {
  if constexpr (requires { value.has_value(); }) return value.has_value();
  else if constexpr (requires { value.empty(); }) return !value.empty();
  else return true;
}

template <class T>
void append_fields(std::string& out, const T& v) {
  out += '(';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (!first) out += ", ";
           first = false;
           out += f.name;
           out += ": ";
           if (hiddenField<T>(f.name) && hasValue(v.*(f.member))) out += "<hidden>";
           else append_text(out, v.*(f.member));
         }()),
         ...);
      },
      Fields<T>::list);
  out += ')';
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

}  // namespace text_detail

// Types outside this scheme (the handle) print through a text_of overload
// found by argument-dependent lookup.
template <class T>
void append_text(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (UiEnum<T>) {
    out += EnumInfo<T>::name;
    out += '.';
    out += enum_value_name(v);
  } else if constexpr (UiUnion<T>) {
    out += UnionInfo<T>::name;
    out += '.';
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          out += Fields<A>::name;
          text_detail::append_fields(out, alt);
        },
        v.value);
  } else if constexpr (UiFields<T>) {
    out += Fields<T>::name;
    text_detail::append_fields(out, v);
  } else if constexpr (text_detail::IsOptional<T>::value) {
    if (v) {
      append_text(out, *v);
    } else {
      out += "none";
    }
  } else if constexpr (text_detail::IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      append_text(out, v[i]);
    }
    out += ']';
  } else if constexpr (text_detail::IsPair<T>::value) {
    out += '(';
    append_text(out, v.first);
    out += ", ";
    append_text(out, v.second);
    out += ')';
  } else {
    out += text_of(v);
  }
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  append_text(out, v);
  return out;
}

// ---- Hashes ----

inline std::size_t hash_combine(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <class T>
std::size_t hash_value(const T& v) {
  if constexpr (UiUnion<T>) {
    std::size_t seed = std::hash<std::string_view>{}(UnionInfo<T>::name);
    seed = hash_combine(seed, v.value.index());
    std::visit([&](const auto& alt) { seed = hash_combine(seed, hash_value(alt)); }, v.value);
    return seed;
  } else if constexpr (UiFields<T>) {
    std::size_t seed = std::hash<std::string_view>{}(Fields<T>::name);
    std::apply([&](const auto&... f) { ((seed = hash_combine(seed, hash_value(v.*(f.member)))), ...); },
               Fields<T>::list);
    return seed;
  } else if constexpr (text_detail::IsOptional<T>::value) {
    return v ? hash_combine(1, hash_value(*v)) : 0;
  } else if constexpr (text_detail::IsVector<T>::value) {
    std::size_t seed = v.size();
    for (const auto& x : v) seed = hash_combine(seed, hash_value(x));
    return seed;
  } else if constexpr (text_detail::IsPair<T>::value) {
    return hash_combine(hash_value(v.first), hash_value(v.second));
  } else {
    return std::hash<T>{}(v);
  }
}

template <class T>
concept UiValue = UiFields<T> || UiUnion<T>;

// Matching: one handler per variant, each receiving that variant's payload.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <UiUnion U, class... F>
decltype(auto) match(const U& u, F&&... handlers) {
  return std::visit(Overloaded{std::forward<F>(handlers)...}, u.value);
}

}  // namespace vexo::app::bridge

template <vexo::app::bridge::UiValue T>
struct std::hash<T> {
  std::size_t operator()(const T& v) const { return vexo::app::bridge::hash_value(v); }
};
