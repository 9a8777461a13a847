#pragma once
// The configuration document is read with the schema layer's value readers
// and field tables; the document's code names them without a namespace.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/schema/entry_error.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/schema/field_table.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::config {
using namespace vexo::engine::schema;  // NOLINT(google-build-using-namespace)

// The entries of a mapping with text keys, in document order, each value
// taken by `read`; a failure names its key. The YAML reader has already
// refused a key given twice.
template <class F>
ReadResult<std::vector<std::pair<std::string, ReaderValue<F>>>> read_named(const YamlValue& value, F&& read) {
  auto entries = read_mapping(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::pair<std::string, ReaderValue<F>>> out;
  out.reserve(entries->size());
  for (auto& [key, item] : *entries) {
    auto taken = read(*item);
    if (!taken) return std::unexpected(key_error(key, std::move(taken.error())));
    out.emplace_back(std::move(key), std::move(*taken));
  }
  return out;
}

// Reads the record of `table` and gives it as the union `V` it is one
// alternative of.
template <class V, class Table>
ReadResult<V> read_alternative(const YamlValue& value, std::string_view name, const Table& table,
                               RecordOptions options) {
  auto record = read_record(value, name, table, options);
  if (!record) return std::unexpected(std::move(record.error()));
  return V(std::move(*record));
}

}  // namespace vexo::engine::config
