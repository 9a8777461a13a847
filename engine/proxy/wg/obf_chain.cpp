#include "engine/proxy/wg/obf_chain.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/wg/amnezia_settings.hpp"
#include "engine/proxy/wg/noise/crypto.hpp"

namespace vexo::engine::proxy::wg {

namespace {

constexpr log::Logger kLog("vexo_wg_core::wireguard");

// Lengths are 64-bit numbers; the sum check below relies on size_t holding them.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

std::unexpected<ObfChainError> fail(ObfChainError::Kind kind, std::string message) {
  return std::unexpected(ObfChainError{kind, std::move(message)});
}

// The words of a tag, split on white space; at most the first two matter.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    while (std::size_t n = encoding::white_space_length(text)) text.remove_prefix(n);
    if (text.empty()) break;
    std::size_t end = 0;
    while (end < text.size() && encoding::white_space_length(text.substr(end)) == 0) ++end;
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

// An unsigned decimal number, with the texts a decimal parser gives for
// what it refuses.
std::expected<std::uint64_t, std::string> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

std::expected<std::vector<std::uint8_t>, std::string> hex(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::unexpected(std::string("hex string must have even length"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = encoding::hex_digit_value(text[i]);
    const int lo = encoding::hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid hex"));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::expected<ObfChainItem, ObfChainError> read_tag(std::string_view inside) {
  using Kind = ObfChainItem::Kind;
  const auto w = words(inside);
  if (w.empty()) return fail(ObfChainError::Kind::EmptyTag, "empty tag");
  const std::string_view name = w[0];
  std::optional<std::string_view> arg;
  if (w.size() > 1) arg = w[1];
  auto missing = [&](std::string_view what) {
    return fail(ObfChainError::Kind::MissingArgument, fmt::format("tag {} requires argument {}", name, what));
  };
  auto bad = [&](const std::string& why) {
    return fail(ObfChainError::Kind::BadArgument, fmt::format("tag {} arg parse error: {}", name, why));
  };
  ObfChainItem item;
  if (name == "b") {
    if (!arg) return missing("hex string");
    auto bytes = hex(*arg);
    if (!bytes) return bad(bytes.error());
    item.kind = Kind::Bytes;
    item.bytes = std::move(*bytes);
    return item;
  }
  static constexpr std::pair<std::string_view, Kind> kSized[] = {
      {"r", Kind::Random}, {"rc", Kind::RandomChars}, {"rd", Kind::RandomDigits}, {"dz", Kind::Zeros}};
  for (const auto& [tag, kind] : kSized) {
    if (name != tag) continue;
    if (!arg) return missing("decimal length");
    auto n = decimal(*arg);
    if (!n) return bad(n.error());
    item.kind = kind;
    item.length = *n;
    return item;
  }
  static constexpr std::pair<std::string_view, Kind> kBare[] = {
      {"t", Kind::Timestamp}, {"d", Kind::Data}, {"ds", Kind::DataBase64}};
  for (const auto& [tag, kind] : kBare) {
    if (name != tag) continue;
    item.kind = kind;
    return item;
  }
  return fail(ObfChainError::Kind::UnknownTag, fmt::format("unknown tag: {}", name));
}

std::uint32_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::size_t ObfChainItem::packet_bytes() const {
  switch (kind) {
    case Kind::Bytes:
      return bytes.size();
    case Kind::Random:
    case Kind::RandomChars:
    case Kind::RandomDigits:
    case Kind::Zeros:
      return static_cast<std::size_t>(length);
    case Kind::Timestamp:
      return 4;
    case Kind::Data:
    case Kind::DataBase64:
      return 0;
  }
  return 0;
}

std::size_t ObfChain::packet_size() const {
  std::size_t total = 0;
  for (const auto& item : items) total += item.packet_bytes();
  return total;
}

std::vector<std::uint8_t> ObfChain::packet() const {
  using Kind = ObfChainItem::Kind;
  std::vector<std::uint8_t> out;
  out.reserve(packet_size());
  for (const auto& item : items) {
    const std::size_t at = out.size();
    const std::size_t n = item.packet_bytes();
    switch (item.kind) {
      case Kind::Bytes:
        out.insert(out.end(), item.bytes.begin(), item.bytes.end());
        break;
      case Kind::Random:
      case Kind::RandomChars:
      case Kind::RandomDigits: {
        out.resize(at + n);
        const std::span<std::uint8_t> part(out.data() + at, n);
        noise::system_random(part);
        if (item.kind == Kind::RandomChars) {
          for (auto& b : part) b = static_cast<std::uint8_t>(kLetters[b % kLetters.size()]);
        } else if (item.kind == Kind::RandomDigits) {
          for (auto& b : part) b = static_cast<std::uint8_t>(kDigits[b % kDigits.size()]);
        }
        break;
      }
      case Kind::Zeros:
        out.resize(at + n, 0);
        break;
      case Kind::Timestamp: {
        const std::uint32_t t = unix_seconds_now();
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(t >> shift));
        break;
      }
      case Kind::Data:
      case Kind::DataBase64:
        break;  // an I-chain packet carries no data
    }
  }
  return out;
}

std::expected<std::optional<ObfChain>, ObfChainError> parse_obf_chain(std::optional<std::string_view> given) {
  if (!given || encoding::trim_white_space(*given).empty()) return std::nullopt;
  const std::string_view text = *given;
  ObfChain chain;
  chain.text = std::string(text);
  std::uint64_t total = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find('<', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('>', open);
    if (close == std::string_view::npos) return fail(ObfChainError::Kind::MissingClose, "missing closing '>' for tag");
    auto item = read_tag(text.substr(open + 1, close - open - 1));
    if (!item) return std::unexpected(std::move(item.error()));
    // Lengths are checked one by one so that the sum cannot wrap.
    const std::uint64_t n = item->packet_bytes();
    if (n > kMaxUdpPayload - total) {
      return fail(ObfChainError::Kind::TooLong,
                  fmt::format("template makes a datagram of more than {} bytes, the most one UDP datagram holds",
                              kMaxUdpPayload));
    }
    total += n;
    chain.items.push_back(std::move(*item));
    at = close + 1;
  }
  return chain;
}

std::vector<std::vector<std::uint8_t>> amnezia_i_chain_packets(const AmneziaSettings& settings) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& chain : settings.chains) {
    if (chain) out.push_back(chain->packet());
  }
  if (!out.empty()) kLog.trace("AWG: generated I-chain packets");
  return out;
}

}  // namespace vexo::engine::proxy::wg
