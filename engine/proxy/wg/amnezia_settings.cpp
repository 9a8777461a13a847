#include "engine/proxy/wg/amnezia_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::proxy::wg {

namespace {

constexpr log::Logger kLog("vexo_wg_core::wireguard");

using Kind = AmneziaSettingsError::Kind;

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Why the strict standard decoder (padding required) refused `text`, in the
// words users of WireGuard tools know. Names bytes and offsets only: the
// text is a key and is never repeated.
std::string base64_refusal(std::string_view text) {
  const std::size_t data_end = std::min(text.find('='), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = i < data_end ? kBase64Alphabet.find(c) != std::string_view::npos : c == '=';
    if (!ok) return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), i);
  }
  const std::size_t tail = data_end % 4;
  if (tail == 1) return fmt::format("Invalid input length: {}", data_end);
  const std::size_t padding = text.size() - data_end;
  const std::size_t wanted = tail == 0 ? 0 : 4 - tail;
  if (padding != wanted) return "Invalid padding";
  if (tail != 0) {
    const auto last = kBase64Alphabet.find(text[data_end - 1]);
    const std::size_t unused = tail == 2 ? 0x0F : 0x03;
    if ((last & unused) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[data_end - 1]),
                         data_end - 1);
    }
  }
  return "Invalid padding";
}

std::unexpected<AmneziaSettingsError> fail(Kind kind, std::string text) {
  return std::unexpected(AmneziaSettingsError(kind, std::move(text)));
}

std::unexpected<AmneziaSettingsError> too_large(std::string what) {
  return fail(Kind::DatagramTooLarge,
              fmt::format("{}; a UDP datagram holds at most {} bytes", std::move(what), kMaxUdpPayload));
}

std::optional<noise::TimerRange> timer_option(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return noise::read_timer_range(*text);
}

}  // namespace

// Types outside 1 to 4 read the values of type 4, as the callers never ask
// for them.
const HeaderRange& AmneziaSettings::h(std::uint8_t type) const {
  const HeaderRange* ranges[] = {&option.h1, &option.h2, &option.h3, &option.h4};
  return *ranges[std::clamp<std::uint8_t>(type, 1, 4) - 1];
}

std::uint32_t AmneziaSettings::s(std::uint8_t type) const {
  const std::uint32_t paddings[] = {option.s1, option.s2, option.s3, option.s4};
  return paddings[std::clamp<std::uint8_t>(type, 1, 4) - 1];
}

