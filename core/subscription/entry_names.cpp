/*
 * Cleans display names, recognises notices and stub entries among servers, and derives short
 * stable ids from SHA-256. Text is walked one UTF-8 character at a time through piece_at, which
 * both the cleaning and the cutting rely on to make progress on broken input. The notice test
 * looks at the name first and then at the server and uuid of the mapping. Endpoint keys and group
 * ids differ only in the text they hash, and share one digest function. Nothing here keeps state
 * between calls.
 */
#include "core/subscription/entry_names.hpp"

#include <openssl/sha.h>

#include <array>

#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/records/preset_selection.hpp"

namespace vexo::core::subscription {

namespace {

// One character of the text: a valid sequence, or one stray byte.
struct Piece {
  // The defaults describe a stray byte: one byte long, with no code point to classify.
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

// A decoded length of 0 is turned into a piece of one byte, so the length is at least 1 and a loop
// that adds it to its offset always ends. The offset must lie inside the text.
Piece piece_at(std::string_view text, std::size_t offset) {
  const auto decoded = encoding::decode_utf8(text, offset);
  if (decoded.length == 0) return Piece{0, 1, false};
  return Piece{decoded.code_point, decoded.length, true};
}

// TAB, LF and CR are left out because clean_text turns them into spaces. The upper range takes in
// U+0085, which is therefore deleted and does not separate words.
bool is_removed_control(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F);
}

// The pointer leads into the mapping and is good only while that mapping lives unchanged. A
// missing key, a sequence and a nested mapping all give null, so callers need one check.
const std::string* mapping_text(const YamlValue& mapping, std::string_view key) {
  const YamlValue* value = mapping.is_mapping() ? mapping.find(key) : nullptr;
  if (value == nullptr || !value->is_scalar()) return nullptr;
  return &value->scalar_text();
}

bool is_stub_server(std::string_view server) {
  server = encoding::trim_white_space(server);
  // An IPv6 server may be written in brackets, and the address parser gets the text without them:
  // "[::1]" is read as "::1".
  if (server.starts_with('[')) server.remove_prefix(1);
  if (server.ends_with(']')) server.remove_suffix(1);
  if (server == "localhost") return true;
  const auto address = records::parse_ip_address(server);
  if (!address) return false;
  // For IPv4 the whole 127 block counts as loopback, while the OR of the four bytes is zero only
  // for the unspecified address.
  if (!address->v6)
    return address->bytes[0] == 127 ||
           (address->bytes[0] | address->bytes[1] | address->bytes[2] | address->bytes[3]) == 0;
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  // Fifteen zero bytes and a final 1 make "::1"; sixteen zero bytes make "::".
  return address->bytes == std::array<std::uint8_t, 16>{} || address->bytes == loopback;
}

bool is_filtered_count_notice(std::string_view name) {
  constexpr std::string_view kHead = "过滤掉";
  constexpr std::string_view kTail = "条线路";
  // The size test demands at least one byte between head and tail, and keeps the subtraction below
  // from wrapping around. In UTF-8 both parts take 9 bytes, so a 20-byte name with "12" in the
  // middle gives substr(9, 2), which is "12".
  if (!name.starts_with(kHead) || !name.ends_with(kTail) || name.size() <= kHead.size() + kTail.size()) return false;
  const std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// White space is only remembered, and written when a further character arrives. A run thus
// collapses to one space and a trailing run is never written: "  a \t b " becomes "a b".
std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t offset = 0; offset < text.size();) {
    const Piece piece = piece_at(text, offset);
    const std::string_view bytes = text.substr(offset, piece.length);
    offset += piece.length;
    if (piece.valid) {
      // Skipping here leaves pending_space as it was, so a control character between two spaces
      // does not split the run into two.
      if (is_removed_control(piece.code_point)) continue;
      if (piece.code_point == '\t' || piece.code_point == '\n' || piece.code_point == '\r' ||
          encoding::is_white_space(piece.code_point)) {
        // With nothing written yet there is nothing to separate, which drops leading white space.
        pending_space = !out.empty();
        continue;
      }
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // Stray bytes arrive here as well and are copied unchanged, so the result is valid UTF-8 only
    // if the input was.
    out.append(bytes);
  }
  return out;
}

std::string cut_characters(std::string_view text, std::size_t limit) {
  std::size_t offset = 0;
  // A stray byte counts as one character. The offset moves by whole pieces, so a valid sequence is
  // never cut in the middle.
  for (std::size_t count = 0; offset < text.size() && count < limit; ++count) offset += piece_at(text, offset).length;
  return std::string(text.substr(0, offset));
}

// Cleaning comes first so that removed characters and collapsed spaces do not use up the limit.
std::string clean_text_cut(std::string_view text, std::size_t limit) { return cut_characters(clean_text(text), limit); }

// A mapping argument that is not a mapping is allowed; then only the name decides.
bool is_panel_notice(std::string_view display_name, const YamlValue& mapping) {
  const std::string_view name = encoding::trim_white_space(display_name);
  if (name.empty()) return true;
  for (std::string_view marker :
       {std::string_view("剩余流量："), std::string_view("距离下次重置剩余："), std::string_view("套餐到期：")}) {
    if (name.find(marker) != std::string_view::npos) return true;
  }
  if (is_filtered_count_notice(name)) return true;
  if (const std::string* server = mapping_text(mapping, "server"); server != nullptr && is_stub_server(*server)) {
    return true;
  }
  if (const std::string* uuid = mapping_text(mapping, "uuid");
      uuid != nullptr && encoding::trim_white_space(*uuid) == "00000000-0000-0000-0000-000000000000") {
    return true;
  }
  return false;
}

// A change to the order, the separators or the lower-casing changes the resulting keys, so a key
// computed earlier would no longer match. Type and server ignore ASCII case; port and credential
// are taken as they come.
std::string endpoint_key(const YamlValue& mapping) {
  const auto text_of = [&](std::string_view key) {
    return records::yaml_value_text(mapping.is_mapping() ? mapping.find(key) : nullptr);
  };
  const bool has_ports = mapping.is_mapping() && mapping.find("ports") != nullptr;
  std::string identity = encoding::ascii_lower(text_of("type"));
  identity += '|';
  identity += encoding::ascii_lower(text_of("server"));
  identity += '|';
  // An entry with a "ports" key is identified without its single port. The slot stays empty but
  // keeps its separators: "hysteria2|s||" and then the credential.
  if (!has_ports) identity += text_of("port");
  identity += '|';
  if (mapping.is_mapping()) identity += records::entry_credential(mapping);
  return sha256_hex_prefix(identity, 16);
}

std::optional<YamlValue> first_proxy_mapping(std::string_view config) {
  auto document = engine::schema::parse_yaml(config);
  if (!document || !document->is_mapping()) return std::nullopt;
  const YamlValue* proxies = document->find("proxies");
  // The empty test has to precede front(), which has no defined result on an empty list.
  if (proxies == nullptr || !proxies->is_sequence() || proxies->items().empty() ||
      !proxies->items().front().is_mapping()) {
    return std::nullopt;
  }
  // The element is copied into the result, because the parsed document is destroyed on return.
  return proxies->items().front();
}

std::optional<std::string> single_proxy_endpoint_key(std::string_view config) {
  auto document = engine::schema::parse_yaml(config);
  if (!document || !document->is_mapping()) return std::nullopt;
  const YamlValue* proxies = document->find("proxies");
  // With two or more proxies no single server stands for the configuration, so the answer is none
  // and not the key of the first.
  if (proxies == nullptr || !proxies->is_sequence() || proxies->items().size() != 1 ||
      !proxies->items().front().is_mapping()) {
    return std::nullopt;
  }
  return endpoint_key(proxies->items().front());
}

// The message comes before the code, and all four arguments are strings, so the compiler will not
// notice a swapped pair.
SkippedEntry skipped_entry(std::string name, std::string message, std::string code, std::string subject) {
  return SkippedEntry{std::move(name), std::move(message), std::move(code), std::move(subject)};
}

// The name is hashed as given. Callers must pass it through clean_text first, or two spellings
// that differ only in spacing get different ids.
std::string server_group_id(std::string_view cleaned_name) { return "g" + sha256_hex_prefix(cleaned_name, 4); }

std::string sha256_hex_prefix(std::string_view text, std::size_t bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  // A request above 32 bytes is cut to the digest's length, so the encoder does not read past the
  // array.
  if (bytes > digest.size()) bytes = digest.size();
  return encoding::hex_encode(digest.data(), bytes);
}

}  // namespace vexo::core::subscription
