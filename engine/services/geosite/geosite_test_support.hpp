#pragma once
// A small protobuf writer for the tests: geosite files from records, and
// raw fields for the damaged ones.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/services/geosite/geosite.hpp"

namespace vexo::engine::geosite::test {

inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

inline std::string tag(std::uint32_t field, std::uint32_t wire_type) {
  return varint((static_cast<std::uint64_t>(field) << 3) | wire_type);
}

// Fields appended to their tag: "text" + temporary makes GCC 12 at -O3
// report an overlapping copy.
inline std::string len_field(std::uint32_t field, std::string_view body) {
  std::string out = tag(field, 2);
  out.append(varint(body.size())).append(body);
  return out;
}

inline std::string varint_field(std::uint32_t field, std::uint64_t v) {
  std::string out = tag(field, 0);
  out.append(varint(v));
  return out;
}

inline std::string encode(const Attribute& a) {
  std::string out = len_field(1, a.key);
  if (auto* b = std::get_if<bool>(&a.typed_value)) out += varint_field(2, *b ? 1 : 0);
  if (auto* n = std::get_if<std::int64_t>(&a.typed_value)) out += varint_field(3, static_cast<std::uint64_t>(*n));
  return out;
}

inline std::string encode(const Domain& d) {
  std::string out = varint_field(1, static_cast<std::uint32_t>(d.type));
  out.append(len_field(2, d.value));
  for (const Attribute& a : d.attribute) out += len_field(3, encode(a));
  return out;
}

inline std::string encode(const GeoSite& site) {
  std::string out = len_field(1, site.country_code);
  for (const Domain& d : site.domain) out += len_field(2, encode(d));
  return out;
}

inline std::string encode(const GeoSiteList& list) {
  std::string out;
  for (const GeoSite& site : list.entry) out += len_field(1, encode(site));
  return out;
}

// One entry named `code` holding the given raw Domain bodies.
inline std::string file_with_domains(std::string_view code, const std::vector<std::string>& domains) {
  std::string site = len_field(1, code);
  for (const std::string& d : domains) site += len_field(2, d);
  return len_field(1, site);
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vexo::engine::geosite::test
