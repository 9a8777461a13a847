#include "platform/linux/security_ids_linux.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::platform {
namespace {

constexpr std::size_t kMaxSubAuthorities = 15;
constexpr std::uint64_t kAuthorityLimit = std::uint64_t{1} << 48;

// A whole decimal or hexadecimal number below `limit`, or none.
std::optional<std::uint64_t> parse_number(std::string_view text, int base, std::uint64_t limit) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || value >= limit) return std::nullopt;
  return value;
}

// The canonical text of a SID text, or none when it is not one.
std::optional<std::string> canonical_sid(std::string_view text) {
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 2;
  while (true) {
    auto dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    if (parts.size() > kMaxSubAuthorities + 2) return std::nullopt;
    start = dash + 1;
  }
  // Revision, authority, then the sub-authorities.
  if (parts.size() < 2 || parts.size() > kMaxSubAuthorities + 2 || parts[0] != "1") return std::nullopt;
  std::optional<std::uint64_t> authority;
  if (parts[1].size() > 2 && parts[1][0] == '0' && (parts[1][1] == 'x' || parts[1][1] == 'X')) {
    auto digits = parts[1].substr(2);
    if (digits.size() <= 12) authority = parse_number(digits, 16, kAuthorityLimit);
  } else {
    authority = parse_number(parts[1], 10, kAuthorityLimit);
  }
  if (!authority) return std::nullopt;
  std::string out = *authority < (std::uint64_t{1} << 32) ? fmt::format("S-1-{}", *authority)
                                                          : fmt::format("S-1-0x{:012X}", *authority);
  for (std::size_t i = 2; i < parts.size(); ++i) {
    auto sub = parse_number(parts[i], 10, std::uint64_t{1} << 32);
    if (!sub) return std::nullopt;
    out += fmt::format("-{}", *sub);
  }
  return out;
}

// The derived SID of an AppContainer name, or none for a name that is empty
// or not UTF-8.
std::optional<std::string> derived_app_container_sid(std::string_view name) {
  if (name.empty() || !encoding::is_valid_utf8(name)) return std::nullopt;
  std::string lower = encoding::unicode_lower(name);
  std::vector<unsigned char> utf16;
  for (std::size_t i = 0; i < lower.size();) {
    auto c = encoding::decode_utf8(lower, i);
    if (c.length == 0) return std::nullopt;
    i += c.length;
    auto unit = [&](std::uint32_t u) {
      utf16.push_back(static_cast<unsigned char>(u & 0xff));
      utf16.push_back(static_cast<unsigned char>(u >> 8));
    };
    if (c.code_point < 0x10000) {
      unit(c.code_point);
    } else {
      std::uint32_t v = c.code_point - 0x10000;
      unit(0xd800 + (v >> 10));
      unit(0xdc00 + (v & 0x3ff));
    }
  }
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(utf16.data(), utf16.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::string out = "S-1-15-2";
  for (std::size_t i = 0; i < 7; ++i) {
    std::uint32_t sub = std::uint32_t{digest[4 * i]} | std::uint32_t{digest[4 * i + 1]} << 8 |
                        std::uint32_t{digest[4 * i + 2]} << 16 | std::uint32_t{digest[4 * i + 3]} << 24;
    out += fmt::format("-{}", sub);
  }
  return out;
}

}  // namespace

SidHandle InProcessSecurityIds::keep(std::string text, SidOrigin origin) {
  auto sid = std::make_unique<Sid>(Sid{std::move(text), origin});
  SidHandle handle{sid.get(), origin};
  std::lock_guard lock(mutex_);
  live_.emplace(handle.pointer, std::move(sid));
  ++made_;
  return handle;
}

std::expected<SidHandle, std::uint32_t> InProcessSecurityIds::sid_from_text(std::string_view text) {
  auto canonical = canonical_sid(text);
  if (!canonical) return std::unexpected(kErrorInvalidSid);
  return keep(std::move(*canonical), SidOrigin::FromText);
}

std::expected<SidHandle, std::int32_t> InProcessSecurityIds::app_container_sid(std::string_view name) {
  auto derived = derived_app_container_sid(name);
  if (!derived) return std::unexpected(kEInvalidArg);
  return keep(std::move(*derived), SidOrigin::AppContainer);
}

std::expected<std::string, std::uint32_t> InProcessSecurityIds::sid_text(SidHandle sid) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(sid.pointer);
  if (it == live_.end()) return std::unexpected(kErrorInvalidSid);
  return it->second->text;
}

void InProcessSecurityIds::release(SidHandle sid) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(sid.pointer);
  if (it == live_.end() || it->second->origin != sid.origin) {
    ++bad_releases_;
    return;
  }
  live_.erase(it);
}

std::size_t InProcessSecurityIds::outstanding() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::size_t InProcessSecurityIds::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

std::size_t InProcessSecurityIds::bad_releases() const {
  std::lock_guard lock(mutex_);
  return bad_releases_;
}

std::shared_ptr<SecurityIds> make_platform_security_ids() { return std::make_shared<InProcessSecurityIds>(); }

}  // namespace vexo::platform
