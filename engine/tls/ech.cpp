#include "engine/tls/ech.hpp"

#include <fmt/format.h>

#include "core/encoding/base64.hpp"
#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"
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
  if (!r.skip(1) || !r.skip(2)) return std::nullopt;       // config_id, kem_id
  if (!r.u16(n) || n == 0 || !r.skip(n)) return std::nullopt;  // public_key
  if (!r.u16(n) || n == 0 || n % 4 != 0 || !r.skip(n)) return std::nullopt;  // cipher_suites
  if (!r.skip(1)) return std::nullopt;                      // maximum_name_length
  if (!r.u8(n) || !r.bytes(n, name)) return std::nullopt;   // public_name
  if (!r.u16(n) || !r.skip(n)) return std::nullopt;         // extensions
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
