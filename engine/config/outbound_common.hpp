#pragma once
// The fields that most outbound records share ("name", "server", "port",
// "connect-via"), written at the same level as the record's own keys.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/config/yaml_value.hpp"

namespace vexo::engine::config {

struct OutboundCommonOpts {
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  // Another outbound through which this one dials its server.
  std::optional<std::string> connect_via;

  bool operator==(const OutboundCommonOpts&) const = default;
};

// Reads the common fields from one proxy entry's mapping. The entry's other
// keys belong to the record that holds these fields and are ignored here.
ReadResult<OutboundCommonOpts> read_outbound_common(const YamlValue& entry);

// A server-name key ("sni", "server-name"): an optional text where an empty
// or all-white-space text counts as absent; any other text is kept as written.
ReadResult<std::optional<std::string>> read_server_name(const Record& record, std::string_view key);

// Takes a record's fields one after the other and keeps the first failure;
// once a field has failed, the later ones are skipped.
class FieldTaker {
 public:
  explicit FieldTaker(const Record& record) : record_(record) {}

  template <class T, class F>
  FieldTaker& required(std::string_view key, F&& read, T& out) {
    if (error_) return *this;
    auto r = record_.required(key, std::forward<F>(read));
    if (r) out = std::move(*r);
    else error_ = std::move(r.error());
    return *this;
  }
  template <class T, class F>
  FieldTaker& optional(std::string_view key, F&& read, std::optional<T>& out) {
    if (error_) return *this;
    auto r = record_.optional(key, std::forward<F>(read));
    if (r) out = std::move(*r);
    else error_ = std::move(r.error());
    return *this;
  }
  template <class T, class F, class D>
  FieldTaker& value_or(std::string_view key, F&& read, D&& fallback, T& out) {
    if (error_) return *this;
    auto r = record_.value_or(key, std::forward<F>(read), std::forward<D>(fallback));
    if (r) out = std::move(*r);
    else error_ = std::move(r.error());
    return *this;
  }
  FieldTaker& server_name(std::string_view key, std::optional<std::string>& out) {
    if (error_) return *this;
    auto r = read_server_name(record_, key);
    if (r) out = std::move(*r);
    else error_ = std::move(r.error());
    return *this;
  }

  bool ok() const { return !error_.has_value(); }
  ReadError error() && { return std::move(*error_); }
  // The first value of the wrong form, else the first of `required` that is
  // missing: a missing key never hides a value that is wrong.
  std::optional<ReadError> check(std::initializer_list<std::string_view> required) && {
    if (error_) return std::move(error_);
    for (auto key : required) {
      if (!record_.has(key)) return record_.missing(key);
    }
    return std::nullopt;
  }

 private:
  const Record& record_;
  std::optional<ReadError> error_;
};

}  // namespace vexo::engine::config
