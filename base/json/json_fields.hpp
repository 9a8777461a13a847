#pragma once
// Records described once. A record's table lists its fields in key order:
// the key, the member it fills, whether the key is required, defaulted (an
// absent key keeps the member's own default) or optional (absent and null
// both mean none), and a reader or writer only where the member's type does
// not already say how it is read and written. The same table drives the
// strict reading of json_strict.hpp (object or array form) and the writing
// of every key in table order.
//
//   VEXO_JSON_RECORD(Point, "Point",
//                    json::required("x", &Point::x),
//                    json::optional("note", &Point::note).reading(read_note));
//   auto point = json::read_record<Point>(value);
//   json::Ordered doc = json::write_record(point);

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json_strict.hpp"

namespace vexo::core::records::json {

// Written documents keep their keys in the order they were set.
using Ordered = nlohmann::ordered_json;

// How a type is read and written when its field names no reader or writer:
// `static Result<T> read(const Value&)` and `static Ordered write(const T&)`.
template <class T>
struct Codec;

// The names an enumeration is stored by, in index order:
// `static constexpr std::span<const std::string_view> names`.
template <class E>
struct EnumNames;

// A record's table: `static constexpr auto table = json::table<T>(...)`.
template <class T>
struct Fields;

enum class Presence { Required, Defaulted, Optional };

// Marks a field that reads or writes through its type's Codec.
struct ByType {};

// One key of a record. For an optional field the member is a std::optional
// and `read` and `write` take its value type; otherwise the member's type.
template <Presence P, class Member, class Read = ByType, class Write = ByType>
struct Field {
  static constexpr Presence presence = P;
  std::string_view key;
  Member member;
  Read read{};
  Write write{};

  template <class R>
  constexpr Field<P, Member, R, Write> reading(R r) const {
    return {key, member, r, write};
  }
  template <class W>
  constexpr Field<P, Member, Read, W> writing(W w) const {
    return {key, member, read, w};
  }
};

template <class Owner, class M>
constexpr Field<Presence::Required, M Owner::*> required(std::string_view key, M Owner::*member) {
  return {key, member};
}
template <class Owner, class M>
constexpr Field<Presence::Defaulted, M Owner::*> defaulted(std::string_view key, M Owner::*member) {
  return {key, member};
}
template <class Owner, class M>
constexpr Field<Presence::Optional, std::optional<M> Owner::*> optional(std::string_view key,
                                                                        std::optional<M> Owner::*member) {
  return {key, member};
}

template <class T, class... F>
struct Table {
  std::string_view name;  // the record's type name, for messages
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> keys;  // also the order of the array form
};

template <class T, class... F>
constexpr Table<T, F...> table(std::string_view name, F... fields) {
  return {name, std::tuple<F...>{fields...}, {fields.key...}};
}

template <class T>
concept Described = requires {
  Fields<T>::table;
};

// The table of record T, whose messages call it NAME; written in the
// records namespace.
#define VEXO_JSON_RECORD(T, NAME, ...)                               \
  template <>                                                        \
  struct json::Fields<T> {                                           \
    static constexpr auto table = json::table<T>(NAME, __VA_ARGS__); \
  }

namespace detail {

template <class T, class R>
auto reader(const R& read) {
  if constexpr (std::is_same_v<R, ByType>) {
    return [](const Value& v) { return Codec<T>::read(v); };
  } else {
    return read;
  }
}

template <class T, class W>
Ordered written(const W& write, const T& v) {
  if constexpr (std::is_same_v<W, ByType>) {
    return Codec<T>::write(v);
  } else {
    return Ordered(write(v));
  }
}

template <class T, class F>
void read_field(Record& r, T& out, const F& f) {
  auto& member = out.*(f.member);
  using M = std::remove_cvref_t<decltype(member)>;
  if constexpr (F::presence == Presence::Required) {
    r.required(f.key, member, reader<M>(f.read));
  } else if constexpr (F::presence == Presence::Defaulted) {
    r.defaulted(f.key, member, reader<M>(f.read));
  } else {
    r.optional(f.key, member, reader<typename M::value_type>(f.read));
  }
}

template <class T, class F>
void write_field(Ordered& doc, const T& in, const F& f) {
  const auto& member = in.*(f.member);
  using M = std::remove_cvref_t<decltype(member)>;
  Ordered& slot = doc[std::string(f.key)];
  if constexpr (F::presence == Presence::Optional) {
    slot = member ? written<typename M::value_type>(f.write, *member) : Ordered(nullptr);
  } else {
    slot = written<M>(f.write, member);
  }
}

}  // namespace detail

// One record from an object or an array of its values; unknown keys are
// ignored, the first failing key fails the record.
template <Described T>
Result<T> read_record(const Value& value) {
  const auto& t = Fields<T>::table;
  T out{};
  Record r(value, t.name, t.keys);
  std::apply([&](const auto&... f) { (detail::read_field(r, out, f), ...); }, t.fields);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

// Every key of the record, in table order.
template <Described T>
Ordered write_record(const T& record) {
  Ordered doc = Ordered::object();
  std::apply([&](const auto&... f) { (detail::write_field(doc, record, f), ...); }, Fields<T>::table.fields);
  return doc;
}

// ---- Codecs of the stored forms ----

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) { return read_bool(v); }
  static Ordered write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) { return read_string(v); }
  static Ordered write(const std::string& v) { return v; }
};

template <std::unsigned_integral T>
struct Codec<T> {
  static Result<T> read(const Value& v) { return read_integer<T>(v); }
  static Ordered write(T v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (is_null(v)) return std::optional<T>();
    auto item = Codec<T>::read(v);
    if (!item) return std::unexpected(item.error());
    return std::optional<T>(*std::move(item));
  }
  static Ordered write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Ordered(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) { return read_list(v, Codec<T>::read); }
  static Ordered write(const std::vector<T>& v) {
    Ordered out = Ordered::array();
    for (const auto& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
};

// A map from member names to values (see ParseOptions::is_map).
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Value& v) { return read_map(v, Codec<T>::read); }
  static Ordered write(const std::map<std::string, T>& v) {
    Ordered out = Ordered::object();
    for (const auto& [name, item] : v) out[name] = Codec<T>::write(item);
    return out;
  }
};

// An enumeration by its name; a value without one is written as "?".
template <class E>
requires std::is_enum_v<E> && requires { EnumNames<E>::names; }
struct Codec<E> {
  static Result<E> read(const Value& v) { return read_enum<E>(v, EnumNames<E>::names); }
  static Ordered write(E v) {
    const auto i = static_cast<std::size_t>(v);
    return i < EnumNames<E>::names.size() ? EnumNames<E>::names[i] : std::string_view("?");
  }
};

template <Described T>
struct Codec<T> {
  static Result<T> read(const Value& v) { return read_record<T>(v); }
  static Ordered write(const T& v) { return write_record(v); }
};

}  // namespace vexo::core::records::json
