/*
 * Turns the text of the encryption option into a VlessEncryption value, makes a form of that text
 * that can be displayed, and says which parsed values a connection cannot use. Parsing and display
 * both trim the text and split it at the dots, and both shorten quoted segments by the same rule,
 * so a key does not end up in a message. The parser accepts more than the handshake supports:
 * several keys and padding segments parse, and connect_refusal turns them down afterwards. The
 * functions keep no state between calls.
 */
#include "engine/proxy/vless/encryption/vless_encryption.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"

namespace vexo::engine::proxy::vless::encryption {

namespace {

using encoding::Base64Alphabet;
using encoding::Base64Padding;
using Refusal = std::unexpected<std::string>;

constexpr std::string_view kScheme = "mlkem768x25519plus";
// A 32-byte key takes 43 Base64 characters without padding, well over this limit, while the
// 18-character scheme name fits under it.
constexpr std::size_t kShownSegment = 24;

// Returns at least one segment, even for empty text, and keeps empty ones: "a..b" gives "a", ""
// and "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// A segment as refusals quote it: a short printable one as it is, anything
// longer (a key, or most of one) as "…".
std::string shown(std::string_view segment) {
  // An empty segment passes and is shown as nothing; a blank, a control character or a non-ASCII
  // byte hides the whole segment.
  const bool name_like = segment.size() <= kShownSegment &&
                         std::all_of(segment.begin(), segment.end(), [](char c) { return c > ' ' && c < 0x7f; });
  return name_like ? std::string(segment) : "…";
}

// URL-safe then standard without padding (trailing "=" dropped), then both
// with padding on the segment as it is; the first that decodes wins.
std::optional<std::vector<std::uint8_t>> decode_key(std::string_view segment) {
  std::string_view bare = segment;
  while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
  for (const Base64Alphabet alphabet : {Base64Alphabet::UrlSafe, Base64Alphabet::Standard}) {
    if (auto decoded = encoding::base64_decode(bare, alphabet, Base64Padding::Optional)) return decoded;
  }
  for (const Base64Alphabet alphabet : {Base64Alphabet::UrlSafe, Base64Alphabet::Standard}) {
    if (auto decoded = encoding::base64_decode(segment, alphabet, Base64Padding::Required)) return decoded;
  }
  return std::nullopt;
}

bool key_size(std::size_t n) { return n == kX25519KeyBytes || n == kMlKemKeyBytes; }

}  // namespace

// The result has two layers: an error is a refusal, while a value holding nullopt is a success
// that means no encryption.
std::expected<std::optional<VlessEncryption>, std::string> parse_vless_encryption(std::string_view text) {
  text = encoding::trim_white_space(text);
  if (text.empty() || text == "none") return std::nullopt;
  const std::vector<std::string_view> segments = split_segments(text);
  if (segments.size() < 4)
    return Refusal(fmt::format("expected at least 4 dot-separated parts, got {}", segments.size()));
  if (segments[0] != kScheme) return Refusal(fmt::format("unknown encryption scheme `{}`", shown(segments[0])));
  VlessEncryption out;
  if (segments[1] == "native") {
    out.appearance = Appearance::Native;
  } else if (segments[1] == "xorpub") {
    out.appearance = Appearance::Xorpub;
  } else if (segments[1] == "random") {
    out.appearance = Appearance::Random;
  } else {
    return Refusal(fmt::format("unknown appearance `{}`", shown(segments[1])));
  }
  if (segments[2] == "0rtt" || segments[2] == "1rtt") {
    out.zero_rtt = segments[2] == "0rtt";
  } else {
    return Refusal(fmt::format("unknown rtt `{}`", shown(segments[2])));
  }
  // Keys up to the first segment that is no Base64; from there on every
  // segment is held back, and the last of them must be a key.
  std::vector<std::string_view> held;
  for (std::size_t i = 3; i < segments.size(); ++i) {
    if (!held.empty()) {
      held.push_back(segments[i]);
      continue;
    }
    auto key = decode_key(segments[i]);
    if (!key) {
      held.push_back(segments[i]);
      continue;
    }
    // A segment that decodes to the wrong size ends the parse; it is not taken as padding. Only a
    // segment that is no Base64 can start the padding.
    if (!key_size(key->size())) {
      return Refusal(fmt::format("invalid public key size {} (expected 32 or 1184)", key->size()));
    }
    out.keys.push_back(std::move(*key));
    out.key_texts.emplace_back(segments[i]);
  }
  // Checked before the held segments: "pad!" followed by a good key is refused, because the first
  // key must come directly after the rtt.
  if (out.keys.empty()) return Refusal(std::string("no valid public keys found after rtt segment"));
  if (!held.empty()) {
    // For "K1.pad!.K2", K1 is already stored and both "pad!" and K2 are held; K2 becomes the
    // second key here and "pad!" is left as the padding.
    auto last = decode_key(held.back());
    if (!last || !key_size(last->size())) {
      return Refusal(fmt::format("trailing segment `{}` is not a valid pubkey", shown(held.back())));
    }
    out.keys.push_back(std::move(*last));
    out.key_texts.emplace_back(held.back());
    held.pop_back();
    if (!held.empty()) {
      std::string padding(held.front());
      for (std::size_t i = 1; i < held.size(); ++i) padding.append(".").append(held[i]);
      out.padding = std::move(padding);
    }
  }
  return out;
}

// Does not validate, so it also works on text the parser refuses.
std::string descriptor_display(std::string_view text) {
  const std::vector<std::string_view> segments = split_segments(encoding::trim_white_space(text));
  std::string out = shown(segments.front());
  for (std::size_t i = 1; i < segments.size(); ++i) out.append(".").append(shown(segments[i]));
  return out;
}

// The order decides the message: a value with both padding and two keys is refused for its
// padding. The count check must come before the size check, which reads the first key.
std::optional<session::IoError> connect_refusal(const VlessEncryption& encryption) {
  using session::IoErrorKind;
  if (encryption.padding) {
    return session::IoError(IoErrorKind::InvalidInput, "vless-pq: custom padding state machine not yet ported");
  }
  if (encryption.keys.size() != 1) {
    return session::IoError(IoErrorKind::InvalidInput,
                            fmt::format("vless-pq: multi-key encryption URLs not supported (got {} keys; only single "
                                        "X25519 / ML-KEM-768 NFS keys are supported)",
                                        encryption.keys.size()));
  }
  if (!key_size(encryption.keys.front().size())) {
    return session::IoError(
        IoErrorKind::InvalidInput,
        fmt::format("vless-pq: unsupported NFS key size {} bytes (expected 32 X25519 or 1184 ML-KEM-768)",
                    encryption.keys.front().size()));
  }
  return std::nullopt;
}

}  // namespace vexo::engine::proxy::vless::encryption
