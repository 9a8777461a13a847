#include "engine/tls/ech.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding/base64.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::tls {

namespace {

constexpr log::Logger kLog("vexo_wg_core::tls");

// Big-endian reads that refuse to run past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t left() const { return data_.size() - pos_; }
  std::size_t pos() const { return pos_; }
  bool u8(std::size_t& out) {
    if (left() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  bool u16(std::size_t& out) {
    if (left() < 2) return false;
    out = (std::size_t{data_[pos_]} << 8) | data_[pos_ + 1];
    pos_ += 2;
    return true;
  }
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (left() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) {
    std::span<const std::uint8_t> unused;
    return bytes(n, unused);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The public_name of version-0xfe0d contents, or none when malformed.
std::optional<std::span<const std::uint8_t>> public_name_of(std::span<const std::uint8_t> contents) {
  Reader r(contents);
  std::size_t n = 0;
  std::span<const std::uint8_t> name;
  if (!r.skip(1) || !r.skip(2)) return std::nullopt;                         // config_id, kem_id
  if (!r.u16(n) || n == 0 || !r.skip(n)) return std::nullopt;                // public_key
  if (!r.u16(n) || n == 0 || n % 4 != 0 || !r.skip(n)) return std::nullopt;  // cipher_suites
  if (!r.skip(1)) return std::nullopt;                                       // maximum_name_length
  if (!r.u8(n) || !r.bytes(n, name)) return std::nullopt;                    // public_name
  if (!r.u16(n) || !r.skip(n)) return std::nullopt;                          // extensions
  if (r.left() != 0) return std::nullopt;
  return name;
}

bool usable_public_name(std::span<const std::uint8_t> name) {
  const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
  return encoding::is_valid_utf8(text) && is_dns_name(text);
}

}  // namespace

EchListCheck check_ech_config_list(std::span<const std::uint8_t> list) {
  EchListCheck out;
  Reader outer(list);
  std::size_t total = 0;
  if (!outer.u16(total) || total != outer.left()) return out;
  out.checked = true;
  out.reduced = {0, 0};
  while (outer.left() > 0) {
    const std::size_t start = outer.pos();
    std::size_t version = 0;
    std::size_t length = 0;
    std::span<const std::uint8_t> contents;
    if (!outer.u16(version) || !outer.u16(length) || !outer.bytes(length, contents)) break;
    if (version == kEchConfigVersion) {
      const auto name = public_name_of(contents);
      if (!name) break;
      if (!usable_public_name(*name)) {
        ++out.skipped;
        continue;
      }
      ++out.kept;
    }
    const auto whole = list.subspan(start, outer.pos() - start);
    out.reduced.insert(out.reduced.end(), whole.begin(), whole.end());
  }
  const std::size_t body = out.reduced.size() - 2;
  out.reduced[0] = static_cast<std::uint8_t>(body >> 8);
  out.reduced[1] = static_cast<std::uint8_t>(body & 0xff);
  return out;
}

namespace {

constexpr std::uint16_t kKemX25519 = 0x0020;
constexpr std::uint16_t kKdfHkdfSha256 = 0x0001;
constexpr std::uint16_t kAeadAes128Gcm = 0x0001;
constexpr std::uint16_t kAeadChacha20Poly1305 = 0x0003;

std::optional<EchConfig> parse_contents(std::span<const std::uint8_t> contents) {
  Reader r(contents);
  EchConfig c;
  std::size_t n = 0;
  std::span<const std::uint8_t> bytes;
  if (!r.u8(n)) return std::nullopt;
  c.config_id = static_cast<std::uint8_t>(n);
  if (!r.u16(n)) return std::nullopt;
  c.kem_id = static_cast<std::uint16_t>(n);
  if (!r.u16(n) || n == 0 || !r.bytes(n, bytes)) return std::nullopt;
  c.public_key.assign(bytes.begin(), bytes.end());
  if (!r.u16(n) || n == 0 || n % 4 != 0 || !r.bytes(n, bytes)) return std::nullopt;
  Reader suites(bytes);
  while (suites.left() > 0) {
    std::size_t kdf = 0;
    std::size_t aead = 0;
    suites.u16(kdf);
    suites.u16(aead);
    c.cipher_suites.push_back({static_cast<std::uint16_t>(kdf), static_cast<std::uint16_t>(aead)});
  }
  if (!r.u8(n)) return std::nullopt;
  c.maximum_name_length = static_cast<std::uint8_t>(n);
  if (!r.u8(n) || !r.bytes(n, bytes)) return std::nullopt;
  c.public_name.assign(bytes.begin(), bytes.end());
  if (!r.u16(n) || !r.bytes(n, bytes)) return std::nullopt;
  Reader extensions(bytes);
  while (extensions.left() > 0) {
    std::size_t type = 0;
    std::size_t length = 0;
    std::span<const std::uint8_t> body;
    if (!extensions.u16(type) || !extensions.u16(length) || !extensions.bytes(length, body)) return std::nullopt;
    c.extensions.push_back({static_cast<std::uint16_t>(type), {body.begin(), body.end()}});
  }
  if (r.left() != 0) return std::nullopt;
  return c;
}

}  // namespace

std::expected<std::vector<EchConfig>, std::string> parse_ech_config_list(std::span<const std::uint8_t> list) {
  Reader outer(list);
  std::size_t total = 0;
  if (!outer.u16(total) || total != outer.left()) {
    return std::unexpected(std::string("the ECHConfigList's length does not match its bytes"));
  }
  if (total == 0) return std::unexpected(std::string("the ECHConfigList is empty"));
  std::vector<EchConfig> out;
  while (outer.left() > 0) {
    const std::size_t start = outer.pos();
    std::size_t version = 0;
    std::size_t length = 0;
    std::span<const std::uint8_t> contents;
    if (!outer.u16(version) || !outer.u16(length) || !outer.bytes(length, contents)) {
      return std::unexpected(fmt::format("ECHConfig {} of the list is cut short", out.size() + 1));
    }
    if (version != kEchConfigVersion) continue;
    auto config = parse_contents(contents);
    if (!config) return std::unexpected(fmt::format("ECHConfig {} of the list is malformed", out.size() + 1));
    const auto whole = list.subspan(start, outer.pos() - start);
    config->encoded.assign(whole.begin(), whole.end());
    out.push_back(std::move(*config));
  }
  return out;
}

std::expected<EchChoice, std::string> choose_ech_config(std::span<const std::uint8_t> list) {
  auto configs = parse_ech_config_list(list);
  if (!configs) return std::unexpected("ech config: " + configs.error());
  for (auto& config : *configs) {
    if (config.kem_id != kKemX25519 || config.public_key.size() != 32) continue;
    const bool mandatory_unknown = std::any_of(config.extensions.begin(), config.extensions.end(),
                                               [](const EchConfigExtension& e) { return (e.type & 0x8000) != 0; });
    if (mandatory_unknown) continue;
    const auto* name = reinterpret_cast<const std::uint8_t*>(config.public_name.data());
    // The outer hello's server_name: a DNS name, never an address.
    if (!usable_public_name({name, config.public_name.size()}) ||
        classify_server_name(config.public_name) != ServerNameKind::Dns) {
      continue;
    }
    for (const auto& suite : config.cipher_suites) {
      if (suite.kdf == kKdfHkdfSha256 && (suite.aead == kAeadAes128Gcm || suite.aead == kAeadChacha20Poly1305)) {
        return EchChoice{std::move(config), suite};
      }
    }
  }
  return std::unexpected(fmt::format(
      "ech config: none of the {} ECH configuration(s) is usable (X25519 with HKDF-SHA256 and AES-128-GCM or "
      "ChaCha20-Poly1305, no unknown mandatory extension, a DNS public_name)",
      configs->size()));
}

std::expected<EchSetting, std::string> resolve_ech_option(const EchOptions& options, std::string_view name) {
  if (!options.enable) return EchNone{};
  if (!options.config) return EchGrease{};
  auto decoded = encoding::base64_decode(*options.config);
  if (!decoded) return std::unexpected(std::string("invalid base64 in ech-opts.config"));
  const EchListCheck check = check_ech_config_list(*decoded);
  if (check.skipped == 0) return EchConfigList{std::move(*decoded)};
  if (check.kept > 0) {
    kLog.info(fmt::format("outbound `{}`: skipped {} ECH config(s) whose public_name is not a DNS name; using the rest",
                          name, check.skipped));
    return EchConfigList{check.reduced};
  }
  kLog.warn(fmt::format(
      "outbound `{}`: no config in ech-opts.config has a usable public_name (3x-ui writes it empty), so no client can "
      "use this list; connecting WITHOUT ECH \xe2\x80\x94 the server name is sent in the clear",
      name));
  return EchNone{};
}

}  // namespace vexo::engine::tls
