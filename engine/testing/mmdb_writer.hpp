#pragma once
// For tests and benchmarks: a tiny MaxMind DB writer, enough for country
// and ASN databases of a few networks. The search tree uses 24-bit records;
// a database with an IPv6 network is an IPv6 database whose IPv4 networks
// sit under ::/96, as the reader looks them up.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine::test_support {

// One network of the database and what its entry holds.
struct MmdbNetwork {
  std::string cidr;     // "1.0.0.0/8", "2001:db8::/32"
  std::string country;  // ISO code, "" for an entry without "country"
  std::optional<std::uint32_t> asn{};
  std::string organisation{};  // with `asn` only
  std::string country_name{};  // English name, with `country` only; "" for none
};

namespace mmdb_writer_detail {

inline void put_control(std::string& out, int type, std::size_t size) {
  // Types above 7 take the extended form: type 0 and the rest in a byte.
  const int head_type = type > 7 ? 0 : type;
  auto put = [&](std::size_t small) { out.push_back(static_cast<char>((head_type << 5) | small)); };
  if (size < 29) {
    put(size);
    if (type > 7) out.push_back(static_cast<char>(type - 7));
  } else if (size < 29 + 256) {
    put(29);
    if (type > 7) out.push_back(static_cast<char>(type - 7));
    out.push_back(static_cast<char>(size - 29));
  } else {
    put(30);
    if (type > 7) out.push_back(static_cast<char>(type - 7));
    const std::size_t rest = size - 285;
    out.push_back(static_cast<char>((rest >> 8) & 0xff));
    out.push_back(static_cast<char>(rest & 0xff));
  }
}

inline void put_map(std::string& out, std::size_t count) { put_control(out, 7, count); }

inline void put_text(std::string& out, std::string_view text) {
  put_control(out, 2, text.size());
  out.append(text);
}

// Unsigned integers: type 5 (16 bits), 6 (32 bits), 9 (64 bits), in the
// fewest bytes of the value.
inline void put_uint(std::string& out, int type, std::uint64_t value) {
  int bytes = 0;
  for (std::uint64_t v = value; v != 0; v >>= 8) ++bytes;
  put_control(out, type, static_cast<std::size_t>(bytes));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline std::string entry_data(const MmdbNetwork& n) {
  std::string out;
  const std::size_t fields = (n.country.empty() ? 0 : 1) + (n.asn ? 2 : 0);
  put_map(out, fields);
  if (!n.country.empty()) {
    put_text(out, "country");
    put_map(out, n.country_name.empty() ? 1 : 2);
    put_text(out, "iso_code");
    put_text(out, n.country);
    if (!n.country_name.empty()) {
      put_text(out, "names");
      put_map(out, 1);
      put_text(out, "en");
      put_text(out, n.country_name);
    }
  }
  if (n.asn) {
    put_text(out, "autonomous_system_number");
    put_uint(out, 6, *n.asn);
    put_text(out, "autonomous_system_organization");
    put_text(out, n.organisation);
  }
  return out;
}

// The network's leading bits in the database's address width.
inline std::vector<bool> network_bits(const std::string& cidr, bool v6_tree) {
  const auto slash = cidr.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("mmdb writer: no prefix in " + cidr);
  const auto address = boost::asio::ip::make_address(cidr.substr(0, slash));
  const int prefix = std::stoi(cidr.substr(slash + 1));
  std::vector<bool> bits;
  auto push_bytes = [&](const auto& bytes, int count) {
    for (int i = 0; i < count; ++i) bits.push_back(((bytes[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1) != 0);
  };
  if (address.is_v4()) {
    if (v6_tree) bits.assign(96, false);
    push_bytes(address.to_v4().to_bytes(), prefix);
  } else {
    if (!v6_tree) throw std::invalid_argument("mmdb writer: IPv6 network in an IPv4 tree");
    push_bytes(address.to_v6().to_bytes(), prefix);
  }
  if (bits.empty()) throw std::invalid_argument("mmdb writer: a /0 network");
  return bits;
}

}  // namespace mmdb_writer_detail

// The bytes of a database of `networks` (later networks win where they
// overlap an earlier one's path).
inline std::string build_mmdb(const std::vector<MmdbNetwork>& networks, std::string_view database_type = "Vexo-Test") {
  namespace d = mmdb_writer_detail;
  bool v6_tree = false;
  for (const auto& n : networks) {
    if (boost::asio::ip::make_address(n.cidr.substr(0, n.cidr.find('/'))).is_v6()) v6_tree = true;
  }

  // Records during the build: kNone (empty), a node index, or a data
  // index tagged with kDataTag.
  constexpr std::int64_t kNone = -1;
  constexpr std::int64_t kDataTag = std::int64_t{1} << 40;
  std::vector<std::array<std::int64_t, 2>> nodes{{kNone, kNone}};
  std::string data;
  std::vector<std::size_t> data_offsets;
  for (const auto& n : networks) {
    data_offsets.push_back(data.size());
    data += d::entry_data(n);
    const std::int64_t data_ref = kDataTag + static_cast<std::int64_t>(data_offsets.size() - 1);
    const auto bits = d::network_bits(n.cidr, v6_tree);
    std::size_t node = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
      auto& slot = nodes[node][bits[i] ? 1 : 0];
      if (i + 1 == bits.size()) {
        slot = data_ref;
        break;
      }
      if (slot == kNone || slot >= kDataTag) {
        slot = static_cast<std::int64_t>(nodes.size());
        nodes.push_back({kNone, kNone});
      }
      node = static_cast<std::size_t>(nodes[node][bits[i] ? 1 : 0]);
    }
  }

  const auto node_count = static_cast<std::uint32_t>(nodes.size());
  std::string tree;
  for (const auto& pair : nodes) {
    for (std::int64_t record : pair) {
      std::uint32_t value = node_count;  // no data
      if (record >= kDataTag) {
        value = node_count + 16 + static_cast<std::uint32_t>(data_offsets[static_cast<std::size_t>(record - kDataTag)]);
      } else if (record != kNone) {
        value = static_cast<std::uint32_t>(record);
      }
      tree.push_back(static_cast<char>((value >> 16) & 0xff));
      tree.push_back(static_cast<char>((value >> 8) & 0xff));
      tree.push_back(static_cast<char>(value & 0xff));
    }
  }

  std::string meta("\xab\xcd\xefMaxMind.com", 14);
  d::put_map(meta, 9);
  d::put_text(meta, "node_count");
  d::put_uint(meta, 6, node_count);
  d::put_text(meta, "record_size");
  d::put_uint(meta, 5, 24);
  d::put_text(meta, "ip_version");
  d::put_uint(meta, 5, v6_tree ? 6 : 4);
  d::put_text(meta, "database_type");
  d::put_text(meta, database_type);
  d::put_text(meta, "languages");
  d::put_control(meta, 11, 1);  // array of one
  d::put_text(meta, "en");
  d::put_text(meta, "binary_format_major_version");
  d::put_uint(meta, 5, 2);
  d::put_text(meta, "binary_format_minor_version");
  d::put_uint(meta, 5, 0);
  d::put_text(meta, "build_epoch");
  d::put_uint(meta, 9, 1700000000ULL);
  d::put_text(meta, "description");
  d::put_map(meta, 1);
  d::put_text(meta, "en");
  d::put_text(meta, "test");

  return tree + std::string(16, '\0') + data + meta;
}

}  // namespace vexo::engine::test_support
