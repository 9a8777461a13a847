#include "runner/logic/link_handover.hpp"

#include "runner/logic/deep_link.hpp"
#include "runner/logic/text.hpp"

namespace vexo::runner::logic {

std::optional<std::vector<std::uint8_t>> EncodeLinkHandOver(std::string_view utf8_link) {
  if (utf8_link.empty()) return std::nullopt;
  auto wide = Utf16FromUtf8(utf8_link);
  if (!wide) return std::nullopt;
  if ((wide->size() + 1) * 2 > kMaxLinkHandOverBytes) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve((wide->size() + 1) * 2);
  for (char16_t u : *wide) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::optional<ForwardedLink> ParseLinkHandOver(std::uint64_t tag, std::span<const std::uint8_t> data) {
  if (tag != LinkHandOverTag) return std::nullopt;
  if (data.empty() || data.size() > kMaxLinkHandOverBytes || data.size() % 2 != 0) return std::nullopt;
  std::u16string text;
  text.reserve(data.size() / 2);
  for (std::size_t i = 0; i < data.size(); i += 2) {
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  if (!IsDeepLink(std::u16string_view(text))) return std::nullopt;
  std::string utf8 = Utf8FromUtf16(text);
  if (utf8.empty()) return std::nullopt;
  return ForwardedLink(std::move(utf8));
}

std::optional<ForwardedLink> LinkFromStartOptions(std::string_view utf8_deep_link) {
  if (utf8_deep_link.empty() || !IsDeepLink(utf8_deep_link) || !Utf16FromUtf8(utf8_deep_link)) return std::nullopt;
  // Same reading as a handed-over link: the text ends at its first NUL.
  std::string text(utf8_deep_link.substr(0, utf8_deep_link.find('\0')));
  if (text.empty()) return std::nullopt;
  return ForwardedLink(std::move(text));
}

std::optional<std::vector<std::uint8_t>> EncodeLinkFrame(std::string_view utf8_link) {
  auto payload = EncodeLinkHandOver(utf8_link);
  if (!payload) return std::nullopt;
  std::vector<std::uint8_t> frame;
  frame.reserve(kLinkFrameHeaderBytes + payload->size());
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(LinkHandOverTag >> (8 * i)));
  const auto n = static_cast<std::uint32_t>(payload->size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  frame.insert(frame.end(), payload->begin(), payload->end());
  return frame;
}

std::optional<std::size_t> LinkFramePayloadLength(std::span<const std::uint8_t, kLinkFrameHeaderBytes> header) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(header[8 + i]) << (8 * i);
  if (n > kMaxLinkHandOverBytes) return std::nullopt;
  return n;
}

std::optional<ForwardedLink> ParseLinkFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kLinkFrameHeaderBytes) return std::nullopt;
  std::uint64_t tag = 0;
  for (int i = 0; i < 8; ++i) tag |= static_cast<std::uint64_t>(frame[i]) << (8 * i);
  auto n = LinkFramePayloadLength(frame.first<kLinkFrameHeaderBytes>());
  if (!n || frame.size() - kLinkFrameHeaderBytes != *n) return std::nullopt;
  return ParseLinkHandOver(tag, frame.subspan(kLinkFrameHeaderBytes));
}

std::optional<std::string> LinkQueue::Deliver(const ForwardedLink& link) {
  if (uiReady_) return link.link_text();
  pending_.push_back(link.link_text());
  return std::nullopt;
}

std::vector<std::string> LinkQueue::TakePending() {
  std::vector<std::string> out;
  out.swap(pending_);
  uiReady_ = true;
  return out;
}

}  // namespace vexo::runner::logic