std::uint32_t amnezia_random_below(std::uint32_t n) {
  if (n == 0) return 0;
  // Rejection keeps the draw uniform: values below 2^32 mod n are redrawn.
  const std::uint32_t floor = static_cast<std::uint32_t>(-n) % n;
  for (;;) {
    std::uint32_t r = 0;
    noise::system_random(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    if (r >= floor) return r % n;
  }
}

std::uint32_t pick_h_value(const HeaderRange& range) {
  if (std::uint64_t{range.start} + 1 >= range.end) return range.start;
  return range.start + amnezia_random_below(range.end - range.start);
}

void recompute_mac1(std::span<std::uint8_t> message, const noise::Key& key, std::size_t offset) {
  if (message.size() < offset + kMacSize) return;
  noise::blake2s_keyed(key, {message.first(offset)}, message.subspan(offset, kMacSize));
}

noise::NoiseZaviraOptions noise_zavira_options(const AmneziaWgOption& option, std::optional<std::uint16_t> mtu) {
  noise::NoiseZaviraOptions out;
  out.mtu = mtu.value_or(kDefaultWireguardMtu);
  out.content_padding = timer_option(option.content_padding_addition);
  out.s4 = option.s4;
  out.random_trailers = option.random_trailers;
  out.rekey_after_time = timer_option(option.rekey_after_time);
  out.rekey_timeout = timer_option(option.rekey_timeout);
  out.reject_after_time = timer_option(option.reject_after_time);
  out.keepalive_timeout = timer_option(option.keepalive_timeout);
  out.max_handshake_attempts = timer_option(option.max_handshake_attempts);
  out.disable_cookies = option.disable_cookies;
  return out;
}

std::expected<AmneziaSettings, AmneziaSettingsError> amnezia_settings(const AmneziaWgOption& option,
                                                                      const noise::Key& server_public_key,
                                                                      const noise::Key& own_public_key,
                                                                      std::optional<std::uint16_t> mtu) {
  struct Padding {
    std::string_view key;   // as the option is written
    std::string_view name;  // as the errors name it
    std::uint32_t value;
  };
  const Padding paddings[] = {
      {"s1", "S1", option.s1}, {"s2", "S2", option.s2}, {"s3", "S3", option.s3}, {"s4", "S4", option.s4}};

  // Older builds read these values as message-type substitutions.
  for (const auto& [key, name, value] : paddings) {
    if (value == 5 || value == 30 || value == 40 || value == 50) {
      kLog.warn(
          "AmneziaWG {}={} detected — values matching known pre-rewrite \"substitute msg type\" semantics. As of "
          "2026-05-07, S1-S4 are PADDING SIZES (matching upstream amneziawg-go). If your server expects message "
          "type substitution, that feature has been removed. Set {}=0 to disable padding.",
          key, value, key);
    }
  }

  AmneziaSettings settings;
  settings.option = option;

  if (option.header_protection_key) {
    const std::string_view key_text = encoding::trim_white_space(*option.header_protection_key);
    if (!key_text.empty()) {
      std::string decoded;
      decoded.reserve(key_text.size());  // no reallocation leaves a copy behind
      const bool ok = encoding::base64_decode_append(key_text, decoded);
      const std::size_t size = decoded.size();
      if (ok && size == noise::kKeySize) {
        std::memcpy(settings.header_protection_key.bytes.data(), decoded.data(), size);
      }
      noise::wipe(decoded.data(), decoded.size());
      if (!ok) {
        return fail(Kind::BadHeaderProtectionKey,
                    "header-protection-key must be base64 of 32 bytes: " + base64_refusal(key_text));
      }
      if (size != noise::kKeySize) {
        return fail(Kind::BadHeaderProtectionKey,
                    fmt::format("header-protection-key must be base64 of 32 bytes: decoded to {} bytes", size));
      }
      for (const auto& [key, name, value] : paddings) {
        if (value < kHeaderProtectionMinPadding) {
          return fail(Kind::PaddingTooSmall,
                      fmt::format("{}={} is too small for header protection: every one of S1-S4 must be at least "
                                  "{}, because the nonce is read from the first {} bytes of the padding",
                                  name, value, kHeaderProtectionMinPadding, kHeaderProtectionMinPadding));
        }
      }
      settings.header_protection = true;
    }
    // The decoded key is all the paths need; the text goes.
    noise::wipe(settings.option.header_protection_key->data(), settings.option.header_protection_key->size());
    settings.option.header_protection_key.reset();
  }

  const std::pair<std::string_view, const HeaderRange*> ranges[] = {
      {"H1", &option.h1}, {"H2", &option.h2}, {"H3", &option.h3}, {"H4", &option.h4}};
  for (std::size_t a = 0; a < 4; ++a) {
    for (std::size_t b = a + 1; b < 4; ++b) {
      const HeaderRange& x = *ranges[a].second;
      const HeaderRange& y = *ranges[b].second;
      if (!header_range_set(x) || !header_range_set(y)) continue;
      if (x.start < y.end && y.start < x.end) {
        return fail(Kind::OverlappingRanges,
                    fmt::format("{} and {} overlap; H ranges must be disjoint", ranges[a].first, ranges[b].first));
      }
    }
  }

  const bool any_range = std::ranges::any_of(ranges, [](const auto& r) { return header_range_set(*r.second); });
  if (option.random_trailers && !any_range) {
    return fail(Kind::TrailersWithoutRanges,
                "random-trailers needs H1-H4 set: with trailers the receive-side size check is no longer exact, so "
                "the H ranges are the only thing left that tells one message type from another");
  }

  // Nothing may ask for a datagram that UDP cannot carry.
  if (option.jc > kMaxJunkPackets) {
    return fail(Kind::TooManyJunkPackets,
                fmt::format("jc={} is too many junk packets: at most {} go before a handshake initiation", option.jc,
                            kMaxJunkPackets));
  }
  if (option.jc > 0) {
    const bool ranged = option.jmin < option.jmax;
    const std::uint64_t longest = ranged ? option.jmax - 1ULL : option.jmin;
    if (longest > kMaxUdpPayload) {
      return too_large(fmt::format("{}={} makes junk packets of up to {} bytes", ranged ? "jmax" : "jmin",
                                   ranged ? option.jmax : option.jmin, longest));
    }
  }
  static constexpr std::pair<std::string_view, std::size_t> kControl[] = {
      {"handshake initiations", noise::kInitiationSize},
      {"handshake responses", noise::kResponseSize},
      {"cookie replies", noise::kCookieReplySize}};
  for (std::size_t i = 0; i < 3; ++i) {
    // A trailer only fills up to below 500 bytes, so the padding decides.
    const std::uint64_t size = std::uint64_t{paddings[i].value} + kControl[i].second;
    if (size > kMaxUdpPayload) {
      return too_large(
          fmt::format("{}={} makes {} of {} bytes", paddings[i].name, paddings[i].value, kControl[i].first, size));
    }
  }
  {
    // The core pads an IP packet of at most one MTU up to at most one MTU.
    const std::uint16_t data_mtu = mtu.value_or(kDefaultWireguardMtu);
    const std::uint64_t size = std::uint64_t{option.s4} + noise::kMinDataSize + data_mtu;
    if (size > kMaxUdpPayload) {
      return too_large(
          fmt::format("S4={} with an MTU of {} makes data messages of up to {} bytes", option.s4, data_mtu, size));
    }
  }

  const std::optional<std::string>* templates[] = {&option.i1, &option.i2, &option.i3, &option.i4, &option.i5};
  for (std::size_t i = 0; i < 5; ++i) {
    auto chain = parse_obf_chain(*templates[i]);
    if (!chain) return fail(Kind::Chain, "obfuscation chain: " + chain.error().text());
    settings.chains[i] = std::move(*chain);
  }

  for (std::uint8_t type = 1; type <= 4; ++type) settings.current_h[type - 1] = pick_h_value(settings.h(type));
  settings.mac1_key_peer = mac1_key(server_public_key);
  settings.mac1_key_own = mac1_key(own_public_key);
  return settings;
}

}  // namespace vexo::engine::proxy::wg
