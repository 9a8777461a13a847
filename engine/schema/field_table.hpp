#pragma once
// Field tables: a record's keys written once. Each entry names the key and
// its aliases, the member it fills, the reader of its value and how an
// absent key is taken. The table gives Record its key list (in the order of
// the list form) and reads the fields in table order, keeping the first
// failure:
//
//   constexpr auto kFields = fields(required("uuid", &Vmess::uuid, read_text),
//                                   optional("alter-id", &Vmess::alter_id, read_u16).alias("alterId"));
//   ReadResult<Vmess> r = read_record<Vmess>(entry, "vmess outbound", kFields);

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::schema {

enum class Presence : std::uint8_t {
  // Missing fails when the field is reached.
  Required,
  // A std::optional member: absent leaves it empty.
  Optional,
  // Absent leaves the member as the record was made.
  Defaulted,
  // Missing fails only after every other field has been read, so that a
  // value of the wrong form is reported before a missing key.
  RequiredLast,
  // Absent leaves the member as the record was made, but an explicit null
  // is read (and refused by readers that take no null).
  Strict,
};

template <class R, class M, class F>
struct Field {
  using record_type = R;

  std::string_view key;
  M R::*member;
  F read;
  Presence presence;
  std::array<std::string_view, 2> aliases{};
  // In the list form the value may be left out.
  bool list_default = false;

  constexpr Field alias(std::string_view name) const {
    Field out = *this;
    (out.aliases[0].empty() ? out.aliases[0] : out.aliases[1]) = name;
    return out;
  }
  constexpr Field list_defaulted() const {
    Field out = *this;
    out.list_default = true;
    return out;
  }
  constexpr RecordKey record_key() const { return RecordKey{key, aliases, list_default}; }
};

template <class R, class M, class F>
constexpr Field<R, M, F> required(std::string_view key, M R::*member, F read) {
  return {key, member, read, Presence::Required};
}
template <class R, class M, class F>
constexpr Field<R, M, F> optional(std::string_view key, M R::*member, F read) {
  return {key, member, read, Presence::Optional};
}
template <class R, class M, class F>
constexpr Field<R, M, F> defaulted(std::string_view key, M R::*member, F read) {
  return {key, member, read, Presence::Defaulted};
}
template <class R, class M, class F>
constexpr Field<R, M, F> strict(std::string_view key, M R::*member, F read) {
  return {key, member, read, Presence::Strict};
}
template <class R, class M, class F>
constexpr Field<R, M, F> required_last(std::string_view key, M R::*member, F read) {
  return {key, member, read, Presence::RequiredLast};
}

template <class... F>
struct FieldTable {
  using record_type = typename std::tuple_element_t<0, std::tuple<F...>>::record_type;

  std::tuple<F...> entries;
  std::array<RecordKey, sizeof...(F)> keys;
};

template <class... F>
constexpr FieldTable<F...> fields(F... entries) {
  return FieldTable<F...>{std::tuple<F...>{entries...}, {entries.record_key()...}};
}

namespace detail {

template <class R, class M, class F>
bool read_field(const Record& rec, const Field<R, M, F>& field, R& out, std::optional<ReadError>& error) {
  const YamlValue* value = field.presence == Presence::Strict ? rec.written(field.key) : rec.get(field.key);
  if (value == nullptr) {
    if (field.presence == Presence::Required) {
      error = rec.missing(field.key);
      return false;
    }
    return true;
  }
  auto read = field.read(*value);
  if (!read) {
    error = rec.field_error(field.key, std::move(read.error()));
    return false;
  }
  out.*field.member = std::move(*read);
  return true;
}

}  // namespace detail

// Reads the table's fields from an open Record into `out`; the first failure
// is returned and the fields after it are left alone.
template <class Table>
std::optional<ReadError> read_fields(const Record& rec, const Table& table, typename Table::record_type& out) {
  std::optional<ReadError> error;
  std::apply([&](const auto&... field) { (void)(detail::read_field(rec, field, out, error) && ...); }, table.entries);
  if (error) return error;
  std::apply(
      [&](const auto&... field) {
        // A required-last field must have been given.
        auto given = [&](const auto& f) {
          if (f.presence != Presence::RequiredLast || rec.has(f.key)) return true;
          error = rec.missing(f.key);
          return false;
        };
        (void)(given(field) && ...);
      },
      table.entries);
  return error;
}

// Opens `value` as the record `name` with the table's keys and reads it into
// `out` (a default record unless given).
template <class Table>
ReadResult<typename Table::record_type> read_record(const YamlValue& value, std::string_view name, const Table& table,
                                                    RecordOptions options = {}, typename Table::record_type out = {}) {
  auto rec = Record::read(value, name, table.keys, options);
  if (!rec) return std::unexpected(std::move(rec.error()));
  if (auto error = read_fields(*rec, table, out)) return std::unexpected(std::move(*error));
  return out;
}

}  // namespace vexo::engine::schema
